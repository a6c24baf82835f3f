// .reg parsing: value forms, keys, deletions, encodings and the errors a user can make.
#include <gtest/gtest.h>

#include "sim/RegFile.h"

namespace sim {
namespace {

// Parses .reg text held in string literals and checks the list of RegOp entries that comes back,
// or the line number in the RegParseError thrown. Most tests put a header and one key line in
// front of the text they examine, so the operation list starts with a CreateKey and the value
// follows it. Expected keys are written as kernel paths, because the parser translates the hive
// names on the way. No registry is touched here.
const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const char* kKey =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters]\r\n";
const char* kKernelKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters";

// Wraps one value line in the header and the key and returns the operation it produced. Exactly
// two operations are expected: the CreateKey for the key line, then the value. A line continued
// with a backslash still counts as one value. EXPECT is used because an ASSERT macro cannot return
// from a function that has a result.
RegOp OneValue(const std::string& line)
{
    auto ops = ParseRegText(std::string(kHeader) + kKey + line + "\r\n");
    EXPECT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, RegOp::Kind::CreateKey);
    EXPECT_EQ(ops[0].key, kKernelKey);
    return ops.back();
}

TEST(RegFile, ValueForms)
{
    // dword and qword stay 0 and text stays empty where the type does not use them, so each row
    // also checks that the parser leaves the other fields alone. Numbers are little-endian in
    // data: 78,56,34,12 reads as 0x12345678.
    struct Case {
        const char* line;
        const char* name;
        RegType type;
        uint32_t dword;
        uint64_t qword;
        const char* text;
        Bytes data;
    } cases[] = {
        {"\"Test Mode\"=dword:00000001", "Test Mode", RegType::Dword, 1, 0, "", {1, 0, 0, 0}},
        {"\"Mask\"=DWORD:ffffFFFF",
         "Mask",
         RegType::Dword,
         0xFFFFFFFF,
         0,
         "",
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"\"Blob\"=hex:01,02,ab", "Blob", RegType::Binary, 0, 0, "", {1, 2, 0xAB}},
        {"\"Empty\"=hex:", "Empty", RegType::Binary, 0, 0, "", {}},
        {"\"Big\"=hex(b):08,07,06,05,04,03,02,01",
         "Big",
         RegType::Qword,
         0,
         0x0102030405060708ull,
         "",
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"\"D4\"=hex(4):78,56,34,12",
         "D4",
         RegType::Dword,
         0x12345678,
         0,
         "",
         {0x78, 0x56, 0x34, 0x12}},
        {"\"Path\"=\"C:\\\\fw\\\\a \\\"b\\\"\"",
         "Path",
         RegType::String,
         0,
         0,
         "C:\\fw\\a \"b\"",
         {}},
        {"@=\"default\"", "", RegType::String, 0, 0, "default", {}},
        {"\"Exp\"=hex(2):41,00,42,00,00,00",
         "Exp",
         RegType::ExpandString,
         0,
         0,
         "AB",
         {0x41, 0, 0x42, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RegOp op = OneValue(c.line);
        EXPECT_EQ(op.kind, RegOp::Kind::SetValue);
        EXPECT_EQ(op.key, kKernelKey);
        EXPECT_EQ(op.name, c.name);
        EXPECT_EQ(op.type, c.type);
        EXPECT_EQ(op.dword, c.dword);
        EXPECT_EQ(op.qword, c.qword);
        EXPECT_EQ(op.text, c.text);
        // String rows leave data empty in the table, since the UTF-16 bytes of a string are
        // checked in the next test.
        if (c.type != RegType::String) {
            EXPECT_EQ(op.data, c.data);
        }
    }
}

TEST(RegFile, StringIsStoredAsUtf16WithTerminator)
{
    RegOp op = OneValue("\"S\"=\"h\xC3\xA9\""); // "hé"
    // The UTF-8 pair C3 A9 is U+00E9 and becomes the unit E9 00. With 68 00 before it and the
    // terminator 00 00 after it, that makes six bytes.
    EXPECT_EQ(op.data, (Bytes{'h', 0, 0xE9, 0, 0, 0}));
}

TEST(RegFile, MultiStringAndContinuedHexLines)
{
    // The first line ends in a backslash, so the indented second line continues the same value.
    // The 6 + 6 bytes are "ab", a terminator, "c", a terminator and the final empty string that
    // ends the list.
    RegOp op = OneValue("\"Multi\"=hex(7):61,00,62,00,00,00,\\\r\n"
                        "  63,00,00,00,00,00");
    EXPECT_EQ(op.type, RegType::MultiString);
    EXPECT_EQ(op.multi, (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(op.data.size(), 12u);
}

TEST(RegFile, DeletionsCommentsAndSeveralKeys)
{
    auto ops = ParseRegText(
        std::string("REGEDIT4\n") +
        "; a comment\n"
        "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Old]\n"
        "[HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_8087&PID_0AA7\\1\\Device Parameters]\n"
        "\"WevSupport\"=-\n"
        "\"DisableRecovery\"=dword:1\n");
    // The comment line gives no operation and the deleted key gives only a DeleteKey. The second
    // key gives a CreateKey, followed by one operation for each of its two value lines.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].kind, RegOp::Kind::DeleteKey);
    EXPECT_EQ(ops[0].key, "\\Registry\\Machine\\SYSTEM\\Old");
    EXPECT_EQ(ops[1].key, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_8087&PID_"
                          "0AA7\\1\\Device Parameters");
    EXPECT_EQ(ops[2].kind, RegOp::Kind::DeleteValue);
    EXPECT_EQ(ops[2].name, "WevSupport");
    // Fewer than eight hex digits are accepted; the error cases below show that nine are not.
    EXPECT_EQ(ops[3].dword, 1u);
}

TEST(RegFile, Utf16LittleEndianFileWithBom)
{
    std::string utf8 = std::string(kHeader) + kKey + "\"V\"=dword:00000002\r\n";
    std::string utf16 = "\xFF\xFE";
    // The text is plain ASCII, so a zero after each byte is all it takes to make UTF-16LE of it.
    for (char c : utf8) {
        utf16 += c;
        utf16 += '\0';
    }
    auto ops = ParseRegText(utf16);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].name, "V");
    EXPECT_EQ(ops[1].dword, 2u);
}

TEST(RegFile, ErrorsNameTheLine)
{
    // Lines count from 1. The header and its blank line are 1 and 2, so the first line after
    // kHeader is 3, and the line after kKey is 4. Empty text has no line to blame and reports 0.
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"not a header\n", 1},
        {"", 0},
        {std::string(kHeader) + "\"V\"=dword:1\n", 3},                // value outside a key
        {std::string(kHeader) + "[HKEY_CURRENT_CONFIG\\X]\n", 3},     // unsupported hive
        {std::string(kHeader) + "[HKLM\\X\n", 3},                     // unterminated key
        {std::string(kHeader) + kKey + "\"V\"=dword:123456789\n", 4}, // too many digits
        {std::string(kHeader) + kKey + "\"V\"=dword:xyz\n", 4},
        {std::string(kHeader) + kKey + "\"V\"=hex:01,zz\n", 4},
        {std::string(kHeader) + kKey + "\"V\"=hex(4):01,02\n", 4}, // short DWORD
        {std::string(kHeader) + kKey + "\"V=dword:1\n", 4},        // unterminated name
        {std::string(kHeader) + kKey + "\"V\"=word:1\n", 4},
        {std::string(kHeader) + kKey + "\"V\" dword:1\n", 4},
        {std::string(kHeader) + kKey + "\"V\"=\"a\" junk\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseRegText(c.text);
            // Reached only if the parser returns normally, which is a failure for every text in
            // the table.
            ADD_FAILURE() << "accepted";
        } catch (const RegParseError& e) {
            EXPECT_EQ(e.Line(), c.line) << e.what();
        }
    }
}

TEST(RegFile, KernelPaths)
{
    // A trailing backslash is dropped, and the hive name matches without regard to case but only
    // as a whole component. A hive that is not supported gives an empty string instead of an
    // exception.
    EXPECT_EQ(RegKernelPath("HKEY_LOCAL_MACHINE\\SYSTEM\\X\\"), "\\Registry\\Machine\\SYSTEM\\X");
    EXPECT_EQ(RegKernelPath("hkey_local_machine\\A"), "\\Registry\\Machine\\A");
    EXPECT_EQ(RegKernelPath("HKEY_LOCAL_MACHINEX\\A"), "");
    EXPECT_EQ(RegKernelPath("HKEY_CURRENT_USER\\A"), "");
}

} // namespace
} // namespace sim

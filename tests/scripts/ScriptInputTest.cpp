// The script and platform readers: each kind of bad input is refused with one line naming the
// file, the JSON path and the fault, before anything runs.
#include <gtest/gtest.h>

#include <string>

#include "sim/Platform.h"
#include "sim/Script.h"

namespace sim {
namespace {

// Feeds JSON text to the script and platform parsers and compares the exact error line, or the
// decoded values when the input is good. Two helpers turn a thrown InputError into its message, so
// the bad-input tests are tables of text and expected line walked by one loop. No world is built
// and no driver is loaded: the parsers, the JSON path lookup and the ACPI output encoder are
// called directly. Since whole messages are compared, a change to a parser's wording needs the
// matching rows changed too.
std::string ScriptError(const std::string& text)
{
    try {
        ParseScript(text, "s.json", "");
    } catch (const InputError& e) {
        // Only InputError is turned into text. Another exception type escapes the helper and fails
        // the test instead of being compared as a message.
        return e.what();
    }
    // Input that parses yields this marker, which equals no expected message, so a fault that
    // slips through shows up as a mismatch in its row.
    return "(accepted)";
}

// The platform counterpart of ScriptError, with its own file name so that the expected lines start
// with "p.json".
std::string PlatformError(const std::string& text)
{
    try {
        ParsePlatform(text, "p.json");
    } catch (const InputError& e) {
        return e.what();
    }
    return "(accepted)";
}

// One row of a table: the input and the message it must produce. Both point at string literals, so
// rows need no ownership or cleanup.
struct BadInput {
    const char* text;
    const char* message; // the whole line
};

TEST(ScriptInput, EachFaultNamesFilePathAndWhat)
{
    // Positions count from 1 and include spaces: "10 01 4g" has its bad digit at character 8, and
    // the cut-off list, 11 characters long, fails at column 12. List indexes in paths count from
    // 0. Several rows sit just past a limit, such as 256 for a one-byte field or 0x10000 for a
    // 16-bit id. In "03 0c 01" the length byte promises one parameter and none follows. 1e400 is
    // valid JSON syntax but too large for a double.
    const BadInput kCases[] = {
        {R"({"steps": [)", "s.json: not valid JSON at line 1 column 12"},
        {R"({"steps": [{"at_ms": 0, "do": "fly"}]})",
         "s.json: steps[0].do: unknown action \"fly\""},
        {R"({"steps": [{"at_ms": 0, "do": "wake", "state": "S3"}]})",
         "s.json: steps[0].state: unknown field"},
        {R"({"steps": [{"at_ms": 0, "do": "sleep", "state": 3}]})",
         "s.json: steps[0].state: expected a string, not an integer"},
        {R"({"steps": [{"at_ms": 0, "do": "sleep", "state": "S7"}]})",
         "s.json: steps[0].state: expected \"S3\", \"S4\" or \"S5\", not \"S7\""},
        {R"({"steps": [{"at_ms": 5, "do": "wake"}, {"at_ms": 4, "do": "wake"}]})",
         "s.json: steps[1].at_ms: time goes backwards (4 after 5)"},
        {R"({"steps": [{"at_ms": 0, "do": "host_command", "hex": "03 0c 0"}]})",
         "s.json: steps[0].hex: odd number of hex digits"},
        {R"({"steps": [{"at_ms": 0, "do": "controller_event", "hex": "10 01 4g"}]})",
         "s.json: steps[0].hex: not a hex digit: 'g' at character 8"},
        {R"({"steps": [{"at_ms": 0, "do": "acl", "size": 8, "handle": 4096}]})",
         "s.json: steps[0].handle: 4096 is too large (at most 3839)"},
        {R"({"steps": [{"at_ms": -1, "do": "wake"}]})",
         "s.json: steps[0].at_ms: expected an unsigned integer, not a negative number"},
        {R"({"steps": [{"do": "wake"}]})", "s.json: steps[0].at_ms: missing"},
        {R"({"steps": [{"at_ms": 0, "do": "host_command", "hex": "03 0c 01"}]})",
         "s.json: steps[0].hex: expected a whole HCI command (opcode, length, parameters) whose "
         "length byte matches"},
        {R"({"steps": [{"at_ms": 0, "do": "controller", "replies": {"0x0C03": 5}}]})",
         "s.json: steps[0].replies.0x0C03: expected hex text, an object or null"},
        {R"({"steps": [{"at_ms": 0, "do": "reg_set", "key": "HKEY_LOCAL_MACHINE\\X", "name": "V", "type": "dword", "data": "1234567890"}]})",
         "s.json: steps[0].data: a dword needs 1 to 8 hex digits"},
        {R"({"steps": [{"at_ms": 0, "do": "expect", "path": "a", "seen": "030c"}]})",
         "s.json: steps[0]: an expect has exactly one of \"path\" (with \"equals\"), \"seen\" or "
         "\"not_seen\""},
        {R"({"steps": [{"at_ms": 0, "do": "expect", "seen": []}]})",
         "s.json: steps[0].seen: an empty list"},
        {R"({"steps": [{"at_ms": 0, "do": "expect", "seen": ["030c", "03"]}]})",
         "s.json: steps[0].seen[1]: give at least the two opcode bytes"},
        {R"({"steps": [{"at_ms": 0, "do": "sleep", "state": "S4", "hibernation_path": 1}]})",
         "s.json: steps[0].hibernation_path: expected true or false, not an integer"},
        {R"({"steps": [{"at_ms": 0, "do": "sco", "size": 256}]})",
         "s.json: steps[0].size: 256 is too large (at most 255)"},
        {R"({"steps": {}})", "s.json: steps: expected a list, not an object"},
        {R"({"steps": [{"at_ms": 1e400, "do": "wake"}]})",
         "s.json: not valid JSON: a number is out of range"},
        {R"({"steps": [{"at_ms": 0, "do": "wa\nke"}]})",
         "s.json: steps[0].do: unknown action \"wa\\nke\""},
        {R"({"steps": [{"at_ms": 2.5, "do": "wake"}]})",
         "s.json: steps[0].at_ms: expected an unsigned integer, not a fractional number"},
        {R"({"platform": {"acpi": {"GLAI": "sometimes"}}, "steps": []})",
         "s.json: platform: acpi.GLAI: expected an ACPI object, a behaviour object or "
         "\"never\""},
        {R"({"platform": "no-such-platform.json", "steps": []})",
         "s.json: platform: no-such-platform.json: cannot open"},
        {R"({"platform": 3, "steps": []})",
         "s.json: platform: expected a platform file name or a platform object"},
        {R"({"steps": [{"at_ms": 0, "do": "ddc", "id": "0x10000", "equals": null}]})",
         "s.json: steps[0].id: a DDC item id is 16 bits"},
        {R"({"steps": [{"at_ms": 0, "do": "ddc", "id": 1}]})", "s.json: steps[0].equals: missing"},
        {R"({"steps": [{"at_ms": 0, "do": "ddc", "id": 1, "equals": "0g"}]})",
         "s.json: steps[0].equals: not a hex digit: 'g' at character 2"},
        {R"({"controller": 5, "steps": []})",
         "s.json: controller: expected an object, not an integer"},
        {R"({"registry": "no-such.reg", "steps": []})",
         "s.json: registry: cannot open registry file no-such.reg: No such file or directory"},
        {R"({"steps": [{"at_ms": 0, "do": "peer", "command": "dance"}]})",
         "s.json: steps[0].command: expected \"arrive\", \"leave\", \"refuse\", \"reject\", "
         "\"exchange\", \"pause\" or \"restart\", not \"dance\""},
        {R"({"steps": [{"at_ms": 0, "do": "peer", "command": "refuse"}]})",
         "s.json: steps[0].code: missing"},
        {R"({"steps": [{"at_ms": 0, "do": "peer", "command": "leave", "code": 1}]})",
         "s.json: steps[0].code: only with \"refuse\" or \"reject\""},
        {R"({"steps": [{"at_ms": 0, "do": "peer", "command": "arrive", "entries": [[10]]}]})",
         "s.json: steps[0].entries[0]: expected [id, value]"},
        {R"({"steps": [{"at_ms": 0, "do": "peer", "command": "exchange", "entries": [[10, 256]]}]})",
         "s.json: steps[0].entries[0][1]: 256 is too large (at most 255)"},
        {R"({"steps": [{"at_ms": 0, "do": "vanish", "opcode": "0x1FC0B"}]})",
         "s.json: steps[0].opcode: an HCI opcode is 16 bits"},
        {R"({"steps": [{"at_ms": 0, "do": "etw_enable", "level": 256, "keyword": 1}]})",
         "s.json: steps[0].level: 256 is too large (at most 255)"},
        {R"({"steps": [{"at_ms": 0, "do": "etw_enable", "level": 161, "keyword": "0x12345678901234567"}]})",
         "s.json: steps[0].keyword: expected a number or \"0x\" and up to 16 hex digits"},
        {R"({"steps": [{"at_ms": 0, "do": "radio"}]})",
         "s.json: steps[0]: give \"present\", \"delay_ms\" or \"power\""},
    };
    for (const BadInput& c : kCases) {
        std::string got = ScriptError(c.text);
        // The input is printed on a mismatch, because all rows share this one line and would
        // otherwise be hard to tell apart.
        EXPECT_EQ(got, c.message) << c.text;
        // This matters for text echoed from the input. The action "wa\nke" holds a real newline
        // once the JSON is decoded, and the message must show it as a backslash and an n.
        EXPECT_EQ(got.find('\n'), std::string::npos) << "one line";
    }
}

// Checks the decoded form of valid steps: names become the numbers of the kernel's enumerations,
// hex text becomes integers, and a registry step becomes a list of operations. Equal times are
// accepted here, since time may stand still between steps but not go backwards.
TEST(ScriptInput, GoodStepsDecode)
{
    Script s = ParseScript(R"({"steps": [
        {"at_ms": 0, "do": "sleep", "state": "S4"},
        {"at_ms": 0, "do": "sleep", "state": "S3", "action": "PowerActionHibernate", "device_state": "D2"},
        {"at_ms": 7, "do": "acl", "count": 3, "size": 10, "handle": 2},
        {"at_ms": 7, "do": "reg_set", "key": "HKEY_LOCAL_MACHINE\\SYSTEM\\X", "name": "A", "type": "dword", "data": "0000002a"},
        {"at_ms": 7, "do": "reg_delete", "key": "HKEY_LOCAL_MACHINE\\SYSTEM\\X", "name": "A"},
        {"at_ms": 8, "do": "controller", "replies": {"0x0C03": {"status": 1, "times": 1}}},
        {"at_ms": 9, "do": "expect", "not_seen": "030c"}]})",
                           "s.json", "");
    // Stops the test on a wrong count, because the checks below index the steps directly.
    ASSERT_EQ(s.steps.size(), 7u);
    EXPECT_EQ(s.steps[0].powerAction, 3) << "S4 defaults to Hibernate";
    // 3 is PowerActionHibernate.
    EXPECT_EQ(s.steps[1].powerAction, 3);
    // An action given in the step is kept even where the sleep state alone would suggest another:
    // this step is S3 with a hibernate action.
    EXPECT_EQ(s.steps[1].deviceState, 3);
    // Device power states are numbered from D0 = 1, so D2 is 3.
    EXPECT_EQ(s.steps[2].count, 3);
    ASSERT_FALSE(s.steps[3].reg.empty());
    // The value edit is the last operation of the step. Taking the last element is valid only
    // because the list was just checked not to be empty.
    const RegOp& set = s.steps[3].reg.back();
    EXPECT_EQ(set.kind, RegOp::Kind::SetValue);
    // Dword data is hex text with the most significant digit first: "0000002a" is 2 * 16 + 10 =
    // 42.
    EXPECT_EQ(set.dword, 42u);
    EXPECT_EQ(s.steps[4].reg.back().kind, RegOp::Kind::DeleteValue);
    // The text key "0x0C03" has become the number 0x0C03. A missing entry would make at() throw,
    // which also fails the test.
    EXPECT_EQ(s.steps[5].replies.at(0x0C03).status, 1);
    EXPECT_EQ(s.steps[6].expect, ExpectKind::NotSeen);
}

// FindJsonPath walks member names separated by dots and zero-based indexes in brackets. It returns
// a pointer to the value found, or null when the path does not resolve or is badly formed.
TEST(ScriptInput, SummaryPaths)
{
    nlohmann::json j = nlohmann::json::parse(R"({"a": {"b": [1, {"c": "x"}]}})");
    // The pointer is checked before the next line dereferences it.
    ASSERT_NE(FindJsonPath(j, "a.b[1].c"), nullptr);
    EXPECT_EQ(*FindJsonPath(j, "a.b[1].c"), "x");
    EXPECT_EQ(*FindJsonPath(j, "a.b[0]"), 1);
    // In turn: a member that does not exist, an index past the two elements, an empty index, a
    // member name applied to a list, and a name after a bracket with no dot between.
    for (const char* missing : {"a.x", "a.b[2]", "a.b[]", "a.b.c", "a.b[1]c"})
        EXPECT_EQ(FindJsonPath(j, missing), nullptr) << missing;
}

TEST(PlatformInput, EachFaultNamesFilePathAndWhat)
{
    // As with scripts, each path leads to the innermost faulty value, such as package[1].float for
    // the second element of a package. The first GUID row has 11 digits in its last group instead
    // of 12. 4294967296 is 2^32, one more than a 32-bit attribute can hold. Failure statuses need
    // error severity, which 0x00000001 lacks; 0x00000103 is STATUS_PENDING, so it cannot stand as
    // a reset's final result. An object with both "int" and "int64" is refused because its type
    // would be ambiguous.
    const BadInput kCases[] = {
        {R"({"uefi": [})", "p.json: not valid JSON at line 1 column 11"},
        {R"({"bios": []})", "p.json: bios: unknown field"},
        {R"({"uefi": [{"name": "X", "guid": "{00000000-0000-0000-0000-00000000000}", "data": ""}]})",
         "p.json: uefi[0].guid: expected a GUID like {01234567-89ab-cdef-0123-456789abcdef}"},
        {R"({"uefi": [{"name": "X", "guid": "{00000000-0000-0000-0000-000000000000}", "data": "123"}]})",
         "p.json: uefi[0].data: odd number of hex digits"},
        {R"({"uefi": [{"name": "X", "guid": "{00000000-0000-0000-0000-000000000000}", "data": "", "attributes": 4294967296}]})",
         "p.json: uefi[0].attributes: 4294967296 is too large (at most 4294967295)"},
        {R"({"acpi": {"BRDS": {"package": [{"int": 1}, {"float": 2}]}}})",
         "p.json: acpi.BRDS.package[1].float: unknown field"},
        {R"({"acpi": {"BRDS": {"int": "1"}}})",
         "p.json: acpi.BRDS.int: expected an unsigned integer, not a string"},
        {R"({"acpi": {"brds": {"int": 1}}})",
         "p.json: acpi.brds: a method name is four characters of A-Z, 0-9 and _"},
        {R"({"acpi": {"GLAI": {"fail": "0x00000001"}}})",
         "p.json: acpi.GLAI.fail: expected an error status (0xC.......)"},
        {R"({"acpi": {"GLAI": "sometimes"}})",
         "p.json: acpi.GLAI: expected an ACPI object, a behaviour object or \"never\""},
        {R"({"acpi": {"_DSM": {"{00000000-0000-0000-0000-000000000000}": {"one": {"int": 1}}}}})",
         "p.json: acpi._DSM.{00000000-0000-0000-0000-000000000000}.one: a function index is a "
         "decimal number below 2^32"},
        {R"({"wmi": [{"guid": "{00000000-0000-0000-0000-000000000000}", "methods": {"3": "0x01"}}]})",
         "p.json: wmi[0].methods.3: not a hex digit: 'x' at character 2"},
        {R"({"device_reset": {"offered": 1}})",
         "p.json: device_reset.offered: expected true or false, not an integer"},
        {R"({"device_reset": {"status": "0x00000103"}})",
         "p.json: device_reset.status: expected 0 or an error status (0xC.......)"},
        {R"({"acpi": {"GLAI": {"int": 1, "int64": 1}}})",
         "p.json: acpi.GLAI: an ACPI object has exactly one of \"int\", \"int64\", \"string\", "
         "\"buffer\", \"package\""},
    };
    for (const BadInput& c : kCases) {
        std::string got = PlatformError(c.text);
        EXPECT_EQ(got, c.message) << c.text;
        EXPECT_EQ(got.find('\n'), std::string::npos) << "one line";
    }
}

// The ACPI driver's output layout: header, then the returned package's elements at their
// argument lengths (a 4-byte integer takes 8 bytes, a package its elements).
TEST(PlatformInput, AcpiOutputLayout)
{
    // The two methods cover both shapes of result: a package, whose elements become separate
    // arguments, and a single value, which becomes the only argument.
    PlatformConfig p = ParsePlatform(
        R"({"acpi": {"GLAI": {"package": [{"int": 1}, {"package": [{"int": 7}, {"int": 2}]}]},
                     "NAME": {"string": "ab"}}})",
        "p.json");
    Bytes glai = EncodeAcpiOutput(p.acpi.at("GLAI").value);
    EXPECT_EQ(glai.size(), 40u) << "the size the GLAI reader expects";
    // The length field is 0x28 = 40 and the count is 2, because the outer package itself is not
    // encoded. The first element is type 0, length 4, value 1. The second is type 3 with length
    // 0x10 = 16, holding two integers of 8 bytes each, 7 and 2.
    EXPECT_EQ(ToHex(glai), "41 65 6f 42 28 00 00 00 02 00 00 00 "
                           "00 00 04 00 01 00 00 00 "
                           "03 00 10 00 00 00 04 00 07 00 00 00 00 00 04 00 02 00 00 00");
    Bytes name = EncodeAcpiOutput(p.acpi.at("NAME").value);
    // Type 1 with length 3, as the terminating zero is counted. One more zero pads the data to
    // four bytes, giving 12 + 4 + 4 = 20, or 0x14, in all.
    EXPECT_EQ(ToHex(name), "41 65 6f 42 14 00 00 00 01 00 00 00 01 00 03 00 61 62 00 00");
}

} // namespace
} // namespace sim

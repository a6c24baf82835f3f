/*
 * Turns .reg text into a flat list of RegOp in file order, and maps regedit hive names to kernel
 * paths. ParseRegText brings the input to UTF-8 with Decode, joins continued hex lines, then sends
 * key lines through RegKernelPath and value lines to ParseValueLine. That function picks the form
 * of the right-hand side, and the hex forms go on to FillFromTyped, which checks and decodes the
 * bytes by type. What carries over between lines is the current kernel key and whether the header
 * was seen, so a value line needs an open key above it. A malformed line throws RegParseError, so
 * callers get no partial list.
 */
#include "sim/RegFile.h"
#include "sim/InputFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Joins a high and a low surrogate before encoding: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600, written as F0 9F 98 80. The extra i += 2 skips the low half just consumed. An odd
// last byte is ignored, since the loop needs two bytes per unit.
std::string Utf16LeToUtf8(ByteSpan b)
{
    std::string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        uint32_t c = b[i] | (b[i + 1] << 8);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
            uint32_t lo = b[i + 2] | (b[i + 3] << 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The lead byte sets how many continuation bytes follow and how many of its own bits count. Code
// points from 0x10000 up become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which splits
// into D83D and DE00.
Bytes Utf8ToUtf16Le(std::string_view s)
{
    Bytes out;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = uint8_t(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
        // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
        i += size_t(extra) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            PutLe16(out, uint16_t(0xD800 + (c >> 10)));
            PutLe16(out, uint16_t(0xDC00 + (c & 0x3FF)));
        } else {
            PutLe16(out, uint16_t(c));
        }
    }
    return out;
}

// Splits UTF-16LE multi-string data into its strings (stops at the empty terminator).
std::vector<std::string> SplitMulti(ByteSpan b)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        if (b[i] == 0 && b[i + 1] == 0) {
            // A zero unit right where a string would start is the list's terminator. For "A", 0,
            // "B", 0, 0 the strings end at bytes 2 and 6, start becomes 8, and the zero at 8 stops
            // the loop.
            if (i == start)
                break;
            out.push_back(Utf16LeToUtf8(b.subspan(start, i - start)));
            start = i + 2;
        }
    }
    return out;
}

std::string TrimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.pop_back();
    return s;
}
std::string TrimLeft(std::string s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(prefix[i])))
            return false;
    }
    return true;
}

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
std::string ReadQuoted(const std::string& s, size_t& pos, int line)
{
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '\\' && pos + 1 < s.size()) {
            out += s[++pos];
        } else if (c == '"') {
            ++pos;
            return out;
        } else {
            out += c;
        }
    }
    throw RegParseError(line, "unterminated string");
}

// Blank items are skipped, so the comma a continued list leaves at its end does no harm: "01,0a,"
// gives the bytes 01 0A. The digits are checked before std::stoul, which would otherwise stop
// quietly at a bad second character.
Bytes ParseHexList(const std::string& s, int line)
{
    Bytes out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = TrimLeft(TrimRight(item));
        if (item.empty())
            continue;
        if (item.size() > 2 || !std::isxdigit(uint8_t(item[0])) ||
            (item.size() == 2 && !std::isxdigit(uint8_t(item[1])))) {
            throw RegParseError(line, "bad hex byte \"" + item + "\"");
        }
        out.push_back(uint8_t(std::stoul(item, nullptr, 16)));
    }
    return out;
}

// Decodes the bytes into the field that matches the type and keeps them in op.data as well. Types
// without a case of their own, Binary included, get op.data alone.
void FillFromTyped(RegOp& op, RegType type, Bytes data, int line)
{
    op.type = type;
    switch (type) {
    case RegType::Dword:
        if (data.size() != 4)
            throw RegParseError(line, "a DWORD needs 4 bytes");
        // Little-endian: 01 00 00 80 gives 0x80000001. The top byte is widened to uint32_t first,
        // as the shift would otherwise reach the sign bit of int.
        op.dword = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24);
        break;
    case RegType::Qword:
        if (data.size() != 8)
            throw RegParseError(line, "a QWORD needs 8 bytes");
        for (int i = 7; i >= 0; --i)
            op.qword = (op.qword << 8) | data[i];
        break;
    case RegType::String:
    case RegType::ExpandString: {
        // Trailing zero units are cut from a copy, so op.text has no terminator while op.data
        // keeps the bytes as listed.
        Bytes chars = data;
        while (chars.size() >= 2 && chars[chars.size() - 1] == 0 && chars[chars.size() - 2] == 0)
            chars.resize(chars.size() - 2);
        op.text = Utf16LeToUtf8(chars);
        break;
    }
    case RegType::MultiString:
        op.multi = SplitMulti(data);
        break;
    default:
        break;
    }
    // Moved last, because the cases above still read data.
    op.data = std::move(data);
}

// The line must be non-empty and start with a quote or '@', which ParseRegText checks before the
// call. For '@' op.name stays empty, meaning the default value.
RegOp ParseValueLine(const std::string& key, const std::string& line, int lineNo)
{
    RegOp op;
    op.key = key;
    op.line = lineNo;
    size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
    } else {
        op.name = ReadQuoted(line, pos, lineNo);
    }
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    if (pos >= line.size() || line[pos] != '=')
        throw RegParseError(lineNo, "expected '=' after the value name");
    std::string rhs = TrimLeft(line.substr(pos + 1));
    if (rhs == "-") {
        op.kind = RegOp::Kind::DeleteValue;
        return op;
    }
    op.kind = RegOp::Kind::SetValue;
    if (!rhs.empty() && rhs[0] == '"') {
        size_t p = 0;
        op.type = RegType::String;
        op.text = ReadQuoted(rhs, p, lineNo);
        if (!TrimLeft(rhs.substr(p)).empty())
            throw RegParseError(lineNo, "text after the string");
        // Regedit text holds the string without its end, so the UTF-16 terminator is added here:
        // "A" is stored as 41 00 00 00.
        op.data = Utf8ToUtf16Le(op.text);
        op.data.push_back(0);
        op.data.push_back(0);
        return op;
    }
    if (StartsWithNoCase(rhs, "dword:")) {
        std::string digits = rhs.substr(6);
        // Eight hex digits at most keep the value within 32 bits, so std::stoul cannot overflow,
        // and shorter forms are read as numbers: "dword:1f" is 31.
        if (digits.empty() || digits.size() > 8 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(uint8_t(c)); })) {
            throw RegParseError(lineNo, "a dword needs 1 to 8 hex digits");
        }
        op.type = RegType::Dword;
        op.dword = uint32_t(std::stoul(digits, nullptr, 16));
        PutLe32(op.data, op.dword);
        return op;
    }
    if (StartsWithNoCase(rhs, "hex:")) {
        FillFromTyped(op, RegType::Binary, ParseHexList(rhs.substr(4), lineNo), lineNo);
        return op;
    }
    if (StartsWithNoCase(rhs, "hex(")) {
        size_t close = rhs.find(')');
        if (close == std::string::npos || close + 1 >= rhs.size() || rhs[close + 1] != ':') {
            throw RegParseError(lineNo, "expected hex(N):");
        }
        std::string n = rhs.substr(4, close - 4);
        if (n.empty() || n.size() > 8 ||
            !std::all_of(n.begin(), n.end(), [](char c) { return std::isxdigit(uint8_t(c)); })) {
            throw RegParseError(lineNo, "bad value type in hex(" + n + ")");
        }
        // The number is hexadecimal, so hex(b) is type 11, a Qword, and its list must then hold 8
        // bytes. Numbers outside the named RegType values are kept as they are. The list starts
        // two characters after the bracket, past "):".
        FillFromTyped(op, RegType(std::stoul(n, nullptr, 16)),
                      ParseHexList(rhs.substr(close + 2), lineNo), lineNo);
        return op;
    }
    throw RegParseError(lineNo, "unknown value form \"" + rhs.substr(0, 16) + "\"");
}

// Picks the encoding by byte-order mark: FF FE means UTF-16LE, EF BB BF is dropped, and text with
// neither mark passes through unchanged. The mark has to go, or the header comparison would fail
// on the first line.
std::string Decode(std::string_view raw)
{
    if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFF && uint8_t(raw[1]) == 0xFE) {
        auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + 2;
        return Utf16LeToUtf8(ByteSpan(p, raw.size() - 2));
    }
    if (raw.size() >= 3 && uint8_t(raw[0]) == 0xEF && uint8_t(raw[1]) == 0xBB &&
        uint8_t(raw[2]) == 0xBF) {
        return std::string(raw.substr(3));
    }
    return std::string(raw);
}

} // namespace

std::string RegKernelPath(std::string_view path)
{
    static const std::pair<const char*, const char*> kHives[] = {
        {"HKEY_LOCAL_MACHINE", "\\Registry\\Machine"},
        {"HKLM", "\\Registry\\Machine"},
        {"HKEY_USERS", "\\Registry\\User"},
    };
    for (auto& [hive, kernel] : kHives) {
        std::string_view h(hive);
        // The hive must be the whole path or be followed by a backslash, so "HKLMX" does not match
        // "HKLM". Trailing backslashes are then removed: "HKLM\SOFTWARE\" gives
        // "\Registry\Machine\SOFTWARE".
        if (StartsWithNoCase(path, h) && (path.size() == h.size() || path[h.size()] == '\\')) {
            std::string out = std::string(kernel) + std::string(path.substr(h.size()));
            while (out.size() > 1 && out.back() == '\\')
                out.pop_back();
            return out;
        }
    }
    return {};
}

std::vector<RegOp> ParseRegText(std::string_view raw)
{
    std::string text = Decode(raw);
    std::vector<RegOp> ops;
    std::stringstream in(text);
    std::string physical;
    std::string key;
    bool sawHeader = false;
    int lineNo = 0;
    while (std::getline(in, physical)) {
        ++lineNo;
        // A joined hex line is reported under its first physical line, while lineNo moves on with
        // the input.
        int startLine = lineNo;
        std::string line = TrimRight(physical);
        // Hex lists continue with a trailing backslash.
        while (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos &&
               line.find("hex") != std::string::npos && std::getline(in, physical)) {
            ++lineNo;
            // Drops the backslash and appends the next line without its indent, so "hex:01,\"
            // followed by "  02" becomes "hex:01,02".
            line.pop_back();
            line += TrimLeft(TrimRight(physical));
        }
        line = TrimLeft(line);
        if (line.empty() || line[0] == ';')
            continue;
        if (!sawHeader) {
            if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4") {
                throw RegParseError(
                    startLine, "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
            }
            sawHeader = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']')
                throw RegParseError(startLine, "expected ']' at the end of the key line");
            // "[-path]" deletes a key. The substr lengths cannot wrap: with ']' checked as the
            // last character, "[]" and "[-]" are the shortest lines and give an empty path, which
            // RegKernelPath refuses.
            bool del = line.size() > 1 && line[1] == '-';
            std::string path = line.substr(del ? 2 : 1, line.size() - (del ? 3 : 2));
            std::string kernel = RegKernelPath(path);
            if (kernel.empty())
                throw RegParseError(startLine, "unsupported hive in \"" + path + "\"");
            RegOp op;
            op.kind = del ? RegOp::Kind::DeleteKey : RegOp::Kind::CreateKey;
            op.key = kernel;
            op.line = startLine;
            ops.push_back(op);
            // After a deletion no key is open, so a value line that follows it is refused as
            // outside a key.
            key = del ? std::string() : kernel;
            continue;
        }
        if (line[0] != '"' && line[0] != '@')
            throw RegParseError(startLine, "expected a key or a value line");
        if (key.empty())
            throw RegParseError(startLine, "value outside a key");
        ops.push_back(ParseValueLine(key, line, startLine));
    }
    if (!sawHeader)
        throw RegParseError(lineNo, "empty registry file");
    return ops;
}

std::vector<RegOp> ParseRegFile(const std::string& path)
{
    return ParseRegText(ReadInputFile(path, kMaxRegInputBytes, "registry file"));
}

} // namespace sim

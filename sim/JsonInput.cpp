/*
 * Turns JSON text into checked values and reports the first problem as an InputError carrying the
 * file, the path of the offending value and a message. Parse yields the tree; callers then walk
 * it, passing each value together with its path, and the checkers either return the value in the
 * wanted form or leave through Fail, which always throws. Nothing is coerced between JSON types,
 * except that Uint32OrHex also takes a hex string. Object and Array hand back the reference they
 * were given, so their results live only as long as the parsed tree.
 */
#include "sim/JsonInput.h"

#include <cctype>
#include <cstdio>

namespace sim {

using nlohmann::json;

namespace {

// Phrases that complete "expected ..., not ..." in the messages below, hence the articles.
const char* TypeName(const json& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a fractional number";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "a list";
    case json::value_t::object:
        return "an object";
    default:
        return "something else";
    }
}

} // namespace

// Escapes control characters so the result stays on one line: a newline becomes \n, a tab \x09.
// The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass through unchanged instead of
// comparing as negative. Backslashes are not escaped, so the result cannot be converted back
// reliably.
std::string InputError::OneLine(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

json JsonInput::Parse(const std::string& text) const
{
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        // Line and column of the byte where parsing stopped.
        size_t line = 1, col = 1;
        for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        Fail("",
             "not valid JSON at line " + std::to_string(line) + " column " + std::to_string(col));
    } catch (const json::exception&) {
        // A number beyond what JSON numbers hold here.
        Fail("", "not valid JSON: a number is out of range");
    }
}

void JsonInput::Fail(const std::string& path, const std::string& what) const
{
    throw InputError(file_, path, what);
}

const json& JsonInput::Object(const json& v, const std::string& path) const
{
    if (!v.is_object())
        Fail(path, std::string("expected an object, not ") + TypeName(v));
    return v;
}

const json& JsonInput::Array(const json& v, const std::string& path) const
{
    if (!v.is_array())
        Fail(path, std::string("expected a list, not ") + TypeName(v));
    return v;
}

// Rejects misspelt or unsupported keys instead of ignoring them. obj must already be an object,
// since key() throws the library's own exception on other types.
void JsonInput::OnlyFields(const json& obj, const std::string& path,
                           std::initializer_list<const char*> known) const
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || it.key() == k;
        if (!ok)
            Fail(Member(path, it.key()), "unknown field");
    }
}

const json& JsonInput::Need(const json& obj, const std::string& path, const char* key) const
{
    auto it = obj.find(key);
    if (it == obj.end())
        Fail(Member(path, key), "missing");
    return *it;
}

// The parser stores non-negative integers as unsigned, so what is left for the signed test is
// negative. That order matters: is_number_integer is also true for unsigned values. 1.0 is refused
// as fractional, and so is an integer too big for 64 bits, which the parser keeps as floating
// point.
uint64_t JsonInput::Uint(const json& v, const std::string& path, uint64_t max) const
{
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > max)
            Fail(path, std::to_string(n) + " is too large (at most " + std::to_string(max) + ")");
        return n;
    }
    if (v.is_number_integer())
        Fail(path, "expected an unsigned integer, not a negative number");
    Fail(path, std::string("expected an unsigned integer, not ") + TypeName(v));
}

int64_t JsonInput::Int(const json& v, const std::string& path, int64_t min, int64_t max) const
{
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        // Compared as unsigned before the cast, so with a non-negative max a value above the
        // int64_t range is refused rather than wrapping to a negative one.
        if (n > uint64_t(max))
            Fail(path, std::to_string(n) + " is too large (at most " + std::to_string(max) + ")");
        return int64_t(n);
    }
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n < min || n > max)
            Fail(path, std::to_string(n) + " is out of range (" + std::to_string(min) + " to " +
                           std::to_string(max) + ")");
        return n;
    }
    Fail(path, std::string("expected an integer, not ") + TypeName(v));
}

std::string JsonInput::String(const json& v, const std::string& path) const
{
    if (!v.is_string())
        Fail(path, std::string("expected a string, not ") + TypeName(v));
    return v.get<std::string>();
}

bool JsonInput::Bool(const json& v, const std::string& path) const
{
    if (!v.is_boolean())
        Fail(path, std::string("expected true or false, not ") + TypeName(v));
    return v.get<bool>();
}

// Reads byte pairs with optional spaces between them: "0a 1B" gives 0x0A, 0x1B. A space may not
// split a pair, so "0 a" fails at character 2. An empty string gives no bytes.
Bytes JsonInput::Hex(const json& v, const std::string& path, size_t maxBytes) const
{
    std::string text = String(v, path);
    Bytes out;
    // The first digit of a pair waiting for its second; -1 means none, because 0 is a valid digit.
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ') {
            if (high >= 0)
                Fail(path, "odd number of hex digits before the space at character " +
                               std::to_string(i + 1));
            continue;
        }
        int d = HexDigit(c);
        if (d < 0)
            Fail(path, std::string("not a hex digit: '") +
                           (std::isprint((unsigned char)c) ? c : '?') + "' at character " +
                           std::to_string(i + 1));
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0)
        Fail(path, "odd number of hex digits");
    if (out.size() > maxBytes)
        Fail(path, std::to_string(out.size()) + " bytes is too long (at most " +
                       std::to_string(maxBytes) + ")");
    return out;
}

// Accepts the GUID with or without braces and returns 16 bytes in the Windows memory layout: the
// first three groups little-endian, the last two in text order. The example in the message below
// becomes 67 45 23 01 ab 89 ef cd 01 23 45 67 89 ab cd ef.
Bytes JsonInput::Guid(const json& v, const std::string& path) const
{
    std::string t = String(v, path);
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    static const size_t kDashes[] = {8, 13, 18, 23};
    bool shape = t.size() == 36;
    for (size_t i = 0; shape && i < t.size(); ++i) {
        bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
        shape = dash ? t[i] == '-' : HexDigit(t[i]) >= 0;
    }
    if (!shape)
        Fail(path, "expected a GUID like {01234567-89ab-cdef-0123-456789abcdef}");
    // Relies on the shape check above: the offsets used below skip the dashes, so every character
    // read is a hex digit.
    auto hexAt = [&](size_t at, size_t digits) {
        uint64_t n = 0;
        for (size_t i = 0; i < digits; ++i)
            n = n << 4 | uint64_t(HexDigit(t[at + i]));
        return n;
    };
    Bytes g;
    PutLe32(g, uint32_t(hexAt(0, 8)));
    PutLe16(g, uint16_t(hexAt(9, 4)));
    PutLe16(g, uint16_t(hexAt(14, 4)));
    for (size_t at : {19, 21, 24, 26, 28, 30, 32, 34})
        g.push_back(uint8_t(hexAt(at, 2)));
    return g;
}

uint32_t JsonInput::Uint32OrHex(const json& v, const std::string& path) const
{
    if (!v.is_string())
        return uint32_t(Uint(v, path, 0xFFFFFFFFu));
    std::string t = v.get<std::string>();
    // At least one digit must follow the prefix, and a string without it, such as "31", is refused
    // rather than guessed to be decimal or hex.
    if (t.size() < 3 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
        Fail(path, "expected a number or \"0x\" and hex digits");
    uint64_t n = 0;
    for (size_t i = 2; i < t.size(); ++i) {
        int d = HexDigit(t[i]);
        if (d < 0)
            Fail(path, "not a hex digit in \"" + t + "\"");
        n = n << 4 | uint64_t(d);
        // Tested after every digit, so n has at most 36 bits here and a long string cannot
        // overflow it. Leading zeros are harmless.
        if (n > 0xFFFFFFFFu)
            Fail(path, "\"" + t + "\" is too large (at most 0xFFFFFFFF)");
    }
    return uint32_t(n);
}

} // namespace sim

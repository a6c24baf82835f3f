// UTF-8 <-> UTF-16 conversions for the host API.
#include <cstdio>

#include "kmhost/Types.h"

namespace kmhost {

// Converts UTF-16 text to UTF-8 strings and back, and formats GUIDs as text. The null-terminated
// and UNICODE_STRING overloads work out a length in code units and hand it to the counted
// overload, which does the encoding. A null pointer yields an empty string in all three.
std::string Utf8(const WCHAR* s, size_t count)
{
    std::string out;
    if (s == nullptr)
        return out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = (uint16_t)s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && (uint16_t)s[i + 1] >= 0xDC00 &&
            (uint16_t)s[i + 1] < 0xE000) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8(const WCHAR* s)
{
    if (s == nullptr)
        return "";
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return Utf8(s, n);
}

std::string Utf8(const UNICODE_STRING* s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return "";
    // Length is in bytes, and the buffer need not be null-terminated.
    return Utf8(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string Utf16(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = (uint8_t)s[i];
        // The lead byte tells how many bytes follow: E2 82 AC has two, and the payloads 2, 02 and
        // 2C join to 0x20AC.
        size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (extra == 1)
            c &= 0x1F;
        if (extra == 2)
            c &= 0x0F;
        if (extra == 3)
            c &= 0x07;
        for (size_t k = 1; k <= extra && i + k < s.size(); ++k)
            c = (c << 6) | ((uint8_t)s[i + k] & 0x3F);
        i += extra + 1;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200, so D83D DE00.
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

std::string GuidText(const GUID& g)
{
    char buf[40];
    // The text is 38 characters, so it fits with its terminator.
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

} // namespace kmhost

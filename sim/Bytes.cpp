/*
 * Converts between hex text and byte vectors. ParseHex makes one pass that skips separators and 0x
 * prefixes and takes two digits per byte; ToHex writes text that ParseHex reads back, unless
 * maxBytes cut it short and added the dots.
 */
#include "sim/Bytes.h"

#include <stdexcept>

namespace sim {

namespace {
bool IsSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ',';
}
} // namespace

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Bytes ParseHex(std::string_view text)
{
    Bytes out;
    size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        // Tested before the digits, because the x would otherwise be refused as the second digit
        // of a byte.
        if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            continue;
        }
        int hi = HexDigit(text[i]);
        // A single digit at the end gets -1 here, so "0e 4" throws instead of giving a byte 4.
        int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            throw std::invalid_argument("bad hex text near '" + std::string(text.substr(i, 8)) +
                                        "'");
        }
        out.push_back(uint8_t(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string ToHex(ByteSpan bytes, size_t maxBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    size_t n = bytes.size() < maxBytes ? bytes.size() : maxBytes;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    if (n < bytes.size())
        out += " ...";
    return out;
}

} // namespace sim

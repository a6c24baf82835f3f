// Byte buffers and hex text shared by the simulated world.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// The value of one hex digit, or -1 for any other character.
int HexDigit(char c);

// Parses "0e 04 01 03 0c 00", "0e0401030c00" or "0e:04:..." (optional 0x prefixes).
// Throws std::invalid_argument naming the offending text.
Bytes ParseHex(std::string_view text);

// Lower-case hex, bytes separated by one space.
std::string ToHex(ByteSpan bytes, size_t maxBytes = SIZE_MAX);

inline void PutLe16(Bytes& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void PutLe32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t GetLe16(ByteSpan b, size_t at)
{
    return at + 1 < b.size() ? uint16_t(b[at] | (b[at + 1] << 8)) : 0;
}

} // namespace sim

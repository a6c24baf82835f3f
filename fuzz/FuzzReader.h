// The fuzz input read a byte at a time; past its end every byte reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace avqfuzz {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Next() { return at < size ? data[at++] : 0; }
    bool More() const { return at < size; }
};

} // namespace avqfuzz

// Fuzz target: a .reg file as avqsim --registry reads it. Malformed text is a RegParseError with
// its line; nothing else may escape, and the parse stays linear in the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/RegFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<sim::RegOp> ops = sim::ParseRegText(text);
        for (const sim::RegOp& op : ops) {
            if (op.key.empty()) {
                __builtin_trap(); // every operation names its key
            }
        }
    } catch (const sim::RegParseError&) {
    }
    return 0;
}

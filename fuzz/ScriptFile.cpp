// Fuzz target: an avqsim script file. The reader either accepts it or refuses it with its
// one-line input error; any other outcome is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/Script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        sim::Script s = sim::ParseScript(text, "fuzz.json", "");
        uint32_t last = 0;
        for (const sim::ScriptStep& step : s.steps) {
            if (step.atMs < last) {
                __builtin_trap(); // time going backwards was accepted
            }
            last = step.atMs;
        }
    } catch (const sim::InputError& e) {
        if (std::string(e.what()).find('\n') != std::string::npos) {
            __builtin_trap(); // an error is one line
        }
    } catch (...) {
        __builtin_trap();
    }
    return 0;
}

// Fuzz target: an avqsim platform file, then the ACPI output of every method it accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/Platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        sim::PlatformConfig p = sim::ParsePlatform(text, "fuzz.json");
        for (const auto& [name, result] : p.acpi) {
            if (name.size() != 4) {
                __builtin_trap();
            }
            sim::Bytes out = sim::EncodeAcpiOutput(result.value);
            // The header's length is the whole output.
            if (out.size() < 12 ||
                (out[4] | out[5] << 8 | out[6] << 16 | uint32_t(out[7]) << 24) != out.size()) {
                __builtin_trap();
            }
        }
        for (const auto& v : p.uefi) {
            if (v.guid.size() != 16) {
                __builtin_trap();
            }
        }
    } catch (const sim::InputError& e) {
        if (std::string(e.what()).find('\n') != std::string::npos) {
            __builtin_trap();
        }
    } catch (...) {
        __builtin_trap();
    }
    return 0;
}

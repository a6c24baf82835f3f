// Fuzz target: the controller description of avqsim --controller. Malformed input is a
// std::runtime_error with a reason; a description that loads builds a controller model.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <kmhost/Kernel.h>
#include <kmhost/Sinks.h>

#include "sim/ControllerConfig.h"
#include "sim/ControllerModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        sim::ControllerConfig c = sim::ControllerConfig::FromJson(text);
        sim::ControllerModel model(c);
        (void)model.CommandDelayUs(0x0C03);
        for (const auto& [opcode, reply] : c.replies) {
            if (!reply.raw.empty() && size_t(reply.raw[1]) + 2 != reply.raw.size()) {
                __builtin_trap(); // raw replies are whole events
            }
        }
    } catch (const std::runtime_error&) {
    }
    // The world's sinks are emptied per input, so memory stays bounded.
    kmhost::Sink().Clear();
    return 0;
}

// Fuzz target: the TLV item lookup over arbitrary bytes. First byte: the tag,
// second: the caller's capacity; the rest is the event.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include <kmhost/Sinks.h>

#include "ControllerAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the last input left in the trace and event sinks goes: memory stays bounded.
    kmhost::Sink().Clear();
    if (size < 2) {
        return 0;
    }
    const UCHAR tag = data[0];
    const ULONG64 capacity = data[1];
    std::vector<UCHAR> event(data + 2, data + size);
    std::vector<UCHAR> value(capacity + 1, 0xA5);
    ULONG64 got = capacity;

    NTSTATUS status = FindTlvInVersionEvent(event.empty() ? nullptr : event.data(), event.size(),
                                            tag, value.data(), &got);
    if (NT_SUCCESS(status)) {
        if (got > capacity || value[capacity] != 0xA5) {
            __builtin_trap();
        }
        // The value must be inside the event.
        if (got > 0 && std::search(event.begin(), event.end(), value.begin(),
                                   value.begin() + got) == event.end()) {
            __builtin_trap();
        }
    } else if (value[0] != 0xA5) {
        __builtin_trap();
    }
    return 0;
}

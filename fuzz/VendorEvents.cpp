// Fuzz target: a vendor event as the controller sends it, through the 0xFF dispatch on both
// of its paths (telemetry records with their rendering and counters, legacy exceptions), and
// the same bytes as a Hardware Error and as a telemetry payload. The first input byte picks the
// path and the event-log switch; the rest is the event, in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <kmhost/Sinks.h>

#include "DiagDecoders.h"
#include "FilterExtension.h"
#include "Recovery.h"
#include "TrafficInspection.h"
#include "VendorEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto ctx = std::make_unique<tFILTER_EXTENSION>();

    if (size < 1 || size > 1 + 2 + 255) {
        return 0;
    }
    // Every input writes traces: keep the trace sink from growing over a long run.
    kmhost::Sink().Clear();
    const uint8_t mode = data[0];
    const size_t length = size - 1;

    // Counters grow over the device's life: keep them across inputs.
    ULONG counters[10];
    std::memcpy(counters, ctx->TelemetryCounters, sizeof(counters));
    std::memset(ctx.get(), 0, sizeof(tFILTER_EXTENSION));
    std::memcpy(ctx->TelemetryCounters, counters, sizeof(counters));
    KeInitializeEvent(&ctx->DownloadWait.Event, NotificationEvent, FALSE);
    ctx->DbgInterfaceActive = (mode & 1) ? 1 : 0;
    ctx->FixedEventMask = (mode & 2) ? 1 : 0;
    ctx->EventLogEnabled = (mode & 4) ? 1 : 0; // without a device the entry is only traced
    ctx->RecoveryDisabled = 1;                 // no product reset without a device

    auto event = std::make_unique<UCHAR[]>(length == 0 ? 1 : length);
    std::memcpy(event.get(), data + 1, length);
    if (length > 0) {
        event[0] = (mode & 8) ? 0x10 : 0xFF;
    }
    if (length >= 2 && (mode & 16)) {
        event[1] = uint8_t(length - 2); // mostly well-formed
    }

    auto copy = std::make_unique<UCHAR[]>(length == 0 ? 1 : length);
    std::memcpy(copy.get(), event.get(), length);
    if (event[0] == 0xFF || length == 0) {
        HandleVendorEvent(ctx.get(), event.get(), USHORT(length));
        if (length > 0 && std::memcmp(copy.get(), event.get(), length) != 0) {
            __builtin_trap(); // the dispatch never changes the event
        }
    } else {
        HandleHardwareErrorEvent(ctx.get(), event.get(), USHORT(length));
    }

    // The payload on its own, as the record helpers see it.
    if (length >= 2) {
        const size_t payloadLength = length - 2;
        auto payload = std::make_unique<UCHAR[]>(payloadLength == 0 ? 1 : payloadLength);
        std::memcpy(payload.get(), data + 3, payloadLength);
        UCHAR rendered[TELEMETRY_RENDER_BUFFER_SIZE];
        for (UCHAR kind : {0, 1, 5, 6, 9}) {
            LONG n = FilterTelemetryPayload(payload.get(), LONG(payloadLength), rendered, 0, kind);
            if (n < 0 || n > TELEMETRY_RENDER_BUFFER_SIZE || (n > 0 && size_t(n) > payloadLength)) {
                __builtin_trap();
            }
        }
        (void)IsValidWevTlvChain(payload.get(), UCHAR(payloadLength));
        (void)ParseNonFatalCounters(ctx.get(), payload.get(), UCHAR(payloadLength));
    }
    return 0;
}

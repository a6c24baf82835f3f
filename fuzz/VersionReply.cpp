// Fuzz target: a version reply as the controller sends it, through the check
// the reader applies and the parser that records the identity.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <kmhost/Sinks.h>

#include "ControllerAccess.h"
#include "FilterExtension.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the last input left in the trace and event sinks goes: memory stays bounded.
    kmhost::Sink().Clear();
    static auto ctx = std::make_unique<tFILTER_EXTENSION>();
    BOOLEAN isReply = FALSE;

    if (size > 300) {
        return 0;
    }
    // Keep the saved ids across inputs, as the device context does across replies.
    ULONG savedA = ctx->SavedHwIdA;
    ULONG savedB = ctx->SavedHwIdB;
    std::memset(ctx.get(), 0, sizeof(tFILTER_EXTENSION));
    ctx->SavedHwIdA = savedA;
    ctx->SavedHwIdB = savedB;

    NTSTATUS status = ValidateVersionReply(ctx.get(), data, size, &isReply);
    if (!NT_SUCCESS(status) || !isReply) {
        return 0;
    }
    // A legacy bootloader reply needs the controller for its boot parameters.
    if (size == 15 && data[9] == 6) {
        return 0;
    }
    if (ParseReadVersionResponse(data, size, ctx.get())) {
        if (ctx->RawVersionLength != size ||
            std::memcmp(ctx->RawVersionResponse, data, size) != 0) {
            __builtin_trap();
        }
        (void)IsHwIdInList10(ctx.get());
        (void)IsNewGenController(ctx.get());
        (void)IsOldGenController(ctx.get());
        (void)ClassifyUsbProductId(ctx.get());
        (void)IsHwIdInList7(ctx.get());
        UpdateLegacyVersionFlag(ctx.get());
    }
    return 0;
}

// Fuzz target: the loader's command generators over arbitrary images of each
// class. Byte 0 picks the key (class, layout, ROM patch level), the rest is
// the image. Every produced command must be a well-formed HCI command inside
// the caller's buffer, and the cursor must stay inside the image.
#include <ntddk.h>

#include <kmhost/Sinks.h>

#include "FwLoader.h"
#include "catalogue/FwVariants.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> KeyFor(uint8_t selector, UCHAR* imageClass)
{
    const fwgen::Variant& terna = *fwgen::FindVariant("TERNA_A0");
    fwgen::KeyOptions o;
    *imageClass = 0xFF;
    switch (selector % 6) {
    case 0: // legacy bootloader: fixed layout 0
        return {0x37, 18, 0x10, 0x06, 0x0E, 0x1D, 0x1A, 0x12, 0x00};
    case 1: // legacy ROM controller: patch image with the level test
        return {0x37, 7, 0x10, 0x23, 0x0E, 0x1D, 0x1A, 0x12, uint8_t(selector >> 4)};
    case 2:
        o.layoutSelector = 0;
        return fwgen::BuildVersionKey(terna, fwgen::Mode::Bootloader, o);
    case 3:
        o.layoutSelector = (selector & 0x80) ? 2 : 1;
        return fwgen::BuildVersionKey(terna, fwgen::Mode::Bootloader, o);
    case 4:
        return fwgen::BuildVersionKey(terna, fwgen::Mode::Operational, o);
    default: {
        std::vector<uint8_t> key = fwgen::BuildVersionKey(terna, fwgen::Mode::Operational, o);
        key.resize(80);
        *imageClass = FW_CLASS_REQUESTED;
        return key;
    }
    }
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the last input left in the trace and event sinks goes: memory stays bounded.
    kmhost::Sink().Clear();
    if (size < 1)
        return 0;
    UCHAR imageClass;
    std::vector<uint8_t> key = KeyFor(data[0], &imageClass);
    // The image gets its own allocation so a read past it is caught.
    std::vector<uint8_t> image(data + 1, data + size);

    PFW_LOADER_CONTEXT ctx = nullptr;
    if (FwLoaderCreateContext(key.data(), key.size(), &ctx) != FW_LOADER_OK)
        return 0;
    if (imageClass != 0xFF)
        ctx->ImageClass = imageClass;
    ctx->ImageBase = image.data();
    ctx->Cursor = image.data();
    ctx->ImageLength = image.size();
    ctx->ImageEmbedded = 1;

    FwLoaderStatus status = FwSfiParseHeader(ctx);
    if (status == FW_LOADER_OK || status == FW_LOADER_HEADER_WARNING) {
        if (ctx->ModernKey == 0 && ctx->Key[1] < 11) {
            BOOLEAN notNeeded, older;
            status = FwCheckPatchLevel(ctx, &notNeeded, &older);
            Check(status == FW_LOADER_OK || status == FW_LOADER_BAD_FORMAT);
        }
        const ULONG capacity = (data[0] & 0x40) ? 200 : 260;
        UCHAR buffer[260];
        for (size_t i = 0; i <= image.size() + 8; i++) {
            ULONG length = capacity;
            ULONG64 before = ctx->Position;
            status = FwLoaderGetNextCommand(ctx, buffer, &length);
            Check(ctx->Position <= ctx->ImageLength);
            Check(ctx->Cursor == ctx->ImageBase + ctx->Position);
            if (status != FW_LOADER_OK) {
                Check(status == FW_LOADER_END || length == 0);
                break;
            }
            Check(length >= 3 && length <= capacity);
            Check(buffer[2] == length - 3);
            Check(ctx->Position > before);
        }
    }
    FwLoaderClose(ctx);
    return 0;
}

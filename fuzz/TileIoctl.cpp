// Fuzz target: what the Tile app and the registry hand the driver. The first byte picks the
// platform policy (revision, the mode bytes' bits); then a series of operations, each
// {kind, length (2 bytes), bytes}: a set request, a get reply into a buffer of that many bytes,
// a stored "Tile Config" value, a BTLC evaluation output. Every input is an exact-size heap
// block, so a read past it traps; every output buffer is pre-filled, and a byte the driver was
// not to write (past the reply, or anything on a failure) traps too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AppSvcTile.h"
#include "fuzz/FuzzReader.h"
#include "kmhost/Sinks.h"

namespace {

constexpr uint8_t kFill = 0xA5;

using avqfuzz::Reader;

void SetPolicy(tFILTER_EXTENSION* ctx, uint8_t bits)
{
    ctx->TileBtlc.Valid = 1;
    ctx->TileBtlc.Revision = (bits & 0x01) ? 1 : 0;
    ctx->TileBtlc.TileMode = (bits >> 1) & 0x03;
    ctx->TileBtlc.ModeS0 = (bits >> 3) & 0x03;
    ctx->TileBtlc.ModeS0ix = (bits >> 3) & 0x03;
    ctx->TileBtlc.ModeS4 = (bits >> 5) & 0x03;
    ctx->TileBtlc.ModeS5 = (bits >> 6) & 0x03;
}

void CheckGet(tFILTER_EXTENSION* ctx, size_t capacity)
{
    std::unique_ptr<UCHAR[]> out(new UCHAR[capacity == 0 ? 1 : capacity]);
    std::memset(out.get(), kFill, capacity);
    ULONG required = 0;
    NTSTATUS status = TileBuildGetBuffer(ctx, out.get(), ULONG(capacity), &required);
    size_t written = NT_SUCCESS(status) ? required : 0;
    if (NT_SUCCESS(status) &&
        (required > capacity || out[0] != 0 || out[68] != ctx->TileConfig.AdvDataLength))
        __builtin_trap();
    for (size_t i = written; i < capacity; ++i)
        if (out[i] != kFill)
            __builtin_trap();
}

void CheckCommands(tFILTER_EXTENSION* ctx)
{
    UCHAR command[260];
    std::memset(command, 0, sizeof(command));
    ULONG n = TileBuildAdvDataCmd(&ctx->TileConfig, command);
    if (ctx->TileConfig.AdvDataLength > TILE_ADV_DATA_MAX ? n != 0
                                                          : n != ctx->TileConfig.AdvDataLength + 7u)
        __builtin_trap();
    std::memset(command, 0, sizeof(command));
    if (TileBuildPayloadCmdOf(ctx, 1, command) != 52 || command[2] != 49)
        __builtin_trap();
    for (size_t i = 52; i < sizeof(command); ++i)
        if (command[i] != 0)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kmhost::Sink().Clear();
    std::unique_ptr<tFILTER_EXTENSION> ctx(new tFILTER_EXTENSION());
    std::memset(ctx.get(), 0, sizeof(*ctx));
    Reader r{data, size};
    SetPolicy(ctx.get(), r.Next());
    while (r.More()) {
        uint8_t kind = r.Next() % 4;
        size_t length = (r.Next() | (r.Next() << 8)) % 700;
        std::unique_ptr<UCHAR[]> block(new UCHAR[length == 0 ? 1 : length]);
        for (size_t i = 0; i < length; ++i)
            block[i] = r.Next();
        switch (kind) {
        case 0: {
            TILE_CONFIG before = ctx->TileConfig;
            NTSTATUS status = TileApplySetBuffer(ctx.get(), block.get(), ULONG(length));
            if (!NT_SUCCESS(status) && std::memcmp(&before, &ctx->TileConfig, sizeof(before)) != 0)
                __builtin_trap();
            break;
        }
        case 1:
            CheckGet(ctx.get(), length);
            break;
        case 2:
            (void)TileTakeStoredValue(nullptr, ctx.get(), block.get(), ULONG(length));
            if (ctx->TileConfig.Enabled > 1)
                __builtin_trap();
            break;
        default:
            (void)TileParseBtlcOutput(ctx.get(), block.get(), ULONG(length));
            break;
        }
        CheckCommands(ctx.get());
    }
    return 0;
}

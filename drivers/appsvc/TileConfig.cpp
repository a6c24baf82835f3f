// Tile configuration block: the policy read at start-up, the block loaded from and saved to
// "Tile Config", the compact request layout of the set and get I/O controls.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AppSvcTile.h"
#include "AvqTrace.h"
#include "DiagRecord.h"
#include "Platform.h"

// Keeps a device's Tile configuration in the TileConfig block of its filter context and moves it
// between that block, the registry value and the I/O control buffers. Requests are packed: the
// tail follows directly after the L data bytes, while the block has fixed members, so copies
// between the two go piece by piece. The policy in TileBtlc decides whether LED words count in a
// request's length and whether they are used, so it must be read before a length is computed or a
// stored value is loaded. A set request changes memory only; writing the registry is a separate
// step.
#define TILE_CONFIG_POOL_TAG 'gfCT'

DECLARE_CONST_UNICODE_STRING(TileConfigValueName, L"Tile Config");

// ACPI is asked first, and the registry only when that read returns a failure. The registry status
// then replaces the ACPI one, so for a valid device the caller sees a failure only when both reads
// failed.
_Use_decl_annotations_ NTSTATUS PlatReadTileBtlc(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = TileReadBtlcAcpi(Device);
    if (!NT_SUCCESS(status)) {
        status = TileReadBtlcRegistry(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "no Tile policy %#x",
                     (unsigned)status);
            return status;
        }
    }
    // The block is cleared before the save because the save writes whatever TileConfig holds at
    // that moment. The stored value becomes a whole block with byte 0 at zero, which a later load
    // takes as not enabled. The result of the save is dropped: memory and TileStatus change even
    // when the registry cannot be written.
    if (ctx->TileBtlc.Valid != 0 && ctx->TileBtlc.TileMode == 2) {
        // The platform asks for the stored configuration to go.
        RtlZeroMemory(&ctx->TileConfig, sizeof(ctx->TileConfig));
        (VOID) TileSaveConfigToRegistry(Device);
        ctx->TileStatus = TILE_NOT_CONFIGURED;
    }
    return status;
}

// The LED words are part of the request when the policy can drive the LED, or always past
// revision 0.
static BOOLEAN TileRequestHasLedWords(const tFILTER_EXTENSION* Context)
{
    // This is wider than TileLedModeBit alone. With a nonzero revision and no LED mode bit the
    // four bytes still count in the length, but a set ignores them and a get returns them as zero.
    return (Context->TileBtlc.Revision != 0 || TileLedModeBit(Context)) ? TRUE : FALSE;
}

// Set and get share this computation, so both directions agree on the layout. A buffer that is too
// short still gets its needed size through RequiredLength, which callers trace; the two earlier
// refusals leave RequiredLength untouched, so callers start it at 0.
NTSTATUS TileRequestLengthOf(const tFILTER_EXTENSION* Context, ULONG BufferLength, ULONG DataLength,
                             PULONG RequiredLength)
{
    ULONG required;

    if (Context == NULL || RequiredLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The bound comes before the sum: it keeps the addition from overflowing and keeps a length
    // byte from a request within the AdvData array.
    if (DataLength > TILE_ADV_DATA_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    // With 10 data bytes this gives 77 + 10 = 87 without the LED words and 81 + 10 = 91 with them.
    required = TILE_REQUEST_FIXED + DataLength +
               (TileRequestHasLedWords(Context) ? TILE_REQUEST_FULL_TAIL : TILE_REQUEST_SHORT_TAIL);
    *RequiredLength = required;
    return (BufferLength < required) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// A NULL Device turns into a NULL context, which TileRequestLengthOf refuses.
NTSTATUS TileRequestLength(WDFDEVICE Device, ULONG BufferLength, ULONG DataLength,
                           PULONG RequiredLength)
{
    return TileRequestLengthOf((Device != NULL) ? GetFilterExtension(Device) : NULL, BufferLength,
                               DataLength, RequiredLength);
}

// Offsets 1..68, the L data bytes and AppData of a request-layout buffer; LED words when asked.
// The caller has checked that Buffer holds 77 + L bytes (81 + L with the LED words).
static VOID TileCopyFromRequest(TILE_CONFIG* Config, const UCHAR* Buffer, BOOLEAN LedWords)
{
    // The length byte has the same offset in the request as in TILE_CONFIG, so offsetof serves for
    // both layouts. Everything after the fixed part depends on it: with L = 10 the tail starts 10
    // bytes past the fixed part.
    UCHAR length = Buffer[offsetof(TILE_CONFIG, AdvDataLength)];
    const UCHAR* tail = Buffer + TILE_REQUEST_FIXED + length;

    // Byte 0 is left out because in the block it is Enabled, which callers set themselves and a
    // request cannot choose.
    RtlCopyMemory((PUCHAR)Config + 1, Buffer + 1, TILE_REQUEST_FIXED - 1);
    // Bytes of AdvData past the new length keep what they held before, so a reader has to go by
    // AdvDataLength.
    RtlCopyMemory(Config->AdvData, Buffer + TILE_REQUEST_FIXED, length);
    RtlCopyMemory(Config->AppData, tail, sizeof(Config->AppData));
    // The words are little-endian and start after the 8 bytes of AppData: tail bytes 34 12 give
    // 0x1234. When they are not asked for, the block keeps its earlier LED words.
    if (LedWords) {
        Config->LedWord1 = (USHORT)(tail[8] | (tail[9] << 8));
        Config->LedWord2 = (USHORT)(tail[10] | (tail[11] << 8));
    }
}

NTSTATUS TileApplySetBuffer(tFILTER_EXTENSION* ctx, const UCHAR* Buffer, ULONG Length)
{
    ULONG required = 0;
    NTSTATUS status;

    if (ctx == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // This must come before the length byte is read, since it ensures that the buffer reaches that
    // far.
    if (Length <= TILE_REQUEST_MIN_EXCLUSIVE) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Tile set of %u bytes refused",
                 (unsigned)Length);
        return STATUS_INVALID_PARAMETER;
    }
    TraceHexDump(ctx, "Tile Cfg Request", Buffer, Length, FALSE);
    // The length byte comes from the request itself, so the size it implies is checked against the
    // real Length before anything is copied. A refused request leaves TileConfig as it was. Extra
    // bytes past the required length are accepted and ignored.
    status =
        TileRequestLengthOf(ctx, Length, Buffer[offsetof(TILE_CONFIG, AdvDataLength)], &required);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Tile set: %u bytes, %u needed %#x",
                 (unsigned)Length, (unsigned)required, (unsigned)status);
        return status;
    }
    // The LED words are copied only under the mode bit. Whenever that bit is set, the length just
    // checked includes them, so the tail can be read in full.
    TileCopyFromRequest(&ctx->TileConfig, Buffer, TileLedModeBit(ctx));
    TraceHexDump(ctx, "Tile Cfg Saved  ", (const UCHAR*)&ctx->TileConfig, sizeof(ctx->TileConfig),
                 FALSE);
    // Set after the copy and the dump, so the dump shows the earlier Enabled byte.
    ctx->TileConfig.Enabled = 1;
    return STATUS_SUCCESS;
}

NTSTATUS TileApplySetRequest(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // InputLength is passed as the minimum size, so a request whose buffer is shorter fails here
    // and never reaches the parser.
    status = WdfRequestRetrieveInputBuffer(Request, InputLength, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Tile set: no input %#x", (unsigned)status);
        return status;
    }
    // The framework's length is the one the buffer has; never read past it.
    return TileApplySetBuffer(ctx, (const UCHAR*)buffer,
                              (ULONG)((length < InputLength) ? length : InputLength));
}

// The inverse of TileCopyFromRequest: fixed part, L data bytes, AppData, then the LED words.
// Required is filled in before Buffer is tested, so a caller with a short buffer still learns the
// size.
NTSTATUS TileBuildGetBuffer(tFILTER_EXTENSION* ctx, PUCHAR Buffer, ULONG Capacity, PULONG Required)
{
    const TILE_CONFIG* config;
    UCHAR length;
    NTSTATUS status;

    if (ctx == NULL || Required == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    config = &ctx->TileConfig;
    length = config->AdvDataLength;
    status = TileRequestLengthOf(ctx, Capacity, length, Required);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The reply's own bytes only: everything up to the required length is written.
    RtlZeroMemory(Buffer, *Required);
    // Byte 0 of the reply stays zero, so the Enabled state is not reported to the requester.
    RtlCopyMemory(Buffer + 1, (const UCHAR*)config + 1, TILE_REQUEST_FIXED - 1);
    RtlCopyMemory(Buffer + TILE_REQUEST_FIXED, config->AdvData, length);
    RtlCopyMemory(Buffer + TILE_REQUEST_FIXED + length, config->AppData, sizeof(config->AppData));
    // With a nonzero revision but no mode bit, the four LED bytes are part of Required and stay
    // zero from the clearing above.
    if (TileLedModeBit(ctx)) {
        PUCHAR led = Buffer + TILE_REQUEST_FIXED + length + sizeof(config->AppData);
        led[0] = (UCHAR)config->LedWord1;
        led[1] = (UCHAR)(config->LedWord1 >> 8);
        led[2] = (UCHAR)config->LedWord2;
        led[3] = (UCHAR)(config->LedWord2 >> 8);
    }
    TraceHexDump(ctx, "Tile Cfg retrieved", Buffer, *Required, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS TileBuildGetReply(ULONG OutputLength, WDFREQUEST Request, WDFDEVICE Device,
                           PULONG Information)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    ULONG required = 0;
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status;

    if (ctx == NULL || Information == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Information = 0;
    // The size is worked out before the buffer is fetched because it serves as the minimum for the
    // retrieval below.
    status = TileRequestLength(Device, OutputLength, ctx->TileConfig.AdvDataLength, &required);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Tile get: %u bytes, %u needed %#x",
                 (unsigned)OutputLength, (unsigned)required, (unsigned)status);
        return status;
    }
    status = WdfRequestRetrieveOutputBuffer(Request, required, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Tile get: no output %#x",
                 (unsigned)status);
        return status;
    }
    // The size is computed again here against the length the framework returned, and Information
    // takes that second result, so the byte count matches what was written. On a failure
    // Information stays 0.
    status = TileBuildGetBuffer(ctx, (PUCHAR)buffer, (ULONG)length, &required);
    if (NT_SUCCESS(status)) {
        *Information = required;
    }
    return status;
}

// Writes the whole block, Enabled byte included, under the device's registry key. The length then
// tells a later load that this is a whole block and not the request layout.
_Use_decl_annotations_ NTSTATUS TileSaveConfigToRegistry(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFKEY key = NULL;
    PUCHAR buffer;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "Tile Config: key not opened %#x",
                 (unsigned)status);
        return status;
    }
    buffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, TILE_CONFIG_SIZE, TILE_CONFIG_POOL_TAG);
    if (buffer == NULL) {
        WdfRegistryClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The write and the dump both use this copy, so the trace shows the bytes that were stored
    // even if TileConfig changes in between.
    RtlCopyMemory(buffer, &ctx->TileConfig, TILE_CONFIG_SIZE);
    status =
        WdfRegistryAssignValue(key, &TileConfigValueName, REG_BINARY, TILE_CONFIG_SIZE, buffer);
    if (NT_SUCCESS(status)) {
        TraceHexDump(ctx, "Tile Cfg", buffer, TILE_CONFIG_SIZE, FALSE);
    } else {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "Tile Config not written %#x",
                 (unsigned)status);
    }
    ExFreePoolWithTag(buffer, TILE_CONFIG_POOL_TAG);
    WdfRegistryClose(key);
    return status;
}

//
// A stored value in the request layout. Without an LED mode bit the value stays short: it is
// converted in memory only. Returns TRUE when the fields were copied.
//
static BOOLEAN TileConvertRequestLayout(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                        const UCHAR* Value, ULONG Length)
{
    UCHAR length;
    BOOLEAN ledBit;

    if (Value == NULL || Length <= TILE_REQUEST_MIN_EXCLUSIVE) {
        return FALSE;
    }
    length = Value[offsetof(TILE_CONFIG, AdvDataLength)];
    // L is read from the stored value, so the value must be long enough for the data it announces
    // before the copy runs. A refused value leaves TileConfig unchanged.
    if (length > TILE_ADV_DATA_MAX || Length < TILE_REQUEST_MIN_EXCLUSIVE + (ULONG)length) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY,
                 "Tile Config of %u bytes with L %u not taken", (unsigned)Length, (unsigned)length);
        return FALSE;
    }
    ledBit = TileLedModeBit(Context);
    // LED words are taken only if the value holds them: with L = 10 it needs at least 91 bytes. A
    // shorter one is still converted, and the block keeps its earlier LED words.
    TileCopyFromRequest(
        &Context->TileConfig, Value,
        (ledBit && Length >= TILE_REQUEST_MIN_EXCLUSIVE + 4 + (ULONG)length) ? TRUE : FALSE);
    if (ledBit) {
        // Enabled is set before the save so that byte 0 is stored as 1. The next load then finds a
        // whole block and keeps it enabled without converting again.
        Context->TileConfig.Enabled = 1;
        (VOID) TileSaveConfigToRegistry(Device);
    } else {
        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_REGISTRY,
                 "Tile Config kept in its short form");
    }
    return TRUE;
}

VOID TileParseRequestLayout(WDFDEVICE Device, const UCHAR* Value, ULONG Length)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL) {
        return;
    }
    (VOID) TileConvertRequestLayout(Device, ctx, Value, Length);
    // The dump is made whether or not the value was taken; after a refusal it shows the unchanged
    // block.
    TraceHexDump(ctx, "Driver Tile Cfg", (const UCHAR*)&ctx->TileConfig, TILE_CONFIG_SIZE, FALSE);
}

//
// How Enabled follows a load: a whole block (328 to 332 bytes) keeps its stored byte 0, so the
// cleared block the clear paths store stays cleared; a longer value is cleared; the short
// layout is enabled when its fields were taken.
//
BOOLEAN TileTakeStoredValue(WDFDEVICE Device, tFILTER_EXTENSION* Context, const UCHAR* Value,
                            ULONG Length)
{
    BOOLEAN copied = FALSE;

    // The length alone selects the path, so this test has to come before the request layout is
    // tried.
    if (Length >= TILE_STORED_FULL_MIN) {
        if (Length <= TILE_CONFIG_SIZE) {
            // Only Length bytes are replaced: a value of 328 bytes leaves the last 4 bytes of the
            // block as they were. Enabled is then normalised, so a stored byte 0 of 1 gives 1 and
            // another value, such as 0xFF, gives 0.
            RtlCopyMemory(&Context->TileConfig, Value, Length);
            Context->TileConfig.Enabled = (Value[0] == 1) ? 1 : 0;
            return TRUE;
        }
        RtlZeroMemory(&Context->TileConfig, sizeof(Context->TileConfig));
        return FALSE;
    }
    copied = TileConvertRequestLayout(Device, Context, Value, Length);
    // Covers the case without an LED mode bit, where the conversion does not touch Enabled. A
    // refused value disables the configuration but leaves its other fields.
    Context->TileConfig.Enabled = copied ? 1 : 0;
    TraceHexDump(Context, "Driver Tile Cfg", (const UCHAR*)&Context->TileConfig, TILE_CONFIG_SIZE,
                 FALSE);
    return copied;
}

// The returned status tells whether a value was read, not whether it was accepted: a value of
// unusable length still gives success. Enabled in TileConfig carries that answer. When the value
// is missing, TileConfig is not touched.
_Use_decl_annotations_ NTSTATUS TileLoadConfigFromRegistry(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFMEMORY memory = NULL;
    WDFKEY key = NULL;
    const UCHAR* value;
    size_t size = 0;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    status =
        WdfRegistryQueryMemory(key, &TileConfigValueName, PagedPool, &attributes, &memory, NULL);
    // The data is already in the memory object, so the key can go now. Converting a request layout
    // may open the same device key again for writing.
    WdfRegistryClose(key);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "no Tile Config %#x",
                 (unsigned)status);
        return status;
    }
    value = (const UCHAR*)WdfMemoryGetBuffer(memory, &size);
    if (size > 0 && value != NULL) {
        TraceHexDump(ctx, "Registry Tile Cfg", value, (ULONG)size, FALSE);
    }
    (VOID) TileTakeStoredValue(Device, ctx, value, (ULONG)size);
    TraceHexDump(ctx, "Driver Tile Cfg", (const UCHAR*)&ctx->TileConfig, TILE_CONFIG_SIZE, FALSE);
    // The object is parented to the device and would otherwise stay allocated until the device is
    // deleted. It goes only after the last use of value, which points into it.
    WdfObjectDelete(memory);
    return status;
}

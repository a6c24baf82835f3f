// Tile platform policy: the BTLC block from ACPI or the registry overrides, the predicates the
// other Tile code and the power callbacks apply, and the _DSM notification of the platform.
#include <ntddk.h>
#include <wdf.h>
#include <acpiioct.h>

#include "AppSvcTile.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "DriverUtils.h"
#include "Platform.h"
#include "PlatformSources.h"

// Fills the TileBtlc policy block of the filter context, either from the output of an ACPI method
// or from single registry values, and answers questions about it for other code. Both readers set
// Valid last, once the fields they need are stored, and TileIsLedActive and TileIsLedConfigured
// answer FALSE until then. TileLedModeBit and TileS0Condition look at the mode bytes without
// testing Valid. In those bytes bit 0 belongs to the S0 condition and bit 1 to the LED. A separate
// call passes a state byte to the platform through _DSM.
#define BTLC_FIRST_ARGUMENT 12
#define BTLC_ARGUMENT_STRIDE 8
#define BTLC_ARGUMENT_HEADER 4
#define BTLC_ELEMENT_SIZE 8
#define BTLC_PACKAGE_REV0 10
#define BTLC_PACKAGE_REV1 11

// Built from single bytes, so the pointer needs no alignment: 01 02 00 00 gives 0x201, or 513.
static ULONG TileLe32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// The package's elements 0..N-2 (8 bytes each: type, length, value) into the block.
static VOID TileTakeBtlcPackage(TILE_BTLC_BLOCK* Block, const UCHAR* Elements, ULONG Count)
{
    // Sized for the larger package, so Count must not exceed 11; the parser passes only 10 or 11.
    ULONG v[BTLC_PACKAGE_REV1];

    // The last element is not read: 10 elements fill v[0] to v[8], 11 fill v[0] to v[9]. The value
    // sits 4 bytes into each element; the type and length before it are not checked.
    for (ULONG k = 0; k + 1 < Count; k++) {
        v[k] = TileLe32(Elements + BTLC_ELEMENT_SIZE * k + BTLC_ARGUMENT_HEADER);
    }
    Block->FirstElement = v[0];
    Block->TileMode = (UCHAR)v[1];
    Block->ModeS0 = (UCHAR)v[2];
    Block->ModeS0ix = (UCHAR)v[3];
    Block->ModeS4 = (UCHAR)v[4];
    Block->ModeS5 = (UCHAR)v[5];
    Block->LedConfig = (UCHAR)v[6];
    // The larger package has two pulse values where the smaller one has a single duration, which
    // moves TileInAPM from v[8] to v[9].
    if (Count == BTLC_PACKAGE_REV1) {
        Block->Led.Pulse.PulseDuration = (UCHAR)v[7];
        Block->Led.Pulse.PulseInterval = (UCHAR)v[8];
        Block->TileInAPM = (UCHAR)v[9];
    } else {
        Block->Led.LedDuration = (USHORT)v[7];
        Block->TileInAPM = (UCHAR)v[8];
    }
    Block->Reserved = 0;
    // Set after the fields because it is what marks the policy as usable. Revision is not set
    // here; the parser has stored it by then.
    Block->Valid = 1;
}

//
// Argument i sits at 12 + 8 i. The walk is bounded by the output's own Length and by the
// allocation, whichever is smaller: an argument or a package that would reach past them ends
// it. The integer must come first, since it sets the package size that is taken.
//
BOOLEAN TileParseBtlcOutput(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Allocated)
{
    TILE_BTLC_BLOCK* block = &Context->TileBtlc;
    ULONG declared;
    ULONG limit;
    ULONG count;
    ULONG expected = 0;
    BOOLEAN taken = FALSE;

    // The 12 header bytes must be there before the length and the count in them can be read.
    if (Output == NULL || Allocated < BTLC_FIRST_ARGUMENT) {
        return FALSE;
    }
    declared = TileLe32(Output + 4);
    limit = (declared < Allocated) ? declared : Allocated;
    count = TileLe32(Output + 8);

    for (ULONG i = 0; i < count; i++) {
        ULONG at = BTLC_FIRST_ARGUMENT + BTLC_ARGUMENT_STRIDE * i;
        USHORT type;
        USHORT dataLength;
        const UCHAR* data;

        // The first test keeps the subtraction in the second from wrapping below zero. Together
        // they guarantee 8 bytes, so the header and 4 data bytes can be read. A count larger than
        // the output can hold ends the loop here.
        if (at > limit || limit - at < BTLC_ARGUMENT_STRIDE) {
            break;
        }
        type = (USHORT)(Output[at] | (Output[at + 1] << 8));
        dataLength = (USHORT)(Output[at + 2] | (Output[at + 3] << 8));
        data = Output + at + BTLC_ARGUMENT_HEADER;
        // Compared by subtraction so that no sum can overflow. For argument 1, at is 20 and its
        // data starts at 24, so a package of 80 bytes needs a limit of at least 104.
        if ((ULONG)dataLength > limit - (at + BTLC_ARGUMENT_HEADER)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                     "BTLC argument %u: %u data bytes past the output", (unsigned)i,
                     (unsigned)dataLength);
            break;
        }
        TraceHexDump(Context, "BTLC_ACPI", data, dataLength, FALSE);
        if (type == ACPI_METHOD_ARGUMENT_INTEGER) {
            // The four bytes are covered by the 8-byte test above, whatever dataLength says.
            // Revision is stored at once, even if no package is taken afterwards.
            block->Revision = TileLe32(data);
            expected = (block->Revision == 0) ? BTLC_PACKAGE_REV0 : BTLC_PACKAGE_REV1;
        } else if (type == ACPI_METHOD_ARGUMENT_PACKAGE) {
            // The size must match exactly: 80 bytes for revision 0, 88 for the others. A package
            // that comes before the integer finds expected at 0 and is skipped, which leaves the
            // block's other fields alone.
            if (expected == 0 || dataLength != expected * BTLC_ELEMENT_SIZE) {
                TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                         "BTLC package of %u bytes skipped (%u elements expected)",
                         (unsigned)dataLength, (unsigned)expected);
                continue;
            }
            // If more than one package fits, the last one wins.
            TileTakeBtlcPackage(block, data, expected);
            taken = TRUE;
        }
    }
    return taken;
}

_Use_decl_annotations_ NTSTATUS TileReadBtlcAcpi(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG outputLength = 0;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status =
        AcpiEvaluateMethod(Device, ACPI_METHOD_NAME('B', 'T', 'L', 'C'), &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "BTLC not evaluated %#x",
                 (unsigned)status);
        return status;
    }
    if (output == NULL || outputLength == 0) {
        FreeAcpiOutputBuffer(output);
        return status;
    }
    // The parser copies what it needs into the context, so the output can be freed afterwards on
    // both outcomes. An output without a usable package becomes a failure, which sends
    // PlatReadTileBtlc to the registry.
    if (TileParseBtlcOutput(ctx, (const UCHAR*)output, outputLength)) {
        TraceHexDump(ctx, "BTLC", (const UCHAR*)&ctx->TileBtlc.Revision, TILE_BTLC_SETTINGS_SIZE,
                     FALSE);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_UNSUCCESSFUL;
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "BTLC: no usable package %#x",
                 (unsigned)status);
    }
    FreeAcpiOutputBuffer(output);
    return status;
}

// The four required values come first, and a missing one ends the read with its status. Fields
// already stored by then stay changed, but Valid is not set. Values are DWORDs cut down to the
// width of their field, so 0x102 in a byte field becomes 2.
_Use_decl_annotations_ NTSTATUS TileReadBtlcRegistry(WDFDEVICE Device)
{
    static const PCWSTR required[] = {L"Revision", L"TileMode", L"ModeS0", L"ModeS0ix"};
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    TILE_BTLC_BLOCK* block;
    WDFKEY key = NULL;
    ULONG value = 0;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    block = &ctx->TileBtlc;
    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "device key not opened %#x",
                 (unsigned)status);
        return status;
    }

    for (ULONG i = 0; i < ARRAYSIZE(required); i++) {
        status = RegKeyQueryDword(key, required[i], &value);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "Tile policy: %ls missing %#x",
                     required[i], (unsigned)status);
            WdfRegistryClose(key);
            return status;
        }
        // The cases follow the order of the names in required, so a change in that list needs the
        // same change here; index 3 falls to the default.
        switch (i) {
        case 0:
            block->Revision = value;
            break;
        case 1:
            block->TileMode = (UCHAR)value;
            break;
        case 2:
            block->ModeS0 = (UCHAR)value;
            break;
        default:
            block->ModeS0ix = (UCHAR)value;
            break;
        }
    }

    // Optional values: a missing one leaves its field as it was.
    struct {
        PCWSTR Name;
        PUCHAR Field;
    } optional[] = {
        {L"TileInAPM", &block->TileInAPM},
        {L"ModeS4", &block->ModeS4},
        {L"ModeS5", &block->ModeS5},
        {L"LedConfig", &block->LedConfig},
        {L"PulseDuration", &block->Led.Pulse.PulseDuration},
        {L"PulseInterval", &block->Led.Pulse.PulseInterval},
    };
    // The two pulse entries must stay last in the table, because revision 0 drops them by count: 6
    // entries become 4. That revision reads LedDuration instead, further down.
    ULONG optionalCount = (block->Revision != 0) ? ARRAYSIZE(optional) : ARRAYSIZE(optional) - 2;
    for (ULONG i = 0; i < optionalCount; i++) {
        if (!NT_SUCCESS(RegKeyQueryDword(key, optional[i].Name, &value))) {
            TraceDev(ctx, TRACE_LEVEL_VERBOSE, TRACE_REGISTRY, "%ls not present", optional[i].Name);
            continue;
        }
        *optional[i].Field = (UCHAR)value;
    }
    if (block->Revision == 0) {
        if (NT_SUCCESS(RegKeyQueryDword(key, L"LedDuration", &value))) {
            block->Led.LedDuration = (USHORT)value;
        } else {
            TraceDev(ctx, TRACE_LEVEL_VERBOSE, TRACE_REGISTRY, "LedDuration not present");
        }
    }
    WdfRegistryClose(key);

    // Reached only with all four required values present; missing optional ones do not prevent it.
    block->Valid = 1;
    TraceHexDump(ctx, "BTLC", (const UCHAR*)&block->Revision, TILE_BTLC_SETTINGS_SIZE, FALSE);
    return STATUS_SUCCESS;
}

// Bit 1 in both S0 bytes, or in the S4 or S5 byte.
BOOLEAN TileLedModeBit(const tFILTER_EXTENSION* Context)
{
    const TILE_BTLC_BLOCK* b = &Context->TileBtlc;

    return (((b->ModeS0 & 2) != 0 && (b->ModeS0ix & 2) != 0) || (b->ModeS4 & 2) != 0 ||
            (b->ModeS5 & 2) != 0)
               ? TRUE
               : FALSE;
}

// Needs an enabled configuration as well as the policy. ModeS0 = 1 with ModeS0ix = 3 passes, as
// both have bit 0; ModeS0 = 2 does not.
BOOLEAN TileS0Condition(const tFILTER_EXTENSION* Context)
{
    const TILE_BTLC_BLOCK* b = &Context->TileBtlc;

    return (Context->TileConfig.Enabled == 1 && b->TileMode != 0 && (b->ModeS0 & 1) != 0 &&
            (b->ModeS0ix & 1) != 0)
               ? TRUE
               : FALSE;
}

// Context is written on every call, with NULL for a NULL Device, and may be dereferenced once this
// returns TRUE. The order of the tests matters: the feature is queried only for a device that has
// a context.
static BOOLEAN TilePolicyHeld(WDFDEVICE Device, tFILTER_EXTENSION** Context)
{
    *Context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    return (*Context != NULL && IsFeatureSupported(Device, FEATURE_TILE) &&
            (*Context)->TileBtlc.Valid == 1)
               ? TRUE
               : FALSE;
}

// The checks run in this order; a state whose own bit is clear falls through to S0.
BOOLEAN TileIsLedActive(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx;
    const TILE_BTLC_BLOCK* b;

    if (!TilePolicyHeld(Device, &ctx)) {
        return FALSE;
    }
    b = &ctx->TileBtlc;
    if (ctx->SystemPowerState == PowerActionHibernate && (b->ModeS4 & 2) != 0) {
        return TRUE;
    }
    if (ctx->SystemPowerState == PowerActionShutdownOff && (b->ModeS5 & 2) != 0) {
        return TRUE;
    }
    return ((b->ModeS0 & 2) != 0 && (b->ModeS0ix & 2) != 0) ? TRUE : FALSE;
}

// Tests bit 0 of LedConfig, independent of the mode bytes and the power state.
BOOLEAN TileIsLedConfigured(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx;

    if (!TilePolicyHeld(Device, &ctx)) {
        return FALSE;
    }
    return ((ctx->TileBtlc.LedConfig & 1) != 0) ? TRUE : FALSE;
}

// State goes to the method as a single byte. Only the status of the call is used: the output is
// released without being read, and a failure is traced and handed back to the caller.
_Use_decl_annotations_ NTSTATUS TileNotifyPlatformDsm(WDFDEVICE Device, UCHAR State)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG outputSize = 0;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = AcpiEvaluateDsm(Device, &DSM_TILE_GUID, 0, 1, &State, 1, &output, &outputSize);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "Tile _DSM(%u) %#x", (unsigned)State,
                 (unsigned)status);
    }
    FreeAcpiOutputBuffer(output);
    return status;
}

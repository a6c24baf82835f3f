// UEFI platform variables: one reader per variable. Each reads the whole variable, dumps it,
// checks its revision byte and its size, and only then stores what it carries. A variable is
// outside input: no count or offset it announces is used before its bytes were found present.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "Platform.h"
#include "PlatformSources.h"

// Turns firmware variables about radio power, Bluetooth audio and WWAN support into fields of the
// filter extension. Each reader passes a constant descriptor to UefiReadVariable, which fetches
// the bytes into a pool buffer and calls the descriptor's parser on them; the parser's status
// becomes the reader's result. The AOLD and NHLT readers go on to write the SCO support type to
// the registry. They also share AudioConfigSource and AudioOffloadEnabled, so the order in which
// these two run decides which values remain.
#define UEFI_EBRD_HEADER_SIZE 9 // revision, Enable, SetCount

// Data holds Length bytes and is freed soon after the parser returns, so a parser must copy what
// it wants to keep.
typedef NTSTATUS UEFI_PARSE(tFILTER_EXTENSION* Context, const UCHAR* Data, ULONG Length);

// Ties a variable's name and vendor GUID to the parser for its layout. Label goes only into the
// hex dump and the traces.
typedef struct _UEFI_VARIABLE_DESC {
    PCWSTR Name;
    LPCGUID Vendor;
    PCSTR Label;
    UEFI_PARSE* Parse;
} UEFI_VARIABLE_DESC;

// Assembles the value byte by byte because the fields start at odd offsets such as 1 and 5. The
// casts keep the top byte's shift unsigned. Bytes 78 56 34 12 give 0x12345678.
static ULONG UefiLe32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

// The common checks: not empty, a revision byte in [Lowest, Highest], at least MinimumSize bytes.
static NTSTATUS UefiCheck(const UCHAR* Data, ULONG Length, UCHAR Lowest, UCHAR Highest,
                          ULONG MinimumSize)
{
    // Must come first: the revision test below reads Data[0].
    if (Length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Tested before the size, so a short variable of an unknown revision reports
    // STATUS_INVALID_PARAMETER, not STATUS_BUFFER_TOO_SMALL.
    if (Data[0] < Lowest || Data[0] > Highest) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length < MinimumSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// A revision 0 variable that carries one 32-bit value after its revision byte.
static NTSTATUS UefiParseValueBlock(const UCHAR* Data, ULONG Length, LONG Domain,
                                    PLATFORM_VALUE_BLOCK* Block)
{
    // Five bytes are the revision and the 32-bit value; extra bytes are accepted and ignored. On
    // failure Block keeps its earlier contents.
    NTSTATUS status = UefiCheck(Data, Length, 0, 0, 5);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Block->Revision = 0;
    Block->Domain = Domain;
    Block->Value = (LONG)UefiLe32(&Data[1]);
    return STATUS_SUCCESS;
}

// Valid is raised only after the block is filled. A refused variable does not clear it, so an
// earlier success stays in force.
_Use_decl_annotations_ NTSTATUS UefiParseSads(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                              ULONG Length)
{
    NTSTATUS status =
        UefiParseValueBlock(Data, Length, PLATFORM_DOMAIN_UEFI_SADS, &Context->Sads.Block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Context->Sads.Valid = 1;
    return STATUS_SUCCESS;
}

// Sets no flag of its own: a refusal shows only in the status, and Dsbr stays as it was.
_Use_decl_annotations_ NTSTATUS UefiParseDsbr(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                              ULONG Length)
{
    return UefiParseValueBlock(Data, Length, PLATFORM_DOMAIN_BLUETOOTH, &Context->Dsbr);
}

_Use_decl_annotations_ NTSTATUS UefiParseWwanSkuSupport(tFILTER_EXTENSION* Context,
                                                        const UCHAR* Data, ULONG Length)
{
    // Accepts revision 1 alone and requires seven bytes, although only the byte after the revision
    // is stored.
    NTSTATUS status = UefiCheck(Data, Length, 1, 1, 7);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Context->WwanSkuSupport = Data[1];
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS UefiParseAold(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                              ULONG Length)
{
    return UefiParseValueBlock(Data, Length, PLATFORM_DOMAIN_BLUETOOTH, &Context->AoldTable);
}

// Returns the SCO support type that UefiReadAold writes, and sets the audio fields to match. It
// must run after the parse, since it reads AoldTable. On a failed status the table is zeroed, so
// no value from an earlier read survives.
_Use_decl_annotations_ ULONG UefiAoldAudioRules(tFILTER_EXTENSION* Context, NTSTATUS Status)
{
    if (!NT_SUCCESS(Status)) {
        Context->AudioOffloadEnabled = 0;
        RtlZeroMemory(&Context->AoldTable, sizeof(Context->AoldTable));
        return 0;
    }
    // Compares whole values, not bits: 1 and 3 enable offload and give type 2, while 0, 2 or 5
    // give type 0. AudioConfigSource changes only in the enabling case.
    if (Context->AoldTable.Value == 1 || Context->AoldTable.Value == 3) {
        Context->AudioOffloadEnabled = 1;
        Context->AudioConfigSource = 1;
        return 2;
    }
    Context->AudioOffloadEnabled = 0;
    return 0;
}

_Use_decl_annotations_ NTSTATUS UefiParsePpagSupport(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                                     ULONG Length)
{
    // Revisions 1 and 2 share one layout here, the mode in bytes 1 to 4; revision 0 is refused.
    NTSTATUS status = UefiCheck(Data, Length, 1, 2, 5);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Context->PpagMode = UefiLe32(&Data[1]);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS UefiParseBrds(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                              ULONG Length)
{
    // Indexed by revision. The payload starts at offset 5 in revision 0 and at 9 in the others,
    // which leaves at least 6, 7 and 10 bytes for it.
    static const ULONG minimumSize[3] = {11, 16, 19};
    NTSTATUS status;
    UCHAR revision;

    // The minimum of 0 leaves the size to the table below. The revision limit of 2 is what keeps
    // the table index within its three entries.
    status = UefiCheck(Data, Length, 0, 2, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    revision = Data[0];
    if (Length < minimumSize[revision]) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    // A zero enable is handed on to the store routines and still counts as success, unlike in
    // UefiParseEbrd.
    LONG enable = (LONG)UefiLe32(&Data[1]);
    switch (revision) {
    case 0:
        SarStoreBrdsRev0(Context, PLATFORM_DOMAIN_BLUETOOTH, enable, &Data[5]);
        break;
    case 1:
        SarStoreBrdsRev1(Context, PLATFORM_DOMAIN_BLUETOOTH, enable, (LONG)UefiLe32(&Data[5]),
                         &Data[9], TRUE);
        break;
    default:
        SarStoreBrdsRev2(Context, enable, (LONG)UefiLe32(&Data[5]), &Data[9]);
        break;
    }
    Context->BrdsValid = 1;
    return STATUS_SUCCESS;
}

// Rejects a variable shorter than its header plus the sets it announces.
_Use_decl_annotations_ NTSTATUS UefiParseEbrd(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                              ULONG Length)
{
    ULONG needed;
    LONG enable;
    ULONG setCount;

    // The nine header bytes must be present before enable and the set count can be read.
    NTSTATUS status = UefiCheck(Data, Length, 0, 1, UEFI_EBRD_HEADER_SIZE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    enable = (LONG)UefiLe32(&Data[1]);
    setCount = UefiLe32(&Data[5]);
    // A disabled or empty table still selects set 1, but it is reported as refused and EbrdValid
    // is left unchanged.
    if (enable == 0 || setCount == 0) {
        Context->PowerSensor.SelectedSetA = 1;
        return STATUS_INVALID_PARAMETER;
    }
    // Bounds both the local arrays and the size sum below. Without it a count of 0x80000000 would
    // wrap 2 * setCount to 0, and 33 bytes would pass as enough.
    if (setCount > 3) {
        return STATUS_INVALID_PARAMETER;
    }

    // Revision 0: seven limits per set. Revision 1: value v of set s, chain c at 6v + 2s + c,
    // so the last pair read is that of value 4 of the last set.
    needed = (Data[0] == 0) ? UEFI_EBRD_HEADER_SIZE + 7 * setCount
                            : UEFI_EBRD_HEADER_SIZE + 24 + 2 * setCount;
    // With two sets, revision 0 needs 9 + 14 = 23 bytes and revision 1 needs 9 + 24 + 4 = 37.
    if (Length < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    // The last check is behind, so a refused table never raises EbrdValid.
    Context->EbrdValid = 1;
    Context->PowerSensor.SelectedSetA = 1;
    if (Data[0] == 0) {
        // Zeroed first, so sets beyond setCount reach the store routine as zeros.
        UCHAR sets[3][7] = {};
        RtlCopyMemory(sets, &Data[UEFI_EBRD_HEADER_SIZE], 7 * setCount);
        SarStoreEbrdRev0(Context, enable, setCount, sets);
    } else {
        // Five values of six bytes each, two chains for each of three sets. The stride stays 6
        // even with fewer sets, and the columns of unannounced sets stay zero.
        UCHAR values[30] = {};
        for (ULONG s = 0; s < setCount; s++) {
            for (ULONG v = 0; v < 5; v++) {
                // Value 2 of set 1 gives 12 + 2 = 14, so its chains come from Data[23] and
                // Data[24]. The largest index, 28 + 1, just fits the array.
                ULONG at = 6 * v + 2 * s;
                values[at] = Data[UEFI_EBRD_HEADER_SIZE + at];
                values[at + 1] = Data[UEFI_EBRD_HEADER_SIZE + at + 1];
            }
        }
        SarStoreEbrdRev1(Context, enable, setCount, values);
    }
    Context->ConfigReport.ConfigSourceBits |= CONFIG_SOURCE_EBRD_UEFI;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS UefiParseNhltBtConfig(tFILTER_EXTENSION* Context, const UCHAR* Data,
                                                      ULONG Length)
{
    // Accepts any revision except 0, and needs just the one byte that follows it.
    NTSTATUS status = UefiCheck(Data, Length, 1, 0xFF, 2);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Context->NhltBtConfig = Data[1];
    Context->AudioConfigSource = 2;
    return STATUS_SUCCESS;
}

static const UEFI_VARIABLE_DESC UefiSadsVariable = {
    L"UefiOzkCommonSADS", &PLATFORM_COMMON_VARIABLE_GUID, "SADS", UefiParseSads};
static const UEFI_VARIABLE_DESC UefiDsbrVariable = {
    L"UefiOzkCommonDSBR", &PLATFORM_COMMON_VARIABLE_GUID, "DSBR", UefiParseDsbr};
static const UEFI_VARIABLE_DESC UefiWwanVariable = {
    L"ArvexUefiOzkWwanSkuSupport", &PLATFORM_COMMON_VARIABLE_GUID, "LTE", UefiParseWwanSkuSupport};
static const UEFI_VARIABLE_DESC UefiAoldVariable = {
    L"UefiOzkBtAOLD", &PLATFORM_BLUETOOTH_VARIABLE_GUID, "AOLD", UefiParseAold};
static const UEFI_VARIABLE_DESC UefiPpagVariable = {
    L"ArvexUefiOzkBtPpagSupport", &PLATFORM_BLUETOOTH_VARIABLE_GUID, "PPAG", UefiParsePpagSupport};
static const UEFI_VARIABLE_DESC UefiBrdsVariable = {
    L"UefiOzkBtBRDS", &PLATFORM_BLUETOOTH_VARIABLE_GUID, "BRDS", UefiParseBrds};
// Dumped and traced as "DSAR", so that is the label to look for in a log, not EBRD.
static const UEFI_VARIABLE_DESC UefiEbrdVariable = {
    L"UefiOzkBtEBRD", &PLATFORM_BLUETOOTH_VARIABLE_GUID, "DSAR", UefiParseEbrd};
static const UEFI_VARIABLE_DESC UefiNhltVariable = {L"NhltBtConfigurationVariable",
                                                    &PLATFORM_NHLT_VARIABLE_GUID, "AUDIO NHLT",
                                                    UefiParseNhltBtConfig};

// Reads, dumps and parses one variable; the buffer is freed on every path.
static NTSTATUS UefiReadVariable(WDFDEVICE Device, const UEFI_VARIABLE_DESC* Desc)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    UNICODE_STRING name;
    PVOID buffer = NULL;
    ULONG length = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlInitUnicodeString(&name, Desc->Name);
    status = ReadUefiVariable(Desc->Vendor, &name, &buffer, &length);
    // Returns without freeing, so it relies on a failed ReadUefiVariable leaving no buffer behind.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "%s variable not read %#x",
                    Desc->Label, (unsigned)status);
        return status;
    }
    // Dumped before parsing, so the bytes of a refused variable can be seen too.
    TraceHexDump(context, Desc->Label, (const UCHAR*)buffer, length, FALSE);
    status = Desc->Parse(context, (const UCHAR*)buffer, length);
    if (NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "%s variable of %u bytes taken",
                    Desc->Label, length);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "%s variable of %u bytes refused %#x",
                    Desc->Label, length, (unsigned)status);
    }
    // The tag must match the one the buffer was allocated with.
    ExFreePoolWithTag(buffer, PLATFORM_POOL_TAG);
    return status;
}

_Use_decl_annotations_ NTSTATUS UefiReadSads(WDFDEVICE Device)
{
    PAGED_CODE();
    return UefiReadVariable(Device, &UefiSadsVariable);
}

_Use_decl_annotations_ NTSTATUS UefiReadDsbr(WDFDEVICE Device)
{
    PAGED_CODE();
    return UefiReadVariable(Device, &UefiDsbrVariable);
}

_Use_decl_annotations_ NTSTATUS UefiReadWwanSkuSupport(WDFDEVICE Device)
{
    PAGED_CODE();
    return UefiReadVariable(Device, &UefiWwanVariable);
}

_Use_decl_annotations_ NTSTATUS UefiReadPpagSupport(WDFDEVICE Device)
{
    PAGED_CODE();
    return UefiReadVariable(Device, &UefiPpagVariable);
}

_Use_decl_annotations_ NTSTATUS UefiReadBrds(WDFDEVICE Device)
{
    PAGED_CODE();
    return UefiReadVariable(Device, &UefiBrdsVariable);
}

// STATUS_INVALID_PARAMETER has several causes here: no filter extension, an unknown revision, a
// zero enable or set count, or more than three sets.
_Use_decl_annotations_ NTSTATUS UefiReadEbrd(WDFDEVICE Device)
{
    PAGED_CODE();
    return UefiReadVariable(Device, &UefiEbrdVariable);
}

// The SCO support type is written whatever the variable gave; a failed write leaves audio
// offload off. The result is that of the variable, not of the write.
_Use_decl_annotations_ NTSTATUS UefiReadAold(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;
    NTSTATUS write;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = UefiReadVariable(Device, &UefiAoldVariable);
    write = RegWriteScoSupportType(Device, UefiAoldAudioRules(context, status));
    if (!NT_SUCCESS(write)) {
        // UefiAoldAudioRules may already have enabled offload, so it is taken back here.
        // AudioConfigSource keeps what the rules gave it.
        context->AudioOffloadEnabled = 0;
        TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "Sco Support Type not written %#x",
                 (unsigned)write);
    }
    return status;
}

// Writes "Sco Support Type" directly, so a zero here is not marked in the configuration report.
_Use_decl_annotations_ NTSTATUS UefiReadNhltBtConfig(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;
    NTSTATUS write;
    ULONG scoType;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = UefiReadVariable(Device, &UefiNhltVariable);
    // The status is tested as well because a failed read leaves NhltBtConfig from an earlier run.
    // A stored 1 gives type 2; a stored 0 or any failure gives 0.
    scoType = (NT_SUCCESS(status) && context->NhltBtConfig != 0) ? 2 : 0;
    write = RegAccessULong(Device, L"Sco Support Type", REG_ACCESS_WRITE, &scoType);
    if (!NT_SUCCESS(write)) {
        // This reader only ever clears AudioOffloadEnabled; a successful write leaves it as it
        // was.
        context->AudioOffloadEnabled = 0;
        TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "Sco Support Type not written %#x",
                 (unsigned)write);
    }
    return status;
}

// System event-log entries and the BtFdEvents ETW provider.
#include <ntddk.h>
#include <wdf.h>
#include <ntstrsafe.h>
#include <evntprov.h>

#include "AvqTrace.h"
#include "EventReport.h"

//
// WriteErrorLogEntry: one entry for the device's WDM device object. The dump is cut to fit the
// 240-byte entry, never the string. IRQL: <= DISPATCH_LEVEL (non-paged arguments at DISPATCH).
//
_Use_decl_annotations_ VOID WriteErrorLogEntry(WDFDEVICE Device, NTSTATUS ErrorCode,
                                               const VOID* DumpData, ULONG DumpLength,
                                               PCWSTR InsertionString)
{
    // The packet is laid out as header, dump, then string. The string is measured first and claims
    // its room in full, and the dump gets only what is left, so a long string shortens the dump.
    PDEVICE_OBJECT deviceObject;
    PIO_ERROR_LOG_PACKET entry;
    size_t stringBytes = 0;
    ULONG size = EVTLOG_HEADER_SIZE;
    ULONG dumpSize;
    NTSTATUS status;

    if (Device == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WriteErrorLogEntry: no device, code 0x%08X",
                    (unsigned)ErrorCode);
        return;
    }

    // The length call fails when no terminator is found within EVTLOG_STRING_MAX_BYTES, and then
    // no entry is written at all. On success stringBytes excludes the terminator, which is why one
    // WCHAR is added: "abc" gives 6 bytes and adds 8 to size.
    if (InsertionString != NULL) {
        status = RtlStringCbLengthW(InsertionString, EVTLOG_STRING_MAX_BYTES, &stringBytes);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE,
                        "WriteErrorLogEntry: string too long 0x%08X", (unsigned)status);
            return;
        }
        size += (ULONG)stringBytes + sizeof(WCHAR);
    }

    // Pointer and length must agree: both set, or both empty for an entry without a dump. A
    // mismatch drops the whole entry.
    if ((DumpLength != 0 && DumpData == NULL) || (DumpData != NULL && DumpLength == 0)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WriteErrorLogEntry: dump %p with length %lu",
                    DumpData, (unsigned long)DumpLength);
        return;
    }

    // The dump occupies whole ULONGs, so its length is rounded up: 5 bytes take 8, and 0 stays 0.
    dumpSize = (DumpLength + 3) & ~3u;
    // The subtraction is unsigned and needs size to be no larger than the maximum here, which
    // rests on the string limit above. The remaining room is rounded down so the dump stays a
    // multiple of 4: with 10 bytes left, 8 are used.
    if (dumpSize > EVTLOG_ENTRY_MAX_SIZE - size) {
        dumpSize = (EVTLOG_ENTRY_MAX_SIZE - size) & ~3u;
    }
    size += dumpSize;
    if (size < EVTLOG_ENTRY_MIN_SIZE) {
        size = EVTLOG_ENTRY_MIN_SIZE;
    }

    deviceObject = WdfDeviceWdmGetDeviceObject(Device);
    // The allocation takes its size as a UCHAR, so the total has to fit in one byte. The 240-byte
    // cap keeps the cast from losing bits; raising EVTLOG_ENTRY_MAX_SIZE above 255 would break
    // that.
    entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(deviceObject, (UCHAR)size);
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WriteErrorLogEntry: no entry of %lu bytes",
                    (unsigned long)size);
        return;
    }

    // Clearing the packet gives defined values to the header fields not set below, to the dump's
    // padding and to bytes added to reach the minimum size.
    RtlZeroMemory(entry, size);
    entry->ErrorCode = ErrorCode;
    entry->DumpDataSize = (USHORT)dumpSize;
    // Copies the smaller of the two lengths. A 5-byte dump with dumpSize 8 copies 5 and leaves
    // three zero bytes, without reading past the caller's data; a shortened dump copies only
    // dumpSize.
    if (DumpLength != 0) {
        RtlCopyMemory((PUCHAR)entry + EVTLOG_HEADER_SIZE, DumpData,
                      DumpLength < dumpSize ? DumpLength : dumpSize);
    }

    // The string starts after the padded dump, not after the caller's DumpLength, so the target
    // pointer and StringOffset must both use dumpSize.
    if (InsertionString != NULL) {
        PWCHAR target = (PWCHAR)((PUCHAR)entry + EVTLOG_HEADER_SIZE + dumpSize);
        entry->NumberOfStrings = 1;
        entry->StringOffset = (USHORT)(EVTLOG_HEADER_SIZE + dumpSize);
        status = RtlStringCbCopyW(target, stringBytes + sizeof(WCHAR), InsertionString);
        // If the copy fails the entry is still written, with its code and dump but no string.
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WriteErrorLogEntry: string copy 0x%08X",
                        (unsigned)status);
            entry->NumberOfStrings = 0;
        }
    }

    // This call hands the packet to the I/O manager, so it must not be touched or freed
    // afterwards. No path between the allocation and here returns early, which would leave the
    // packet unwritten.
    IoWriteErrorLogEntry(entry);
}

//
// The BtFdEvents provider.
//

// {A8D4E1F0-3B7C-4E92-8C15-5F2D9B0A6E73}
const GUID BtFdEventsProviderGuid = {
    0xa8d4e1f0, 0x3b7c, 0x4e92, {0x8c, 0x15, 0x5f, 0x2d, 0x9b, 0x0a, 0x6e, 0x73}};

#define BTFD_KEYWORD_DEFAULT 0x1ULL

// The positional values are id, version 1, then channel, level, opcode and task, all 0, then the
// keyword. Level 0 passes the level test whatever level a session asks for, so only the keyword
// separates these events.
#define BTFD_EVENT(name, id, keyword) const EVENT_DESCRIPTOR name = {id, 1, 0, 0, 0, 0, keyword}

BTFD_EVENT(TlvFwReadVersionEvent, 52021, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(UsbdXactErrorEvent, 52022, BTFD_KEYWORD_DEFAULT);
// Keyword 0 skips the keyword test, so this event and the next one pass for any session that
// enables the provider, whatever its masks.
BTFD_EVENT(NoSuchDeviceErrorEvent, 52023, 0);
BTFD_EVENT(IoTimeoutErrorEvent, 52024, 0);
BTFD_EVENT(TelemetryRecordEvent, 52025, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(PerformanceCounterRecordEvent, 52027, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(FatalExceptionEvent, 53021, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(SystemExceptionEvent, 53022, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(FwValidationFailedEvent, 54021, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(FwDownloadFailedEvent, 54022, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(FwResetFailedEvent, 54023, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(InvalidMetaDataEvent, 54024, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(FseqErrorInfoEvent, 54025, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(DriveStrengthConfigFailedEvent, 54027, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(ProductResetCapabilityCompletedEvent, 55021, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(ProductResetCapabilityPausedEvent, 55022, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(ProductResetCapabilityRestartedEvent, 55023, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(PerformanceCountersEvent, 55024, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(TopNonFatalCountersEvent, 55025, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(RadioStateEvent, 55026, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(SensorRegisteredEvent, 55027, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(SensorUnregisteredEvent, 55028, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(TxPowerConfiguredEvent, 55029, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(CfaConfiguredEvent, 55031, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(CfaStoppedEvent, 55032, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(CoreResetTriggeredEvent, 56021, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(ProductResetIndicationEvent, 56022, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(ProductResetRequestedEvent, 56023, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(SensorRegistrationFailedEvent, 56024, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(DeviceResetFailedEvent, 57025, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(ProductResetFailedEvent, 57026, BTFD_KEYWORD_DEFAULT);
BTFD_EVENT(FipsErrorInfoEvent, 57027, BTFD_KEYWORD_DEFAULT);

// One enable bit per distinct (level, keyword) pair of the table.
typedef struct _BTFD_ENABLE_PAIR {
    UCHAR Level;
    ULONGLONG Keyword;
} BTFD_ENABLE_PAIR;

// The row index is the bit number in EnableBits: row 0 is mask 0x1, row 1 is mask 0x2. A
// descriptor with a new level or keyword needs a row here, or BtFdEventEnabled reports it as
// disabled. EnableBits is a ULONG, so 32 rows are the limit.
static const BTFD_ENABLE_PAIR BtFdEnablePairs[] = {
    {0, BTFD_KEYWORD_DEFAULT},
    {0, 0},
};
#define BTFD_ENABLE_PAIR_COUNT (sizeof(BtFdEnablePairs) / sizeof(BtFdEnablePairs[0]))

// Registered guards the other two fields: the query functions and the writer check it before they
// use EnableBits or RegHandle. The enable callback writes EnableBits with no lock while other
// threads may read it.
typedef struct _BTFD_PROVIDER_STATE {
    REGHANDLE RegHandle;
    BOOLEAN Registered;
    volatile ULONG EnableBits;
} BTFD_PROVIDER_STATE;

static BTFD_PROVIDER_STATE BtFdProvider;

// Provider traits put in front of every event: total size, then the provider name.
#pragma pack(push, 1)
static const struct {
    // Size counts itself: 2 bytes plus 11 for the ten characters of the name and its terminator,
    // 13 in all. Without the packing, sizeof would be rounded up to 14 and disagree with this
    // field. A changed name needs both 11s changed.
    USHORT Size;
    CHAR Name[11];
} BtFdProviderTraits = {sizeof(USHORT) + 11, "BtFdEvents"};
#pragma pack(pop)

#define EVENT_DATA_TYPE_PROVIDER_TRAITS 2

// Standard ETW level/keyword match.
static BOOLEAN BtFdLevelKeywordEnabled(UCHAR EnableLevel, ULONGLONG MatchAny, ULONGLONG MatchAll,
                                       UCHAR Level, ULONGLONG Keyword)
{
    // An enable level of 0 means no level limit. A nonzero keyword must share a bit with MatchAny
    // and contain every bit of MatchAll; with MatchAny 0x1 and MatchAll 0, keyword 0x1 passes,
    // while with MatchAny 0x2 it does not.
    if (Level <= EnableLevel || EnableLevel == 0) {
        if (Keyword == 0 || ((Keyword & MatchAny) != 0 && (Keyword & MatchAll) == MatchAll)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Turns the session settings into one bit per table row, so that the later check for an event is a
// table lookup and a mask. MatchAny 0x1 with MatchAll 0 gives bits 0x3; MatchAny 0x2 gives 0x2, as
// only the keyword 0 row passes.
static VOID NTAPI BtFdEventsEnableCallback(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level,
                                           ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                                           PEVENT_FILTER_DESCRIPTOR FilterData,
                                           PVOID CallbackContext)
{
    ULONG bits = 0;

    UNREFERENCED_PARAMETER(SourceId);
    UNREFERENCED_PARAMETER(FilterData);
    UNREFERENCED_PARAMETER(CallbackContext);

    if (IsEnabled == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
        for (ULONG i = 0; i < BTFD_ENABLE_PAIR_COUNT; i++) {
            if (BtFdLevelKeywordEnabled(Level, MatchAnyKeyword, MatchAllKeyword,
                                        BtFdEnablePairs[i].Level, BtFdEnablePairs[i].Keyword)) {
                bits |= 1u << i;
            }
        }
        // The bits are built in a local and stored once, so a reader sees the old set or the new
        // one, not a partial one. Control codes other than enable and disable leave the set
        // unchanged.
        BtFdProvider.EnableBits = bits;
    } else if (IsEnabled == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        BtFdProvider.EnableBits = 0;
    }
}

// Must not be called again while registered, because clearing the state would lose the live
// handle. After a failure Registered stays FALSE, so writes return STATUS_INVALID_HANDLE and
// unregistering does nothing.
_Use_decl_annotations_ NTSTATUS EventRegisterBtFdEvents(VOID)
{
    PAGED_CODE();
    NTSTATUS status;

    // A fresh load starts from a clean state, as a freshly loaded image would.
    RtlZeroMemory(&BtFdProvider, sizeof(BtFdProvider));
    // ETW may run the enable callback before this call returns. The state is therefore cleared
    // before it, and EnableBits is left alone after it; clearing later would lose a session that
    // was already active.
    status = EtwRegister(&BtFdEventsProviderGuid, BtFdEventsEnableCallback, NULL,
                         &BtFdProvider.RegHandle);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "EtwRegister BtFdEvents failed 0x%08X",
                    (unsigned)status);
        BtFdProvider.RegHandle = 0;
        return status;
    }
    BtFdProvider.Registered = TRUE;
    return STATUS_SUCCESS;
}

// Does nothing if registration failed or was already undone, so a second call is harmless. It
// takes no lock against the writers, so callers must have finished writing events before it runs.
_Use_decl_annotations_ VOID EventUnregisterBtFdEvents(VOID)
{
    PAGED_CODE();
    if (!BtFdProvider.Registered) {
        return;
    }
    EtwUnregister(BtFdProvider.RegHandle);
    BtFdProvider.RegHandle = 0;
    BtFdProvider.Registered = FALSE;
    BtFdProvider.EnableBits = 0;
}

// TRUE while any session has the provider enabled.
_Use_decl_annotations_ BOOLEAN BtFdEventsIsEnabled(VOID)
{
    // The {0, 0} row passes for any level and masks, so each enable sets at least bit 1. That is
    // what makes a nonzero EnableBits equal to "enabled"; without that row a session with other
    // keywords would look like none.
    return (BtFdProvider.Registered && BtFdProvider.EnableBits != 0) ? TRUE : FALSE;
}

// Matches the descriptor to a row by level and keyword, not by id, so events sharing a pair share
// one answer. NoSuchDeviceErrorEvent has level 0 and keyword 0, finds row 1 and tests mask 0x2.
_Use_decl_annotations_ BOOLEAN BtFdEventEnabled(PCEVENT_DESCRIPTOR Descriptor)
{
    if (Descriptor == NULL || !BtFdProvider.Registered) {
        return FALSE;
    }
    for (ULONG i = 0; i < BTFD_ENABLE_PAIR_COUNT; i++) {
        if (BtFdEnablePairs[i].Level == Descriptor->Level &&
            BtFdEnablePairs[i].Keyword == Descriptor->Keyword) {
            return (BtFdProvider.EnableBits & (1u << i)) != 0 ? TRUE : FALSE;
        }
    }
    return FALSE;
}

//
// Field builders and the one writer every template goes through.
//
#define BTFD_MAX_FIELDS 12

// Holds pointers to the field data, not copies, so whatever is added must stay valid until the
// event is written. Slot 0 is taken by the traits, leaving 11 for the payload; the largest
// templates below use 9.
typedef struct _BTFD_FIELDS {
    EVENT_DATA_DESCRIPTOR Data[BTFD_MAX_FIELDS];
    ULONG Count;
} BTFD_FIELDS;

static VOID FieldsInit(BTFD_FIELDS* Fields)
{
    RtlZeroMemory(Fields, sizeof(*Fields));
    EventDataDescCreate(&Fields->Data[0], &BtFdProviderTraits, sizeof(BtFdProviderTraits));
    // Has to follow EventDataDescCreate, which sets Reserved to 0. The mark tells ETW that this
    // block is provider traits and not the first payload field.
    Fields->Data[0].Reserved = EVENT_DATA_TYPE_PROVIDER_TRAITS;
    Fields->Count = 1;
}

// A field beyond the twelfth slot is dropped without an error, and the event would go out short.
// Raise BTFD_MAX_FIELDS before adding a template with more than 11 payload fields.
static VOID FieldAdd(BTFD_FIELDS* Fields, const VOID* Ptr, ULONG Size)
{
    if (Fields->Count < BTFD_MAX_FIELDS) {
        EventDataDescCreate(&Fields->Data[Fields->Count], Ptr, Size);
        Fields->Count++;
    }
}

// The terminator is part of the field, since no length is sent with the text: "abc" takes 4 bytes.
// A NULL pointer becomes the text "NULL", so the field is still present and those after it keep
// their place.
static VOID FieldAddText(BTFD_FIELDS* Fields, PCSTR Text)
{
    if (Text == NULL) {
        Text = "NULL";
    }
    FieldAdd(Fields, Text, (ULONG)strlen(Text) + 1);
}

// Does not look at EnableBits; a caller that wants to avoid building fields for nobody asks
// BtFdEventEnabled first. The fields point into the calling template's stack frame, so the write
// must happen before that template returns.
static NTSTATUS McGenEventWrite(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                BTFD_FIELDS* Fields)
{
    if (!BtFdProvider.Registered) {
        return STATUS_INVALID_HANDLE;
    }
    return EtwWriteTransfer(BtFdProvider.RegHandle, Descriptor, Activity, NULL, Fields->Count,
                            Fields->Data);
}

// The suffix of each template spells its payload in order: S is text, D a ULONG, Q a 64-bit value,
// H a USHORT, B a length followed by bytes, and a digit repeats the letter before it. The payload
// carries no type marks, so the order and sizes must match what the event's decoder expects.
_Use_decl_annotations_ NTSTATUS EtwWriteEventS(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                               PCSTR Text)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    return McGenEventWrite(Descriptor, Activity, &f);
}

_Use_decl_annotations_ NTSTATUS EtwWriteEventSD(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                PCSTR Text, ULONG Value)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    // Taking the address of a by-value parameter works because it lives until this function
    // returns, after the write.
    FieldAdd(&f, &Value, sizeof(Value));
    return McGenEventWrite(Descriptor, Activity, &f);
}

_Use_decl_annotations_ NTSTATUS EtwWriteEventSB(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                PCSTR Text, ULONG Length, const VOID* Data)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    FieldAdd(&f, &Length, sizeof(Length));
    // The length goes ahead of the bytes so a decoder knows how many follow. A NULL Data adds an
    // empty field, so no pointer is read.
    FieldAdd(&f, Data, Data != NULL ? Length : 0);
    return McGenEventWrite(Descriptor, Activity, &f);
}

_Use_decl_annotations_ NTSTATUS EtwWriteEventSD4(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                 PCSTR Text, ULONG V1, ULONG V2, ULONG V3, ULONG V4)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    FieldAdd(&f, &V1, sizeof(ULONG));
    FieldAdd(&f, &V2, sizeof(ULONG));
    FieldAdd(&f, &V3, sizeof(ULONG));
    FieldAdd(&f, &V4, sizeof(ULONG));
    return McGenEventWrite(Descriptor, Activity, &f);
}

_Use_decl_annotations_ NTSTATUS EtwWriteEventSD6(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                 PCSTR Text, ULONG V1, ULONG V2, ULONG V3, ULONG V4,
                                                 ULONG V5, ULONG V6)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    FieldAdd(&f, &V1, sizeof(ULONG));
    FieldAdd(&f, &V2, sizeof(ULONG));
    FieldAdd(&f, &V3, sizeof(ULONG));
    FieldAdd(&f, &V4, sizeof(ULONG));
    FieldAdd(&f, &V5, sizeof(ULONG));
    FieldAdd(&f, &V6, sizeof(ULONG));
    return McGenEventWrite(Descriptor, Activity, &f);
}

// Nine payload fields plus the traits fill 10 of the 12 slots.
_Use_decl_annotations_ NTSTATUS EtwWriteEventSD2SDSD3(PCEVENT_DESCRIPTOR Descriptor,
                                                      LPCGUID Activity, PCSTR Text, ULONG V1,
                                                      ULONG V2, PCSTR Text2, ULONG V3, PCSTR Text3,
                                                      ULONG V4, ULONG V5, ULONG V6)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    FieldAdd(&f, &V1, sizeof(ULONG));
    FieldAdd(&f, &V2, sizeof(ULONG));
    FieldAddText(&f, Text2);
    FieldAdd(&f, &V3, sizeof(ULONG));
    FieldAddText(&f, Text3);
    FieldAdd(&f, &V4, sizeof(ULONG));
    FieldAdd(&f, &V5, sizeof(ULONG));
    FieldAdd(&f, &V6, sizeof(ULONG));
    return McGenEventWrite(Descriptor, Activity, &f);
}

// Same order as EtwWriteEventSD2SDSD3, but the first number takes 8 bytes instead of 4, so the two
// payloads can't be decoded interchangeably.
_Use_decl_annotations_ NTSTATUS EtwWriteEventSQDSDSD3(PCEVENT_DESCRIPTOR Descriptor,
                                                      LPCGUID Activity, PCSTR Text, ULONG64 Q1,
                                                      ULONG V2, PCSTR Text2, ULONG V3, PCSTR Text3,
                                                      ULONG V4, ULONG V5, ULONG V6)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAddText(&f, Text);
    FieldAdd(&f, &Q1, sizeof(ULONG64));
    FieldAdd(&f, &V2, sizeof(ULONG));
    FieldAddText(&f, Text2);
    FieldAdd(&f, &V3, sizeof(ULONG));
    FieldAddText(&f, Text3);
    FieldAdd(&f, &V4, sizeof(ULONG));
    FieldAdd(&f, &V5, sizeof(ULONG));
    FieldAdd(&f, &V6, sizeof(ULONG));
    return McGenEventWrite(Descriptor, Activity, &f);
}

// Fields are packed without padding: H1 is at payload offset 0, the three ULONGs at 2, 6 and 10,
// and the text at 14. A decoder can't assume the ULONGs are aligned.
_Use_decl_annotations_ NTSTATUS EtwWriteEventHD3SD(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                   USHORT H1, ULONG V2, ULONG V3, ULONG V4,
                                                   PCSTR Text, ULONG V5)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAdd(&f, &H1, sizeof(USHORT));
    FieldAdd(&f, &V2, sizeof(ULONG));
    FieldAdd(&f, &V3, sizeof(ULONG));
    FieldAdd(&f, &V4, sizeof(ULONG));
    FieldAddText(&f, Text);
    FieldAdd(&f, &V5, sizeof(ULONG));
    return McGenEventWrite(Descriptor, Activity, &f);
}

// The three numbers take the first 12 bytes, so the text starts at a fixed offset; the length and
// data come after it, at a position that depends on the text.
_Use_decl_annotations_ NTSTATUS EtwWriteEventD3SB(PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                  ULONG V1, ULONG V2, ULONG V3, PCSTR Text,
                                                  ULONG Length, const VOID* Data)
{
    BTFD_FIELDS f;
    FieldsInit(&f);
    FieldAdd(&f, &V1, sizeof(ULONG));
    FieldAdd(&f, &V2, sizeof(ULONG));
    FieldAdd(&f, &V3, sizeof(ULONG));
    FieldAddText(&f, Text);
    FieldAdd(&f, &Length, sizeof(Length));
    FieldAdd(&f, Data, Data != NULL ? Length : 0);
    return McGenEventWrite(Descriptor, Activity, &f);
}

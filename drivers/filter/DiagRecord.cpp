// Diagnostic record of the link (last command, last event, their times, power states) and the
// labelled hex dumps written to the recorder logs.
#include <ntddk.h>
#include <ntstrsafe.h>

#include "AvqTrace.h"
#include "DiagRecord.h"
#include "FilterExtension.h"

#define HEX_DUMP_MAX_BYTES 1025
#define HEX_DUMP_TEXT_CHARS 1026
#define HEX_DUMP_LINE_BYTES 50

//
// The system time of the last command or event (HCI_DIAG_STAMP_*), converted when the record is
// read. IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID HciDiagStamp(tFILTER_EXTENSION* Context, UCHAR Which)
{
    LARGE_INTEGER now;

    KeQuerySystemTime(&now);
    if (Which == HCI_DIAG_STAMP_CMD) {
        Context->HciDiagCmdStamp.QuadPart = now.QuadPart;
    } else {
        Context->HciDiagEvtStamp.QuadPart = now.QuadPart;
    }
    Context->HciDiagStampsPending |= Which;
}

// A stamp as local time fields into its slot of the record; the slot keeps its value when the
// time fails the range check, as a failed local-time read always left it.
static VOID SettleOne(LONGLONG Stamp, PTIME_FIELDS Slot)
{
    LARGE_INTEGER system;
    LARGE_INTEGER local;
    TIME_FIELDS fields;

    system.QuadPart = Stamp;
    ExSystemTimeToLocalTime(&system, &local);
    RtlTimeToTimeFields(&local, &fields);
    if (fields.Month < 1 || fields.Month > 12 || fields.Day < 1 || fields.Day > 31 ||
        fields.Hour > 23 || fields.Minute >= 60 || fields.Second >= 60) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "no local time");
        return;
    }
    RtlCopyMemory(Slot, &fields, sizeof(fields));
}

//
// Converts the pending stamps into the record. IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID HciDiagSettle(tFILTER_EXTENSION* Context)
{
    UCHAR pending;

    if (Context == NULL) {
        return;
    }
    pending = Context->HciDiagStampsPending;
    Context->HciDiagStampsPending = 0;
    if (pending & HCI_DIAG_STAMP_CMD) {
        SettleOne(Context->HciDiagCmdStamp.QuadPart, &Context->HciDiag.CmdTime);
    }
    if (pending & HCI_DIAG_STAMP_EVT) {
        SettleOne(Context->HciDiagEvtStamp.QuadPart, &Context->HciDiag.EvtTime);
    }
}

_Use_decl_annotations_ VOID HciDiagDropStamps(tFILTER_EXTENSION* Context, BOOLEAN Command,
                                              BOOLEAN Event)
{
    if (Command) {
        Context->HciDiagStampsPending &= (UCHAR)~HCI_DIAG_STAMP_CMD;
    }
    if (Event) {
        Context->HciDiagStampsPending &= (UCHAR)~HCI_DIAG_STAMP_EVT;
    }
}

//
// Copies the live sources and the power states into the record just before a failure is
// reported. Any IRQL.
//
_Use_decl_annotations_ BOOLEAN SnapshotHciDiag(tFILTER_EXTENSION* Context, PHCI_DIAG_RECORD Record)
{
    if (Context == NULL || Record == NULL) {
        return FALSE;
    }
    HciDiagSettle(Context);
    Record->LastOpcode = Context->LastCommandOpcode;
    Record->LastEvent = Context->LastEventHeader;
    Record->DevicePowerState = (ULONG)Context->DevicePowerState;
    Record->TargetPowerState = Context->TargetPowerState;
    Record->SystemPowerAction = Context->SystemPowerState;
    return TRUE;
}

static VOID FormatOneTime(PCHAR Text, PCSTR Label, const TIME_FIELDS* Time)
{
    NTSTATUS status =
        RtlStringCbPrintfA(Text, HCI_DIAG_TIME_TEXT_SIZE, "%s:%d:%d:%d:%d", Label, (int)Time->Hour,
                           (int)Time->Minute, (int)Time->Second, (int)Time->Milliseconds);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "FormatHciDiagTimes: %s failed 0x%08X",
                    Label, (unsigned)status);
    }
}

//
// "CmdTime:h:m:s:ms" and "EvtTime:h:m:s:ms" into 32-byte buffers, each only when given.
//
_Use_decl_annotations_ VOID FormatHciDiagTimes(tFILTER_EXTENSION* Context, PCHAR CmdText,
                                               PCHAR EvtText)
{
    if (Context == NULL) {
        return;
    }
    HciDiagSettle(Context);
    if (CmdText != NULL) {
        FormatOneTime(CmdText, "CmdTime", &Context->HciDiag.CmdTime);
    }
    if (EvtText != NULL) {
        FormatOneTime(EvtText, "EvtTime", &Context->HciDiag.EvtTime);
    }
}

_Use_decl_annotations_ VOID HciDiagBuildDump(const HCI_DIAG_RECORD* Record,
                                             UCHAR Dump[HCI_DIAG_DUMP_SIZE])
{
    RtlZeroMemory(Dump, HCI_DIAG_DUMP_SIZE);
    if (Record != NULL) {
        RtlCopyMemory(Dump, Record, sizeof(HCI_DIAG_RECORD));
    }
}

static const CHAR HexDigits[] = "0123456789ABCDEF";

// Appends "XX " per byte while room is left, from a digit table (a printf per byte is most of a
// verbose trace's cost). When the text runs out it ends as a truncating print would: as much of
// the next "XX " as fits, then the terminator. Text must be zeroed or terminated by the caller.
static VOID FormatHexBytes(PCHAR Text, size_t TextChars, const UCHAR* Data, ULONG Length)
{
    size_t at = 0;

    if (TextChars == 0) {
        return;
    }
    for (ULONG i = 0; i < Length; i++) {
        CHAR entry[3] = {HexDigits[Data[i] >> 4], HexDigits[Data[i] & 0x0F], ' '};
        size_t room = TextChars - 1 - at;
        if (room < sizeof(entry)) {
            RtlCopyMemory(Text + at, entry, room);
            at += room;
            break; // buffer full: the rest is dropped
        }
        RtlCopyMemory(Text + at, entry, sizeof(entry));
        at += sizeof(entry);
    }
    Text[at] = '\0';
}

//
// Labelled hex dump of a packet, to the default recorder (one message, as much as fits) or to
// the device's recorder log in lines of 50 bytes. Needs about 1 KB of stack.
// IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID TraceHexDump(tFILTER_EXTENSION* Context, PCSTR Label, const UCHAR* Data,
                                         ULONG Length, BOOLEAN ToDeviceLog)
{
    CHAR text[HEX_DUMP_TEXT_CHARS];
    ULONG offset = 0;

    if (Label == NULL) {
        Label = "";
    }
    if (Data == NULL) {
        Length = 0;
    }
    if (Length > HEX_DUMP_MAX_BYTES) {
        Length = HEX_DUMP_MAX_BYTES;
    }

    if (!ToDeviceLog) {
        RtlZeroMemory(text, sizeof(text));
        FormatHexBytes(text, HEX_DUMP_TEXT_CHARS, Data, Length);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%s %s", Label, text);
        return;
    }

    if (Context == NULL || Context->IfrLog == NULL) {
        return;
    }

    do {
        ULONG line = Length - offset;
        if (line > HEX_DUMP_LINE_BYTES) {
            line = HEX_DUMP_LINE_BYTES;
        }
        RtlZeroMemory(text, sizeof(text));
        FormatHexBytes(text, HEX_DUMP_TEXT_CHARS, Data + offset, line);
        WppTraceMessage(Context->IfrLog, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, __func__, "%s %s",
                        Label, text);
        offset += line;
    } while (offset < Length);
}

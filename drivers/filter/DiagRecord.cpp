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
// Copies the live sources and the power states into the record just before a failure is
// reported. Any IRQL.
//
BOOLEAN SnapshotHciDiag(tFILTER_EXTENSION* Context, PHCI_DIAG_RECORD Record)
{
    if (Context == NULL || Record == NULL) {
        return FALSE;
    }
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
VOID FormatHciDiagTimes(tFILTER_EXTENSION* Context, PCHAR CmdText, PCHAR EvtText)
{
    if (Context == NULL) {
        return;
    }
    if (CmdText != NULL) {
        FormatOneTime(CmdText, "CmdTime", &Context->HciDiag.CmdTime);
    }
    if (EvtText != NULL) {
        FormatOneTime(EvtText, "EvtTime", &Context->HciDiag.EvtTime);
    }
}

VOID HciDiagBuildDump(const HCI_DIAG_RECORD* Record, UCHAR Dump[HCI_DIAG_DUMP_SIZE])
{
    RtlZeroMemory(Dump, HCI_DIAG_DUMP_SIZE);
    if (Record != NULL) {
        RtlCopyMemory(Dump, Record, sizeof(HCI_DIAG_RECORD));
    }
}

// Appends "%.2X " per byte while room is left; returns the number of bytes formatted whole.
static VOID FormatHexBytes(PCHAR Text, size_t TextChars, const UCHAR* Data, ULONG Length)
{
    PCHAR end = Text;
    size_t remaining = TextChars;

    for (ULONG i = 0; i < Length; i++) {
        NTSTATUS status =
            RtlStringCchPrintfExA(end, remaining, &end, &remaining, 0, "%.2X ", Data[i]);
        if (!NT_SUCCESS(status)) {
            break; // buffer full: the rest is dropped
        }
    }
}

//
// Labelled hex dump of a packet, to the default recorder (one message, as much as fits) or to
// the device's recorder log in lines of 50 bytes. Needs about 1 KB of stack.
// IRQL: <= DISPATCH_LEVEL.
//
VOID TraceHexDump(tFILTER_EXTENSION* Context, PCSTR Label, const UCHAR* Data, ULONG Length,
                  BOOLEAN ToDeviceLog)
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

// Controller telemetry records.
#include <ntddk.h>
#include <ntstrsafe.h>

#include "DiagDecoders.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "TrafficInspection.h"
#include "VendorEvents.h"

// Recognises vendor telemetry records in a raw payload and turns each typed one into counters, ETW
// events, traces and event-log entries. ReportWevRecord is the dispatcher: it renders the payload
// for the event log, looks the type up in WevReports, and hands types 6 and 9, which have no row
// there, to their own reporters. The running totals live in the extension's TelemetryCounters and
// are incremented here without a lock. IsWevRecord and IsValidWevTlvChain are separate checks that
// the dispatcher does not repeat.
#define WEV_MIN_CHAIN_BYTES 5
#define WEV_CHAIN_OFFSET 3
#define WEV_TYPE_OFFSET 5
#define WEV_MIN_TYPED_BYTES 6
#define WEV_NON_FATAL_MIN_BYTES 23
#define WEV_FSEQ_MIN_BYTES 82
#define WEV_FSEQ_RECORD_OFFSET 9
#define HEX_LINE_CHARS 2048

// Assembles a little-endian value byte by byte, so Bytes needs no alignment: 04 10 00 00 gives
// 0x00001004. The caller must have checked that four bytes are present.
static ULONG TelemetryReadU32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

_Use_decl_annotations_ int IsWevRecord(PUCHAR Payload, UCHAR Length)
{
    if (Payload == NULL || Length < 3) {
        return 0;
    }
    return (Payload[0] == 0x87 && Payload[1] == 0x80 && (Payload[2] == 0x03 || Payload[2] == 0x04))
               ? 1
               : 0;
}

// Accepts a payload only if its elements, each a tag byte, a length byte and that many value
// bytes, fill it exactly from offset 3. With Length 10 there are 7 bytes to cover: value lengths 1
// and 2 take 3 + 4 and pass, while 1 and 3 would need 3 + 5 and fail. The five-byte minimum is the
// prefix plus one element header.
_Use_decl_annotations_ int IsValidWevTlvChain(PUCHAR Payload, UCHAR Length)
{
    LONG remaining;
    const UCHAR* position;

    if (Payload == NULL || Length < WEV_MIN_CHAIN_BYTES) {
        return 0;
    }
    position = Payload + WEV_CHAIN_OFFSET;
    remaining = (LONG)Length - WEV_CHAIN_OFFSET;
    while (remaining > 0) {
        LONG element;
        // A lone trailing byte cannot hold a header, and reading position[1] would go past the
        // payload.
        if (remaining < 2) {
            return 0;
        }
        // Computed as LONG so that a value length of 255 gives 257 rather than wrapping. The
        // result is at least 2, so even an empty element moves the loop forward.
        element = (LONG)position[1] + 2;
        if (element > remaining) {
            return 0;
        }
        position += element;
        remaining -= element;
    }
    return (remaining == 0) ? 1 : 0;
}

// Returns 1 once the flags have been counted, or 0 with the counters untouched if the record is
// too short or bytes 11 and 12 do not match. The 23-byte minimum covers the last read, bytes 19 to
// 22.
_Use_decl_annotations_ int ParseNonFatalCounters(tFILTER_EXTENSION* Ctx, PUCHAR Payload,
                                                 UCHAR Length)
{
    ULONG flags;
    ULONG second;
    ULONG* counters;

    if (Ctx == NULL || Payload == NULL || Length < WEV_NON_FATAL_MIN_BYTES) {
        return 0;
    }
    if (Payload[11] != 3 || Payload[12] != 0x0F) {
        return 0;
    }
    flags = TelemetryReadU32(Payload + 15);
    second = TelemetryReadU32(Payload + 19);
    TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "non-fatal flags 0x%08X, 0x%08X",
             (unsigned)flags, (unsigned)second);

    // The bits are tested independently, so one record can raise several counters: flags 0x1004
    // raises the 04 and 1000 slots. The second word is only traced.
    counters = Ctx->TelemetryCounters;
    if ((flags & 0x04) != 0) {
        counters[TELEMETRY_NON_FATAL_04]++;
    }
    if ((flags & 0x10) != 0) {
        counters[TELEMETRY_NON_FATAL_10]++;
    }
    if ((flags & 0x40) != 0) {
        counters[TELEMETRY_NON_FATAL_40]++;
    }
    if ((flags & 0x1000) != 0) {
        counters[TELEMETRY_NON_FATAL_1000]++;
    }
    if ((flags & 0x4000) != 0) {
        counters[TELEMETRY_NON_FATAL_4000]++;
    }
    if ((flags & 0x10000) != 0) {
        counters[TELEMETRY_NON_FATAL_10000]++;
    }
    return 1;
}

// Traces nothing for fewer than two bytes. The text buffer takes 2 KB of kernel stack.
_Use_decl_annotations_ VOID TraceHexLine(PUCHAR Buffer, USHORT Length)
{
    CHAR text[HEX_LINE_CHARS];
    PSTR end = text;
    size_t left = sizeof(text);
    USHORT i;

    if (Buffer == NULL || Length < 2) {
        return;
    }
    text[0] = '\0';
    for (i = 0; i < Length; i++) {
        // Each call advances end and shrinks left, so the next byte is appended. A line of n bytes
        // needs 3n characters with its terminator, so 682 fit; the next one fails, and the loop
        // stops with the shortened, still terminated text.
        if (!NT_SUCCESS(RtlStringCbPrintfExA(end, left, &end, &left, 0, (i == 0) ? "%02x" : " %02x",
                                             Buffer[i]))) {
            break;
        }
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_PACKET, "%s", text);
}

// One row of the record table: what a record type is reported as.
typedef struct _WEV_REPORT {
    UCHAR Type;
    UCHAR Counter; // TelemetryCounters slot, or 0xFF for none
    // Must be set in every row, because a matching row passes it on without a null test.
    PCEVENT_DESCRIPTOR Etw;
    PCSTR EtwText;
    NTSTATUS LogCode; // 0: no event-log entry
    PCWSTR LogString;
} WEV_REPORT;

// Types must stay unique, since the search stops at the first match. Types 3 and 4 share an ETW
// descriptor and a log code and are told apart by their texts and counters.
static const WEV_REPORT WevReports[] = {
    {0, 0xFF, &SystemExceptionEvent, "1820 - System Exception event", EVTLOG_SYSTEM_EXCEPTION,
     L"EXP"},
    {1, 0xFF, &FatalExceptionEvent, "1819 - Fatal Exception event", EVTLOG_FATAL_EXCEPTION, L"EXP"},
    {2, 0xFF, &TelemetryRecordEvent, "Debug Exception event", 0, NULL},
    {3, TELEMETRY_CONNECTION_EVENTS, &TelemetryRecordEvent, "1821 - Connection Telemetry event",
     EVTLOG_CONNECTION_TELEMETRY, L"CON"},
    {4, TELEMETRY_DISCONNECTION_EVENTS, &TelemetryRecordEvent,
     "1821 - Disconnection Telemetry event", EVTLOG_CONNECTION_TELEMETRY, L"DIS"},
    {5, TELEMETRY_PERFORMANCE_EVENTS, &PerformanceCounterRecordEvent,
     "1822 - Arvex performance counter Event", EVTLOG_PERFORMANCE_TELEMETRY, L"PER"},
};

static VOID TelemetryReportNonFatal(tFILTER_EXTENSION* Ctx, PUCHAR Payload, UCHAR Length)
{
    ULONG* c = Ctx->TelemetryCounters;

    // Counted before parsing, so this total includes records whose flags could not be read.
    c[TELEMETRY_NON_FATAL_EVENTS]++;
    if (ParseNonFatalCounters(Ctx, Payload, Length) != 1) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "non-fatal record of %u bytes not parsed",
                 (unsigned)Length);
        return;
    }
    // The order here is 04, 40, 1000, 10000, 10, 4000, not ascending; the ETW event below uses the
    // same order.
    TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE,
             "non-fatal counters %lu %lu %lu %lu %lu %lu", (unsigned long)c[TELEMETRY_NON_FATAL_04],
             (unsigned long)c[TELEMETRY_NON_FATAL_40], (unsigned long)c[TELEMETRY_NON_FATAL_1000],
             (unsigned long)c[TELEMETRY_NON_FATAL_10000], (unsigned long)c[TELEMETRY_NON_FATAL_10],
             (unsigned long)c[TELEMETRY_NON_FATAL_4000]);
    if (BtFdEventEnabled(&TopNonFatalCountersEvent)) {
        (VOID) EtwWriteEventSD6(
            &TopNonFatalCountersEvent, NULL, "TOP Non-Fatal Counters:", c[TELEMETRY_NON_FATAL_04],
            c[TELEMETRY_NON_FATAL_40], c[TELEMETRY_NON_FATAL_1000], c[TELEMETRY_NON_FATAL_10000],
            c[TELEMETRY_NON_FATAL_10], c[TELEMETRY_NON_FATAL_4000]);
    }
}

static VOID TelemetryReportFseqError(tFILTER_EXTENSION* Ctx, PUCHAR Payload, UCHAR Length,
                                     const UCHAR* Rendered, ULONG RenderedLength)
{
    // The length test comes first so that bytes 6 and 7 are read only when present. A rejected
    // record gets a warning trace but no event-log entry.
    if (Length < WEV_FSEQ_MIN_BYTES || Payload[6] != 0x0F || Payload[7] != 0x4A) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "FSEQ error record of %u bytes",
                 (unsigned)Length);
        return;
    }
    (VOID) TraceExceptionInfo((const EXCEPTION_INFO*)(Payload + WEV_FSEQ_RECORD_OFFSET),
                              (UCHAR)sizeof(EXCEPTION_INFO));
    if (Ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(Ctx->Device, EVTLOG_FSEQ_ERROR, RenderedLength != 0 ? Rendered : NULL,
                           RenderedLength, L"FSE");
    }
}

// Ctx and Payload must not be null. Type is taken from the caller, not read from the payload.
_Use_decl_annotations_ VOID ReportWevRecord(tFILTER_EXTENSION* Ctx, PUCHAR Payload, UCHAR Length,
                                            UCHAR Type)
{
    UCHAR rendered[TELEMETRY_RENDER_BUFFER_SIZE];
    ULONG n = 0;
    ULONG* c = Ctx->TelemetryCounters;
    ULONG i;

    if (Length < WEV_MIN_TYPED_BYTES) {
        TraceDev(Ctx, TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "WEV record of %u bytes has no type",
                 (unsigned)Length);
        return;
    }

    RtlZeroMemory(rendered, sizeof(rendered));
    // Rendering serves the event log, so with logging off n stays 0. A zero or negative result
    // also counts as nothing rendered.
    if (Ctx->EventLogEnabled == 1) {
        LONG w = FilterTelemetryPayload(Payload, Length, rendered, 0, Type);
        n = (w > 0) ? (ULONG)w : 0;
        if (n > 0) {
            TraceHexDump(Ctx, "[WEV DUMP]:", rendered, n, TRUE);
        }
    }
    // Clipped only after the hex dump, so the trace gets the full rendered length while log
    // entries carry at most this maximum.
    if (n > TELEMETRY_RENDER_MAX_BYTES) {
        TraceDev(Ctx, TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "WEV dump of %lu bytes cut",
                 (unsigned long)n);
        n = TELEMETRY_RENDER_MAX_BYTES;
    }

    for (i = 0; i < ARRAYSIZE(WevReports); i++) {
        const WEV_REPORT* r = &WevReports[i];
        if (r->Type != Type) {
            continue;
        }
        if (r->Counter != 0xFF) {
            c[r->Counter]++;
        }
        // ETW receives the raw payload, whereas the event log receives the rendered bytes.
        if (BtFdEventEnabled(r->Etw)) {
            (VOID) EtwWriteEventSB(r->Etw, NULL, r->EtwText, Length, Payload);
        }
        // A record that renders to nothing still gets its entry, without dump data.
        if (r->LogCode != 0 && Ctx->EventLogEnabled == 1) {
            WriteErrorLogEntry(Ctx->Device, r->LogCode, n != 0 ? rendered : NULL, n, r->LogString);
        }
        break;
    }
    if (Type == 9) {
        TelemetryReportFseqError(Ctx, Payload, Length, rendered, n);
    } else if (Type == 6) {
        TelemetryReportNonFatal(Ctx, Payload, Length);
    }
    // Comes after the table loop and the type 6 reporter so that the totals already include this
    // record.
    if (Type >= 3 && Type <= 6 && BtFdEventEnabled(&PerformanceCountersEvent)) {
        (VOID) EtwWriteEventSD4(&PerformanceCountersEvent, NULL,
                                "Performace Counters:", c[TELEMETRY_CONNECTION_EVENTS],
                                c[TELEMETRY_DISCONNECTION_EVENTS], c[TELEMETRY_PERFORMANCE_EVENTS],
                                c[TELEMETRY_NON_FATAL_EVENTS]);
    }
}

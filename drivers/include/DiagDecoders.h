// Diagnostic decoders and dumps (controller exception records, FSEQ replies,
// transmit-power tables, labelled hex dumps).
#pragma once

#include <ntddk.h>

#pragma pack(push, 1)
// The controller's exception record.
typedef struct _EXCEPTION_INFO {
    UCHAR Type;
    ULONG Status;
    ULONG Word5;
    ULONG Word9;
    UCHAR Bytes13[8];
    ULONG Words21[13];
} EXCEPTION_INFO, *PEXCEPTION_INFO;
static_assert(sizeof(EXCEPTION_INFO) == 73, "EXCEPTION_INFO is 73 bytes");

// The short FSEQ reply's record: the first 13 bytes of EXCEPTION_INFO.
typedef struct _FSEQ_ERROR_INFO_SHORT {
    UCHAR Type;
    ULONG Status;
    ULONG Word5;
    ULONG Word9;
} FSEQ_ERROR_INFO_SHORT, *PFSEQ_ERROR_INFO_SHORT;
static_assert(sizeof(FSEQ_ERROR_INFO_SHORT) == 13, "FSEQ_ERROR_INFO_SHORT is 13 bytes");
#pragma pack(pop)

// Telemetry payload rendering: never more than this many bytes of one element or record, and a
// destination of TELEMETRY_RENDER_BUFFER_SIZE bytes.
#define TELEMETRY_RENDER_MAX_BYTES 192
#define TELEMETRY_RENDER_BUFFER_SIZE 260

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceHexDumpDefault(_In_opt_ PCSTR Label, _In_reads_bytes_opt_(Length) const VOID* Data,
                        _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    ParseFseqErrorInfo(_In_opt_ const UCHAR* Event, _Out_opt_ PULONG Type);

_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    TraceExceptionInfo(_In_opt_ const EXCEPTION_INFO* Record, _In_ UCHAR Length);

// Record is an EXCEPTION_INFO or an FSEQ_ERROR_INFO_SHORT: only the first 13 bytes are read.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceExceptionType(_In_ const FSEQ_ERROR_INFO_SHORT* Record);

// Renders a telemetry payload (Length counts its 3 header bytes) into a 260-byte Destination for
// an event-log entry; returns the bytes written.
_IRQL_requires_max_(DISPATCH_LEVEL) LONG
    FilterTelemetryPayload(_In_reads_bytes_opt_(Length) const UCHAR* Payload, _In_ LONG Length,
                           _Out_writes_bytes_(TELEMETRY_RENDER_BUFFER_SIZE) PUCHAR Destination,
                           _In_ ULONG Ignored, _In_ UCHAR Kind);

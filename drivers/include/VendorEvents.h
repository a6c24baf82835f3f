// Vendor events 0xFF, Hardware Error and the controller's telemetry records.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

// Vendor event sub-codes.
#define VS_EVT_IMAGE_RELOAD 0x96
#define VS_EVT_SECURE_SEND_RESULT 0x06
#define VS_EVT_BOOT_UP 0x02
#define VS_HCI_ARVEX_Fatal_Exception 0x01
#define VS_HCI_ARVEX_System_Exception 0x29
#define VS_LEGACY_SUB_EVENT_08 0x08

// Event-log codes of the controller's own reports.
#define EVTLOG_FATAL_EXCEPTION ((NTSTATUS)0xC006071BL)
#define EVTLOG_SYSTEM_EXCEPTION ((NTSTATUS)0xC006071CL)
// The top two bits of an NTSTATUS are its severity. The 0xC codes here are errors, while this one
// and the next start with 0x4 and are informational, so NT_SUCCESS is true for them.
#define EVTLOG_CONNECTION_TELEMETRY ((NTSTATUS)0x4006071DL)
#define EVTLOG_PERFORMANCE_TELEMETRY ((NTSTATUS)0x4006071EL)
#define EVTLOG_FSEQ_ERROR ((NTSTATUS)0xC006073FL)

// TelemetryCounters slots.
enum {
    // The enumerators are array indices counted up from here, 0 to 9, so TelemetryCounters needs
    // at least ten elements. A new slot belongs at the end, because one put in between renumbers
    // those after it.
    TELEMETRY_CONNECTION_EVENTS = 0,
    TELEMETRY_DISCONNECTION_EVENTS,
    TELEMETRY_PERFORMANCE_EVENTS,
    TELEMETRY_NON_FATAL_EVENTS,
    TELEMETRY_NON_FATAL_04,
    TELEMETRY_NON_FATAL_40,
    TELEMETRY_NON_FATAL_1000,
    TELEMETRY_NON_FATAL_10000,
    // The suffixes are not in numeric order: 10 has slot 8, after 10000 in slot 7. An index
    // therefore cannot be computed from a suffix.
    TELEMETRY_NON_FATAL_10,
    TELEMETRY_NON_FATAL_4000,
};

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    HandleImageLoadVendorEvent(_In_opt_ tFILTER_EXTENSION* Ctx,
                               _In_reads_bytes_opt_(Length) PUCHAR Payload, _In_ USHORT Length);
// Ctx and Packet are both optional by annotation, so the body must cope with NULL for either.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    FilterDownloadModePacket(_In_opt_ tFILTER_EXTENSION* Ctx,
                             _In_reads_bytes_opt_(Length) PUCHAR Packet, _In_ USHORT Length);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HandleLegacyFatalException(_In_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Params,
                               _In_ USHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HandleLegacySystemException(_In_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Params,
                                _In_ USHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceLegacySubEvent02(_In_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Params,
                          _In_ USHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceLegacySubEvent08(_In_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Params,
                          _In_ USHORT Length);

// Telemetry records (WEV).
_IRQL_requires_max_(DISPATCH_LEVEL) int IsWevRecord(_In_reads_bytes_opt_(Length) PUCHAR Payload,
                                                    _In_ UCHAR Length);
// Length is a UCHAR, so the chain examined ends within 255 bytes of Payload.
_IRQL_requires_max_(DISPATCH_LEVEL) int IsValidWevTlvChain(_In_reads_bytes_opt_(Length)
                                                               PUCHAR Payload,
                                                           _In_ UCHAR Length);
_IRQL_requires_max_(DISPATCH_LEVEL) int ParseNonFatalCounters(_In_opt_ tFILTER_EXTENSION* Ctx,
                                                              _In_reads_bytes_opt_(Length)
                                                                  PUCHAR Payload,
                                                              _In_ UCHAR Length);
// Reports a valid WEV record of type Type (payload byte 5) to ETW, the event log and the
// counters.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ReportWevRecord(_In_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Payload,
                    _In_ UCHAR Length, _In_ UCHAR Type);

// Controller-requested image load.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS QueueImageLoadWorkItem(_In_ WDFDEVICE Device);
// Work items run at PASSIVE_LEVEL. That is how an event handler at DISPATCH_LEVEL gets an image
// load done: it queues through QueueImageLoadWorkItem, and the load proceeds here.
EVT_WDF_WORKITEM ImageLoadWorkItemCallback;
// Requires exactly PASSIVE_LEVEL, so the event handlers above, which may run at DISPATCH_LEVEL,
// must not call it directly.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ImageLoadDdcWrite(_In_ WDFDEVICE Device, _In_ UCHAR After);

// Inspection of the stack's traffic before it is sent and after it completed.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "AvqTrace.h"
#include "FilterExtension.h"

// The packet dumps' trace flag.
#ifndef TRACE_PACKET
#define TRACE_PACKET 0x00000100u
#endif

// Packet dumps cost a formatted line per byte group: only when the packet flag is on at verbose
// level.
FORCEINLINE BOOLEAN TrafficPacketDumpEnabled(VOID)
{
#if defined(WPP_LEVEL_FLAGS_ENABLED)
    return WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, TRACE_PACKET) ? TRUE : FALSE;
#else
    return FALSE;
#endif
}

// Bulk or interrupt transfer, before sending (Completed FALSE) or after a successful completion.
// Returns TRUE for an IN transfer. Caller holds UrbInspectLock.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    InspectDataTransfer(_Inout_ PURB Urb, _Inout_ tFILTER_EXTENSION* Ctx, _In_ BOOLEAN Completed,
                        _Out_ PBOOLEAN Intercepted);

// A host HCI command before it is sent. Caller holds UrbInspectLock.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    InspectHostCommand(_Inout_ PURB Urb, _Inout_ tFILTER_EXTENSION* Ctx);

EVT_WDF_REQUEST_COMPLETION_ROUTINE FilterUrbCompletion;

// Records the command's opcode and time, and may lengthen the scan interval of an LE Set Scan
// Parameters command in place. Returns TRUE when it changed the command.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ThrottleLeScanParameters(_Inout_ tFILTER_EXTENSION* Context,
                             _Inout_updates_bytes_(Length) PUCHAR Command, _In_ ULONG Length);

// Routines of the vendor-event, Hardware Error and telemetry handling that the inspection calls.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HandleVendorEventRead(_Inout_ tFILTER_EXTENSION* Ctx, _Inout_ PURB Urb);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HandleHardwareErrorEvent(_Inout_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Event,
                             _In_ USHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceHexLine(_In_reads_bytes_(Length) PUCHAR Buffer, _In_ USHORT Length);

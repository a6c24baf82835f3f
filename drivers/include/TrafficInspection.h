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
BOOLEAN InspectDataTransfer(PURB Urb, tFILTER_EXTENSION* Ctx, BOOLEAN Completed,
                            PBOOLEAN Intercepted);

// A host HCI command before it is sent. Caller holds UrbInspectLock.
VOID InspectHostCommand(PURB Urb, tFILTER_EXTENSION* Ctx);

EVT_WDF_REQUEST_COMPLETION_ROUTINE FilterUrbCompletion;

// Records the command's opcode and time, and may lengthen the scan interval of an LE Set Scan
// Parameters command in place. Returns TRUE when it changed the command.
BOOLEAN ThrottleLeScanParameters(tFILTER_EXTENSION* Context, PUCHAR Command, ULONG Length);

// Routines of the vendor-event, Hardware Error and telemetry handling that the inspection calls.
VOID HandleVendorEventRead(tFILTER_EXTENSION* Ctx, PURB Urb);
VOID HandleHardwareErrorEvent(tFILTER_EXTENSION* Ctx, PUCHAR Event, USHORT Length);
VOID TraceHexLine(PUCHAR Buffer, USHORT Length);

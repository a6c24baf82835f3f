// Routines of the debug device interface that the filter calls.
#pragma once

#include <ntddk.h>
#include <wdf.h>

NTSTATUS DbgInterfaceStart(WDFDEVICE Device, UCHAR Instance);
VOID DbgFlushOnRelease(WDFDEVICE Device);

// The debug interface's command channel, as the URB router sees it. Up to DISPATCH_LEVEL.
VOID DbgDevIfcKickCommandQueue(PVOID DbgDevice);
// Holds (TRUE) or releases (FALSE) the debug interface's own commands during an image load.
VOID DbgDevIfcSetHold(PVOID DbgDevice, BOOLEAN Hold);
BOOLEAN DbgDevIfcNotifyIfIdle(PVOID DbgDevice);
BOOLEAN DbgDevIfcIsCommandPending(PVOID DbgDevice);
VOID DbgMirrorHciPacket(WDFDEVICE Device, UCHAR Type, WDFMEMORY Packet, USHORT Length);
// Delivers a copy of a packet (type 1: HCI event) in test mode; the caller keeps Memory.
VOID DbgDevIfcDeliver(PVOID DbgDevice, UCHAR PacketType, WDFMEMORY Memory, ULONG Length);

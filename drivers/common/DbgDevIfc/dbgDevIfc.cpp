// Debug device interface: the parts the filter device calls.
#include <ntddk.h>
#include <wdf.h>

#include "DbgDevIfc.h"

// not yet built
NTSTATUS DbgInterfaceStart(WDFDEVICE Device, UCHAR Instance)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
VOID DbgFlushOnRelease(WDFDEVICE Device) {}
// not yet built
VOID DbgDevIfcKickCommandQueue(PVOID DbgDevice) {}
// not yet built: no idle callback is set.
BOOLEAN DbgDevIfcNotifyIfIdle(PVOID DbgDevice)
{
    return FALSE;
}
// not yet built
BOOLEAN DbgDevIfcIsCommandPending(PVOID DbgDevice)
{
    return FALSE;
}
// not yet built: nothing is delivered.
VOID DbgMirrorHciPacket(WDFDEVICE Device, UCHAR Type, WDFMEMORY Packet, USHORT Length) {}
// not yet built: nothing is delivered.
VOID DbgDevIfcDeliver(PVOID DbgDevice, UCHAR PacketType, WDFMEMORY Memory, ULONG Length) {}
// not yet built: the debug interface has no command hold yet.
VOID DbgDevIfcSetHold(PVOID DbgDevice, BOOLEAN Hold) {}

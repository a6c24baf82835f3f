// Vendor events and Hardware Error handling.
#include <ntddk.h>
#include <wdf.h>

#include "Recovery.h"
#include "TrafficInspection.h"

// not yet built
VOID HandleVendorEvent(tFILTER_EXTENSION* Context, PUCHAR Event, USHORT Length)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Event);
    UNREFERENCED_PARAMETER(Length);
}

// not yet built
VOID HandleVendorEventRead(tFILTER_EXTENSION* Ctx, PURB Urb)
{
    UNREFERENCED_PARAMETER(Ctx);
    UNREFERENCED_PARAMETER(Urb);
}

// not yet built: the event reaches the stack unchanged.
VOID HandleHardwareErrorEvent(tFILTER_EXTENSION* Ctx, PUCHAR Event, USHORT Length)
{
    UNREFERENCED_PARAMETER(Ctx);
    UNREFERENCED_PARAMETER(Event);
    UNREFERENCED_PARAMETER(Length);
}

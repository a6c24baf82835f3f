// Host-state commands of the ETW control channel: the S5 entry and exit notices.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"

// not yet built
NTSTATUS SendS5Notification(WDFDEVICE Device, ULONG Entry)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Entry);
    return STATUS_NOT_SUPPORTED;
}

// Continuous readers of the test-mode function device.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"

// not yet built
NTSTATUS StopUsbReaders(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS StartUsbReaders(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

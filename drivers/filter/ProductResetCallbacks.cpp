// The device's side of the product-reset exchange with the peer driver.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"

// not yet built
NTSTATUS RegisterProductResetCapability(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

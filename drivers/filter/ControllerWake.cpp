// Waking a controller that idles in D2 through the operating system's Bluetooth stack.
#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"
#include "PowerSensor.h"

// not yet built: outside D2 nothing needs waking; in D2 the wake through the stack is missing.
_Use_decl_annotations_ NTSTATUS WakeControllerViaStack(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return (ctx->DevicePowerState == WdfPowerDeviceD2) ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
}

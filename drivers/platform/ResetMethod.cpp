// Platform device-reset interface and the reset-method _DSM.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "Platform.h"

// Queries the platform device-reset interface from the stack below. PASSIVE_LEVEL.
// A refused query is not an error: the device simply has no platform-level reset.
NTSTATUS QueryPlatformBusInterface(WDFDEVICE Device)
{
    NTSTATUS status;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&context->DeviceResetInterface, sizeof(context->DeviceResetInterface));
    status = WdfFdoQueryForInterface(Device, &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                     (PINTERFACE)&context->DeviceResetInterface,
                                     sizeof(DEVICE_RESET_INTERFACE_STANDARD), 1, NULL);
    if (!NT_SUCCESS(status)) {
        RtlZeroMemory(&context->DeviceResetInterface, sizeof(context->DeviceResetInterface));
        context->DeviceResetInterfacePresent = 0;
        TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM,
                 "no platform device-reset interface %#x", (unsigned)status);
        return STATUS_SUCCESS;
    }
    context->DeviceResetInterfacePresent = 1;
    return status;
}

// not yet built
NTSTATUS DsmReadPldrDuration(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS DsmSetPldrDuration(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS DsmSetResetMethod(WDFDEVICE Device, ULONG Method)
{
    return STATUS_NOT_SUPPORTED;
}

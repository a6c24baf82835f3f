// CFA dock advertising: timers and the OEM configuration.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AvqTrace.h"
#include "FilterExtension.h"

// not yet built: the S0 re-configuration work.
static VOID CfaDockS0TimerCallback(WDFTIMER Timer) {}

// The S0 re-configuration timer: passive level, parent the device. A failure fails the add.
NTSTATUS CfaDockCreateS0Timer(WDFDEVICE Device)
{
    NTSTATUS status;
    WDF_TIMER_CONFIG timerConfig;
    WDF_OBJECT_ATTRIBUTES attributes;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_TIMER_CONFIG_INIT(&timerConfig, CfaDockS0TimerCallback);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    status = WdfTimerCreate(&timerConfig, &attributes, &context->DockS0Timer);
    if (!NT_SUCCESS(status)) {
        context->DockS0Timer = NULL;
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "DockS0Timer create failed %#x",
                 (unsigned)status);
    }
    return status;
}

// not yet built
NTSTATUS CfaDockReadUefiConfig(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS CfaDockCreateTimer(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS CfaDockScheduleConfig(WDFDEVICE Device, ULONG Seconds)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
BOOLEAN HardwareIdHasOemVendorId(PCUNICODE_STRING SymbolicLinkName)
{
    return FALSE;
}

// CFA dock advertising: timers and the OEM configuration.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "AppSvcTile.h"
#include "AvqTrace.h"
#include "FilterExtension.h"

//
// The S0 re-configuration after D0 entry. The CFA step runs under the advertising lock; the
// Tile and dock steps come with their features.
//
static VOID CfaDockS0TimerCallback(WDFTIMER Timer)
{
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    tFILTER_EXTENSION* context = (device != NULL) ? GetFilterExtension(device) : NULL;
    NTSTATUS status;

    if (context == NULL) {
        return;
    }
    if (CfaIsFeatureActive(device) && CfaHasConfig(device, CFA_FID_S0)) {
        status = CfaConfigureAllS0(device);
        if (!NT_SUCCESS(status)) {
            TraceDev(context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "CFA S0 re-configuration %#x",
                     (unsigned)status);
        }
    }
    TileS0Reconfigure(device);
    (VOID) InterlockedCompareExchange16((volatile SHORT*)&context->DockS0TimerPending, 0, 1);
}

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

// CFA configuration sources, records and app-service raw devices.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"

// not yet built
NTSTATUS CfaReadBtscAcpi(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS CfaReadBtscRegistry(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS CfaReadOemEnable(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS CfaReadOemToolsSarEnabled(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS CfaLoadStoredConfigs(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
BOOLEAN CfaIsFeatureActive(WDFDEVICE Device)
{
    return FALSE;
}
// not yet built
VOID CfaFreeConfigList(WDFDEVICE Device) {}
// not yet built
VOID RpdoDeleteAll(VOID) {}
// not yet built
VOID CfaResetAllStates(WDFDEVICE Device) {}

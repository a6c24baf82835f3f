// CFA and dock advertising around power transitions.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvcPower.h"

// not yet built
BOOLEAN CfaIsFeatureEnabled(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return FALSE;
}

// not yet built
BOOLEAN CfaHasConfig(WDFDEVICE Device, USHORT Fid)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Fid);
    return FALSE;
}

// not yet built
VOID CfaDockArmS0Timer(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
}

// not yet built
VOID CfaCancelAllTimers(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
}

// not yet built
VOID CfaDockConfigForSx(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
}

// not yet built
BOOLEAN CfaIsSmartS4Enabled(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return FALSE;
}

// not yet built
BOOLEAN CfaIsSmartS5Enabled(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return FALSE;
}

// not yet built
NTSTATUS CfaSmartConfigure(WDFDEVICE Device, USHORT Fid)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Fid);
    return STATUS_NOT_SUPPORTED;
}

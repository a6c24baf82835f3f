// Transmit-power and SAR table programming.
#include <ntddk.h>
#include <wdf.h>

#include "PlatformConfig.h"

// not yet built
NTSTATUS TxPwrApplyBiosTable(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS TxPwrSetDynSar(WDFDEVICE Device, ULONG Async)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Async);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS TxPwrSetDynSarEbrdRev1(WDFDEVICE Device, ULONG Async)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Async);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS TxPwrSetIncPwrModeSar(WDFDEVICE Device, ULONG Async)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Async);
    return STATUS_NOT_SUPPORTED;
}

// Tile raw device and Tile advertising around power transitions.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvcPower.h"

// not yet built
NTSTATUS TileCreatePdo(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
BOOLEAN TileIsLedConfigured(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return FALSE;
}

// not yet built
NTSTATUS TileSaveConfigToRegistry(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS TileStartAdvPolled(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS TileNotifyPlatformDsm(WDFDEVICE Device, UCHAR State)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(State);
    return STATUS_NOT_SUPPORTED;
}

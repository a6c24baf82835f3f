// Patch download for controllers that run from ROM.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"

// not yet built
NTSTATUS FwDownloadPatch(WDFDEVICE Device, UCHAR LoaderFlags)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(LoaderFlags);
    return STATUS_NOT_SUPPORTED;
}

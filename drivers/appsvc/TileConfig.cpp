// Tile configuration block.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"

// not yet built
NTSTATUS TileLoadConfigFromRegistry(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built: no Tile re-arm, nothing released.
NTSTATUS TileQueueResetWorkItem(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}

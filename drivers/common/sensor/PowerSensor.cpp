// Platform WMI power sensor.
#include <ntddk.h>

#include "Platform.h"

// not yet built
NTSTATUS PowerSensorUnregister(VOID)
{
    return STATUS_SUCCESS;
}

// Registration of the WMI power sensor with the device's SAR callbacks.
#include <ntddk.h>
#include <wdf.h>

#include "PlatformConfig.h"

// not yet built
VOID RegisterPowerSensor(tFILTER_EXTENSION* Context)
{
    UNREFERENCED_PARAMETER(Context);
}

// Test-mode function device.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Filter.h"

// not yet built
NTSTATUS TestModeDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "test-mode device add not supported %#x",
                (unsigned)STATUS_NOT_SUPPORTED);
    return STATUS_NOT_SUPPORTED;
}

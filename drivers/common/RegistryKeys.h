// The key a controller-access registry call works on.
#pragma once

#include <ntddk.h>
#include <wdf.h>

// Opens the device hardware key for a device, the driver's Parameters key for NULL.
// PASSIVE_LEVEL; the caller closes the key.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegOpenDeviceOrParametersKey(_In_ WDFDEVICE Device, _Out_ WDFKEY* Key);

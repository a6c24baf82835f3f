// Routines of the controller access and platform utilities subsystem.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

// Values of the Mode argument that RegAccessULong and RegAccessBinary take. The data argument is
// in-out because the same pointer receives the value on a read and supplies it on a write.
#define REG_ACCESS_READ 0
#define REG_ACCESS_WRITE 1
#define REG_ACCESS_DELETE 2

// Registry access (device hardware key with a device, the Parameters key with NULL).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegAccessULong(_In_ WDFDEVICE Device, _In_ PCWSTR ValueName, _In_ ULONG Mode,
                   _Inout_ PULONG Value);

// Registry switches and device records.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN RegReadTestMode(_In_ WDFDRIVER Driver);
// Takes the driver handle, so it can be asked without a device.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN RegReadSetBootloaderMode(_In_ WDFDRIVER Driver);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    RegReadDebugParams(_In_ WDFDRIVER Driver, _Inout_ PFILTER_EXTENSION Context);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID RegReadFeatureFlags(_Inout_ PFILTER_EXTENSION Context);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadPrrDuration(_In_ WDFDEVICE Device, _Out_ PULONG Duration);
// Counter is an output in both forms of the call, with Reset set or clear, so the caller must
// supply a valid pointer either way.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadLastRecoveryCounter(_In_ WDFDRIVER Driver, _Out_ PULONG Counter, _In_ BOOLEAN Reset);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadLastRecoveryTime(_In_ WDFDRIVER Driver, _Out_ PULONG Time, _In_ BOOLEAN Reset);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    RefreshRecoveryRecord(_Inout_ PFILTER_EXTENSION Context, _In_ BOOLEAN Reset);
// Works only from the fields it is given and may run at DISPATCH_LEVEL, unlike the registry
// routines around it.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG PackRecoveryTime(_In_ const TIME_FIELDS* Fields);
extern const UCHAR DefaultVendorEventMask[8];

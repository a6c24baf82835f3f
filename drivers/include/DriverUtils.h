// Small services shared by the whole driver: Parameters-key values, delays, local time, the
// OS version test, power traces, version-reply predicates and the recovery window.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"
#include "Controller.h"

// Registry value types accepted by RegParamWrite.
#define REG_PARAM_TYPE_SZ 1
#define REG_PARAM_TYPE_DWORD 4

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegParamWrite(_In_ WDFDRIVER Driver, _In_z_ PCWSTR ValueName, _In_ PVOID Data, _In_ ULONG Type);

// Opens the driver's Parameters key; a failure is traced under the caller's name.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegParamOpenKey(_In_ WDFDRIVER Driver, _In_ ACCESS_MASK Access, _In_z_ PCSTR Caller,
                    _Out_ WDFKEY* Key);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegParamQueryValue(_In_ WDFDRIVER Driver, _In_z_ PCWSTR ValueName,
                       _Out_writes_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegParamQueryULong(_In_ WDFDRIVER Driver, _In_z_ PCWSTR ValueName, _Out_ PULONG Value);

// A value of an open key read into a zeroed 4-byte buffer, whatever its registry type; a value
// longer than that is not present. *Value is set only on success.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegKeyQueryDword(_In_ WDFKEY Key, _In_z_ PCWSTR Name, _Out_ PULONG Value);

// A work item parented to Device with a WORKITEM_CONTEXT, not yet queued.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    FilterCreateWorkItem(_In_ WDFDEVICE Device, _In_ PFN_WDF_WORKITEM Callback,
                         _Out_ WDFWORKITEM* WorkItem);

// Keeps a raw child out of Device Manager: no UI in its capabilities nor its state.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    SetHiddenChildState(_In_ WDFDEVICE Child, _In_ WDF_TRI_STATE SurpriseRemovalOK);

_IRQL_requires_max_(PASSIVE_LEVEL) VOID DelayMs(_In_ ULONG Milliseconds);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS GetLocalTimeFields(_Out_ PTIME_FIELDS Fields);
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN IsWindows7(VOID);
_IRQL_requires_max_(DISPATCH_LEVEL) PVOID
    ZeroBuffer(_Out_writes_bytes_all_(Length) PVOID Buffer, _In_ ULONG64 Length);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceD0EntryPreviousState(_Inout_ tFILTER_EXTENSION* Context,
                              _In_ WDF_POWER_DEVICE_STATE PreviousState,
                              _In_ POWER_ACTION PowerAction);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceD0ExitTargetState(_Inout_ tFILTER_EXTENSION* Context,
                           _In_ WDF_POWER_DEVICE_STATE TargetState, _In_ POWER_ACTION PowerAction);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID TraceSystemPowerAction(_In_ POWER_ACTION Action);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsLegacyFwVariantBootloader(_In_ const UCHAR* LegacyReply);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsLegacyHwVariantAtMost10(_In_ const UCHAR* LegacyReply);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsLegacyHwVariantAtLeast11(_In_ const UCHAR* LegacyReply);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsLegacyHwVariant8Build3(_In_ const UCHAR* LegacyReply);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsTlvImageType1(_In_ const UCHAR* BootTlvRecord);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsTlvImageTypeAtMost2(_In_ const UCHAR* BootTlvRecord);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsOperationalVersionClass2To5(_In_ ULONG Value);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    HasIntervalElapsed15s(_Inout_ tFILTER_EXTENSION* Context, _In_ const TIME_FIELDS* Now);

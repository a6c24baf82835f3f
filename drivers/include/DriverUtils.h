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

_IRQL_requires_max_(PASSIVE_LEVEL) VOID DelayMs(_In_ ULONG Milliseconds);
NTSTATUS GetLocalTimeFields(PTIME_FIELDS Fields);
BOOLEAN IsWindows7(VOID);
PVOID ZeroBuffer(PVOID Buffer, ULONG64 Length);

VOID TraceD0EntryPreviousState(tFILTER_EXTENSION* Context, WDF_POWER_DEVICE_STATE PreviousState,
                               POWER_ACTION PowerAction);
VOID TraceD0ExitTargetState(tFILTER_EXTENSION* Context, WDF_POWER_DEVICE_STATE TargetState,
                            POWER_ACTION PowerAction);
VOID TraceSystemPowerAction(POWER_ACTION Action);

BOOLEAN IsLegacyFwVariantBootloader(const UCHAR* LegacyReply);
BOOLEAN IsLegacyHwVariantAtMost10(const UCHAR* LegacyReply);
BOOLEAN IsLegacyHwVariantAtLeast11(const UCHAR* LegacyReply);
BOOLEAN IsLegacyHwVariant8Build3(const UCHAR* LegacyReply);
BOOLEAN IsTlvImageType1(const UCHAR* BootTlvRecord);
BOOLEAN IsTlvImageTypeAtMost2(const UCHAR* BootTlvRecord);
BOOLEAN IsOperationalVersionClass2To5(ULONG Value);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    HasIntervalElapsed15s(_Inout_ tFILTER_EXTENSION* Context, _In_ const TIME_FIELDS* Now);

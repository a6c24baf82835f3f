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

NTSTATUS RegParamWrite(WDFDRIVER Driver, PCWSTR ValueName, PVOID Data, ULONG Type);

// Opens the driver's Parameters key; a failure is traced under the caller's name.
NTSTATUS RegParamOpenKey(WDFDRIVER Driver, ACCESS_MASK Access, PCSTR Caller, WDFKEY* Key);
NTSTATUS RegParamQueryValue(WDFDRIVER Driver, PCWSTR ValueName, PVOID Buffer, ULONG BufferLength);
NTSTATUS RegParamQueryULong(WDFDRIVER Driver, PCWSTR ValueName, PULONG Value);

VOID DelayMs(ULONG Milliseconds);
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

BOOLEAN HasIntervalElapsed15s(tFILTER_EXTENSION* Context, const TIME_FIELDS* Now);

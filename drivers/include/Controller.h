// Routines of the controller access and platform utilities subsystem.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

#define REG_ACCESS_READ 0
#define REG_ACCESS_WRITE 1
#define REG_ACCESS_DELETE 2

// Registry access (device hardware key with a device, the Parameters key with NULL).
NTSTATUS RegAccessULong(WDFDEVICE Device, PCWSTR ValueName, ULONG Mode, PULONG Value);

// Registry switches and device records.
BOOLEAN RegReadTestMode(WDFDRIVER Driver);
BOOLEAN RegReadSetBootloaderMode(WDFDRIVER Driver);
VOID RegReadDebugParams(WDFDRIVER Driver, PFILTER_EXTENSION Context);
VOID RegReadFeatureFlags(PFILTER_EXTENSION Context);
NTSTATUS RegReadPrrDuration(WDFDEVICE Device, PULONG Duration);
NTSTATUS RegReadLastRecoveryCounter(WDFDRIVER Driver, PULONG Counter, BOOLEAN Reset);
NTSTATUS RegReadLastRecoveryTime(WDFDRIVER Driver, PULONG Time, BOOLEAN Reset);
VOID RefreshRecoveryRecord(PFILTER_EXTENSION Context, BOOLEAN Reset);
ULONG PackRecoveryTime(const TIME_FIELDS* Fields);
extern const UCHAR DefaultVendorEventMask[8];

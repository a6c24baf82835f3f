// Routines of the app-service, CFA, dock and Tile subsystem that the filter calls.
#pragma once

#include <ntddk.h>
#include <wdf.h>

NTSTATUS CfaDockCreateS0Timer(WDFDEVICE Device);
NTSTATUS CfaDockReadUefiConfig(WDFDEVICE Device);
NTSTATUS CfaDockCreateTimer(WDFDEVICE Device);
NTSTATUS CfaDockScheduleConfig(WDFDEVICE Device, ULONG Seconds);
BOOLEAN HardwareIdHasOemVendorId(PCUNICODE_STRING SymbolicLinkName);

NTSTATUS TileLoadConfigFromRegistry(WDFDEVICE Device);
NTSTATUS TileQueueResetWorkItem(WDFDEVICE Device);

NTSTATUS CfaReadBtscAcpi(WDFDEVICE Device);
NTSTATUS CfaReadBtscRegistry(WDFDEVICE Device);
NTSTATUS CfaReadOemEnable(WDFDEVICE Device);
NTSTATUS CfaReadOemToolsSarEnabled(WDFDEVICE Device);
NTSTATUS CfaLoadStoredConfigs(WDFDEVICE Device);
BOOLEAN CfaIsFeatureActive(WDFDEVICE Device);
VOID CfaResetAllStates(WDFDEVICE Device);
VOID CfaFreeConfigList(WDFDEVICE Device);
// Clears the app-service records of the children Parent created (the framework removes them).
VOID RpdoDeleteAll(WDFDEVICE Parent);

// Pool tag of the BTSC settings block ("CTSB" as stored in memory).
#define CFA_BTSC_POOL_TAG 'BSTC'

// Routines of the filter device, HCI transport and recovery subsystem.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "DriverContext.h"
#include "FilterExtension.h"
#include "DriverUtils.h"
#include "EventReport.h"
#include "Recovery.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

// Driver object and teardown.
EVT_WDF_DRIVER_UNLOAD FilterEvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP FilterEvtDriverContextCleanup;

// Device add.
EVT_WDF_DRIVER_DEVICE_ADD FilterEvtDeviceAdd;
NTSTATUS InitFilterExtension(WDFDEVICE Device, PFILTER_EXTENSION Context);

// PnP and power callbacks.
EVT_WDF_DEVICE_PREPARE_HARDWARE FilterEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE FilterEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT FilterEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP FilterEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_SURPRISE_REMOVAL FilterEvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP FilterEvtDeviceCleanup;
NTSTATUS FilterSelectUsbConfiguration(WDFDEVICE Device);
DRIVER_NOTIFICATION_CALLBACK_ROUTINE TestInterfaceNotify;
DRIVER_NOTIFICATION_CALLBACK_ROUTINE UsbHubInterfaceNotify;
VOID ReleaseDeviceResetInterface(PFILTER_EXTENSION Context);

// Test interface class watched by self-managed I/O init; the driver's own identifier.
extern const GUID GUID_AVQ_TEST_INTERFACE;

// Recorder log and bug-check dump.
NTSTATUS IfrLogCreate(PKBUGCHECK_REASON_CALLBACK_RECORD Record,
                      PKBUGCHECK_REASON_CALLBACK_ROUTINE Callback, RECORDER_LOG* LogOut);
VOID IfrLogDelete(PKBUGCHECK_REASON_CALLBACK_RECORD Record, RECORDER_LOG Log);
KBUGCHECK_REASON_CALLBACK_ROUTINE FilterBugCheckDumpCallback;
extern const GUID AVQ_BUGCHECK_DUMP_GUID;

// The default queue's callbacks.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL FilterEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL FilterEvtIoInternalDeviceControl;

// ETW: the control provider and the event provider.
BOOLEAN BtFdEtwRegister(WDFDRIVER Driver);
BOOLEAN BtFdEtwUnregister(WDFDRIVER Driver);
VOID NTAPI BtFdEtwEnableCb(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                           ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                           PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext);
extern const GUID BtFdEtwProviderGuid;
// The low 32 bits of a controlling session's match-any keyword; the tool uses the same value.
#define BTFD_ETW_CONTROL_KEY 0x5A3C96E1u
// Host-state commands of the control channel (PASSIVE_LEVEL; replies are not awaited).
NTSTATUS SendHostNotifyCommand(WDFDEVICE Device, UCHAR SubCommand, UCHAR Value, ULONG WithValue);
NTSTATUS SendLocalTimeCommand(WDFDEVICE Device);

// Wakes a selectively suspended controller through the Bluetooth stack (PASSIVE_LEVEL, blocks up
// to 4 s). Any negative status: the controller is not awake.
NTSTATUS WakeControllerViaStack(WDFDEVICE Device);

// Product-reset capability interface.
VOID ProductResetClearState(VOID);

// Test-mode function device.
NTSTATUS TestModeDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);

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
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    InitFilterExtension(_In_ WDFDEVICE Device, _Inout_ PFILTER_EXTENSION Context);

// PnP and power callbacks.
EVT_WDF_DEVICE_PREPARE_HARDWARE FilterEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE FilterEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT FilterEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP FilterEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_SURPRISE_REMOVAL FilterEvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP FilterEvtDeviceCleanup;
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS FilterSelectUsbConfiguration(_In_ WDFDEVICE Device);
DRIVER_NOTIFICATION_CALLBACK_ROUTINE TestInterfaceNotify;
DRIVER_NOTIFICATION_CALLBACK_ROUTINE UsbHubInterfaceNotify;
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    ReleaseDeviceResetInterface(_Inout_ PFILTER_EXTENSION Context);

// Test interface class watched by self-managed I/O init; the driver's own identifier.
extern const GUID GUID_AVQ_TEST_INTERFACE;

// Recorder log and bug-check dump.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    IfrLogCreate(_In_ PKBUGCHECK_REASON_CALLBACK_RECORD Record,
                 _In_ PKBUGCHECK_REASON_CALLBACK_ROUTINE Callback, _Out_ RECORDER_LOG* LogOut);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    IfrLogDelete(_In_ PKBUGCHECK_REASON_CALLBACK_RECORD Record, _In_ RECORDER_LOG Log);
KBUGCHECK_REASON_CALLBACK_ROUTINE FilterBugCheckDumpCallback;
extern const GUID AVQ_BUGCHECK_DUMP_GUID;

// The default queue's callbacks.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL FilterEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL FilterEvtIoInternalDeviceControl;

// ETW: the control provider and the event provider.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN BtFdEtwRegister(_In_ WDFDRIVER Driver);
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN BtFdEtwUnregister(_In_ WDFDRIVER Driver);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID NTAPI
    BtFdEtwEnableCb(_In_opt_ LPCGUID SourceId, _In_ ULONG ControlCode, _In_ UCHAR Level,
                    _In_ ULONGLONG MatchAnyKeyword, _In_ ULONGLONG MatchAllKeyword,
                    _In_opt_ PEVENT_FILTER_DESCRIPTOR FilterData, _In_opt_ PVOID CallbackContext);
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
_IRQL_requires_max_(PASSIVE_LEVEL) VOID ProductResetClearState(VOID);

// Test-mode function device.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TestModeDeviceAdd(_In_ WDFDRIVER Driver, _Inout_ PWDFDEVICE_INIT DeviceInit);

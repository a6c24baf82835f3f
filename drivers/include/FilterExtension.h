// The device context of the filter device (and of the test-mode function device).
// Byte-packed, 3600 bytes: the bug-check dump writes it whole, so the size is part of the
// dump format. Reached only through GetFilterExtension (or, in the bug-check callback,
// through BugCheckRecord).
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <wdfusb.h>
#include <usb.h>
#include <wpp.h>

#include "HciTypes.h"
#include "PlatformTables.h"

#define FILTER_EXTENSION_SIZE 3600
#define FILTER_WORK_ITEM_SLOTS 7

// Work-item slots, one pending item per kind.
#define WORKITEM_SLOT_DEBUG 0
#define WORKITEM_SLOT_PRODUCT_RESET 1
#define WORKITEM_SLOT_RESET_FOLLOW_UP 2
#define WORKITEM_SLOT_VERSION_STORE 3
#define WORKITEM_SLOT_RECOVERY_RECORD 4
#define WORKITEM_SLOT_UNUSED 5
#define WORKITEM_SLOT_RADIO_STATE 6

#define RADIO_STATE_ON 2
#define RADIO_STATE_OFF 4

#define PPAG_MODE_INVALID 0xFFFFFF00u

#define DRIVER_VERSION_TEXT_SIZE 100

#pragma pack(push, 1)

// Test-mode USB state and instance slot.
typedef struct _USB_SUB_CONTEXT {
    WDFDEVICE Device;
    PDEVICE_OBJECT WdmDevice;
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT AttachedDevice;
    WDFUSBDEVICE UsbDevice;
    ULONG RemoteWakeCapable;
    UCHAR HighSpeed;
    WDFUSBPIPE InterruptInPipe;
    WDFUSBPIPE BulkInPipe;
    WDFUSBPIPE BulkOutPipe;
    ULONG InstanceSlot;
    UCHAR Reserved[23];
} USB_SUB_CONTEXT, *PUSB_SUB_CONTEXT;
static_assert(sizeof(USB_SUB_CONTEXT) == 96, "USB_SUB_CONTEXT is 96 bytes");

typedef struct _tFILTER_EXTENSION {
    // Framework handles and mode switches.
    WDFDEVICE Device;
    WDFUSBDEVICE UsbDevice;
    WDFSPINLOCK UrbInspectLock;
    WDFQUEUE InternalIoctlQueue;
    WDFQUEUE PassiveResendQueue;
    WDFQUEUE HoldQueue;
    WDFCOLLECTION PendingEvents;
    USBD_PIPE_HANDLE InterruptInPipeHandle;
    USBD_PIPE_HANDLE BulkInPipeHandle;
    USBD_PIPE_HANDLE BulkOutPipeHandle;
    ULONG TestMode;
    ULONG RadioState; // RADIO_STATE_OFF / RADIO_STATE_ON
    WDFUSBPIPE InterruptInPipe;
    WDFUSBPIPE BulkInPipe;
    WDFUSBPIPE BulkOutPipe;

    // Controller identity.
    UCHAR BootloaderActive;
    UCHAR ManufacturerModeNeeded;
    UCHAR LeScanThrottle;
    UCHAR PrepareHardwareDone;
    UCHAR Removed;
    UCHAR LegacyVersion[15];
    UCHAR BootVersionTlv[96];
    UCHAR OperationalVersionTlv[86];
    UCHAR RawVersionLength;
    UCHAR RawVersionResponse[260];
    UCHAR VendorEventMask[8];

    // Diagnostics and tracing.
    HCI_DIAG_RECORD HciDiag;
    USHORT LastCommandOpcode;
    USHORT LastEventHeader;
    RECORDER_LOG IfrLog;
    KBUGCHECK_REASON_CALLBACK_RECORD BugCheckRecord;

    // Platform tables and transmit power.
    UCHAR BrdsValid;
    SAR_BRDS_LEGACY BrdsLegacy;
    SAR_BRDS_TABLE BrdsTable;
    UCHAR SarModeFlag;
    SAR_EBRD_TABLE EbrdTable;
    UCHAR EbrdValid;
    SAR_EBRD_REV1_TABLE EbrdRev1Table;
    SAR_BRDS_REV2_TABLE BrdsRev2Table;
    UCHAR DdcParams[6];
    PLATFORM_VALUE_BLOCK Dsbr;
    SADS_SETTING Sads;
    UCHAR AudioOffloadEnabled;
    PLATFORM_VALUE_BLOCK AoldTable;
    UCHAR A2dpOffloadDisabled;
    UCHAR CtrlFeatureA2dp;
    UCHAR CtrlFeatureBit0;
    UCHAR CtrlFeatureBit2;

    // Recovery and product reset.
    UCHAR DeviceResetInterfacePresent;
    UCHAR CyclePortDone;
    ULONG RecoveryReason;
    ULONG ResetCapabilityBits;
    UCHAR DsmResetMethodDone;
    ULONG ResetMethodType;
    WDFWORKITEM WorkItems[FILTER_WORK_ITEM_SLOTS];
    RTL_OSVERSIONINFOW OsVersion;
    LONG DevicePowerState;
    ULONG TargetPowerState;
    DEVICE_RESET_INTERFACE_STANDARD DeviceResetInterface;

    // Registry copies and switches.
    UCHAR TlvVersion;
    UCHAR PpagSendEnabled;
    UCHAR FixedEventMask;
    ULONG CustomFw;
    ULONG EnableFwApiUnlocker;
    ULONG CceEnable;
    ULONG EnableDdcLvPairConfig;
    UCHAR DdcLvPairBuffer[260];
    ULONG64 DdcLvPairLength;
    UCHAR FwLoadFlags;
    ULONG DisableD2DSupport;
    UCHAR EventLogEnabled;
    ULONG PpagMode;
    UCHAR WwanSkuSupport;
    UCHAR RecoveryDisabled;
    ULONG LastRecoveryTime;
    ULONG LastRecoveryCounter;
    UCHAR BootloaderModeSetting;
    ULONG CfaEventValue;
    ULONG SystemPowerState;

    // Tile, CFA and app services.
    WDFTIMER DockS0Timer;
    USHORT DockS0TimerPending;
    TILE_CONFIG TileConfig;
    WDFWORKITEM TileWorkItem;
    ULONG TileStatus;
    TILE_BTLC_BLOCK TileBtlc;
    HCI_CMD_WAIT_TILE TileWait;
    HANDLE TilePendingHandle;
    WDFDEVICE TilePdo;
    SINGLE_LIST_ENTRY CfaFidList;
    HCI_CMD_WAIT_CFA CfaWait;
    ULONG_PTR CfaRequestInfo;
    UCHAR CfaMonitorHandle;
    ULONG CfaServiceMask;
    PVOID BtscSettings;
    HCI_CMD_WAIT_READ_VERSION ReadVersionWait;
    UCHAR EnableDebugDeviceInterface;
    UCHAR DbgEventDelivered;
    USB_SUB_CONTEXT UsbSubContext;
    UCHAR DbgInterfaceActive;
    CHAR DriverVersionText[DRIVER_VERSION_TEXT_SIZE];
    UCHAR ProductResetCapabilityRegistered;

    // Debug interface, notifications, telemetry and download state.
    WDFWORKITEM DbgResetWorkItem;
    PVOID DbgDevice;
    URB CommandUrb;
    WDFMEMORY CommandUrbMemory;
    WDFQUEUE DbgParkedQueue;
    PVOID TestInterfaceNotification;
    PVOID UsbHubNotification;
    UCHAR HostUsbTestFwEnabled;
    UCHAR LastHardwareErrorCode;
    ULONG TelemetryCounters[10];
    ULONG DclLastLoadedCodec;
    ULONG DownloadState;
    HCI_CMD_WAIT_DOWNLOAD DownloadWait;
    UCHAR DclPending;
    UCHAR ImageLoadAbort;
    UCHAR ImageLoadFlavour;
    ULONG DownloadStatus;
    WDFSPINLOCK ResetLock;
    UCHAR ImageType;
    ULONG SavedHwIdA;
    ULONG SavedHwIdB;
    CONFIG_REPORT ConfigReport;
    UCHAR ControllerBdAddress[6];
    POWER_SENSOR_CONTEXT PowerSensor;
    ULONG GlaiValue;
    ULONG OemToolsSarEnabled;

    // Dock and miscellaneous.
    UCHAR DockEnabled;
    UCHAR DockFlagD49;
    UCHAR DockSxEnable;
    USHORT DockTimerState; // 2 armed, 1 idle
    HCI_CMD_WAIT_DOCK DockWait;
    CFA_DOCK_CONFIG DockConfig;
    WDFTIMER DockCmdTimer;
    ULONG HostPlatformResetRequested;
    ULONG AudioConfigSource;
    UCHAR NhltBtConfig;
    UCHAR ResetPending;
    UCHAR FipsBytes[4];
    UCHAR FirmwareStatusFlag;
    UCHAR StopRetries;
    UCHAR VersionTlv60;
    UCHAR RegistryBdAddressValid;
    UCHAR RegistryBdAddress[6];
    WDFTIMER CmdTimer;
    UCHAR CmdTimerExpired;

    // System times of the last inspected command and event, not yet converted into the
    // diagnostic record's local time fields while their HCI_DIAG_STAMP_* bit is set.
    LARGE_INTEGER HciDiagCmdStamp;
    LARGE_INTEGER HciDiagEvtStamp;
    UCHAR HciDiagStampsPending;

    // Pads the record to its fixed size.
    UCHAR Reserved[167];
} tFILTER_EXTENSION, *PFILTER_EXTENSION;

#pragma pack(pop)

// The record's size depends on the platform types it embeds having their x64 sizes.
static_assert(sizeof(KEVENT) == 24, "KEVENT slot");
static_assert(sizeof(KBUGCHECK_REASON_CALLBACK_RECORD) == 48, "bug-check record");
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "OS version record");
static_assert(sizeof(DEVICE_RESET_INTERFACE_STANDARD) == 80, "device-reset interface");
static_assert(sizeof(URB) == 136, "URB");
static_assert(offsetof(tFILTER_EXTENSION, CommandUrb) - offsetof(tFILTER_EXTENSION, DbgDevice) +
                      sizeof(URB) + sizeof(WDFMEMORY) + sizeof(WDFQUEUE) ==
                  160,
              "DbgDevice through DbgParkedQueue is 160 bytes");
static_assert(sizeof(tFILTER_EXTENSION) == FILTER_EXTENSION_SIZE,
              "tFILTER_EXTENSION is 3600 bytes");

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tFILTER_EXTENSION, GetFilterExtension)

// The device's default I/O target and filter context, as the command senders need both.
// STATUS_INVALID_PARAMETER (traced) when the device or either of them is missing. Any IRQL
// the framework getters allow.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    FilterGetTargetAndContext(_In_ WDFDEVICE Device, _Out_ WDFIOTARGET* Target,
                              _Out_ tFILTER_EXTENSION** Context);

// Context of the device's work items (one 32-bit value, not read by the callbacks).
typedef struct _WORKITEM_CONTEXT {
    ULONG Value;
} WORKITEM_CONTEXT, *PWORKITEM_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKITEM_CONTEXT, GetWorkItemContext)

// Context of the passive re-send work item.
typedef struct _WORKER_EXTENSION {
    WDFQUEUE Queue;
    WDFDEVICE Device;
} WORKER_EXTENSION, *PWORKER_EXTENSION;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKER_EXTENSION, GetWorkerExtension)

// Context of requests the debug interface forwards and of the chunked ACL-out write.
typedef struct _REQUEST_CONTEXT {
    ULONG64 RemainingLength;
    ULONG64 Offset;
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)

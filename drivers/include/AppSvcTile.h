// Tile: the policy of the platform, the configuration block and its request layout, the
// advertising commands, the state word and the post-reset work item, the raw child device.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

// TileStatus.
#define TILE_NOT_CONFIGURED 0u
#define TILE_ADV_CONFIG_IN_PROGRESS 1u
#define TILE_ADV_DECONFIG_IN_PROGRESS 2u
#define TILE_ADV_CONFIG_COMPLETED 3u

// TileNotifyPlatformDsm states.
#define TILE_DSM_STOPPED 0
#define TILE_DSM_STARTED 1
#define TILE_DSM_LEAVING_D0 2

// I/O controls of the Tile raw device (device type 0xFFDC, METHOD_BUFFERED, FILE_ANY_ACCESS).
#define TILE_DEVICE_TYPE 0xFFDC
#define IOCTL_TILE_SET_CONFIG CTL_CODE(TILE_DEVICE_TYPE, 0xE78, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TILE_CLEAR_CONFIG CTL_CODE(TILE_DEVICE_TYPE, 0xE79, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TILE_GET_CONFIG CTL_CODE(TILE_DEVICE_TYPE, 0xE7A, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TILE_GET_SETTINGS CTL_CODE(TILE_DEVICE_TYPE, 0xE7B, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_TILE_SET_CONFIG == 0xFFDC39E0, "set");
static_assert(IOCTL_TILE_CLEAR_CONFIG == 0xFFDC39E4, "clear");
static_assert(IOCTL_TILE_GET_CONFIG == 0xFFDC39E8, "get");
static_assert(IOCTL_TILE_GET_SETTINGS == 0xFFDC39EC, "settings");

// TILE_CONFIG_REQUEST: offsets 1..68 as in TILE_CONFIG, then L data bytes, AppData and the
// two LED words.
#define TILE_REQUEST_FIXED 69
#define TILE_REQUEST_SHORT_TAIL 8 // AppData
#define TILE_REQUEST_FULL_TAIL 12 // AppData and the LED words
#define TILE_REQUEST_MIN_EXCLUSIVE 77
#define TILE_STORED_FULL_MIN 328

// The device's status when it is on its way down (D3 or D3-final): no set or clear now.
#define TILE_STATUS_BUSY ((NTSTATUS)0xC0060010L)

// The Tile interface (also the raw device class).
extern const GUID GUID_AVQ_TILE_INTERFACE;

// The raw child device's context: its parent.
typedef struct _RPDO_DEVICE_DATA {
    WDFDEVICE Parent;
} RPDO_DEVICE_DATA, *PRPDO_DEVICE_DATA;
static_assert(sizeof(RPDO_DEVICE_DATA) == 8, "RPDO_DEVICE_DATA is 8 bytes");
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RPDO_DEVICE_DATA, GetRpdoDeviceData)

// Policy.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TileReadBtlcAcpi(WDFDEVICE Device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TileReadBtlcRegistry(WDFDEVICE Device);
// The BTLC evaluation output, read only within both its own Length and Allocated.
BOOLEAN TileParseBtlcOutput(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Allocated);
BOOLEAN TileIsLedActive(WDFDEVICE Device);
BOOLEAN TileIsLedConfigured(WDFDEVICE Device);
BOOLEAN TileLedModeBit(const tFILTER_EXTENSION* Context);
BOOLEAN TileS0Condition(const tFILTER_EXTENSION* Context);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TileNotifyPlatformDsm(WDFDEVICE Device, UCHAR State);

// Configuration block.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TileLoadConfigFromRegistry(WDFDEVICE Device);
// A stored value of Length bytes into TILE_CONFIG; returns FALSE when nothing was copied.
// Saves the converted block when an LED mode bit is set (not without a Device).
BOOLEAN TileTakeStoredValue(WDFDEVICE Device, tFILTER_EXTENSION* Context, const UCHAR* Value,
                            ULONG Length);
VOID TileParseRequestLayout(WDFDEVICE Device, const UCHAR* Value, ULONG Length);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TileSaveConfigToRegistry(WDFDEVICE Device);
NTSTATUS TileRequestLength(WDFDEVICE Device, ULONG BufferLength, ULONG DataLength,
                           PULONG RequiredLength);
NTSTATUS TileApplySetRequest(ULONG InputLength, WDFREQUEST Request, WDFDEVICE Device);
NTSTATUS TileBuildGetReply(ULONG OutputLength, WDFREQUEST Request, WDFDEVICE Device,
                           PULONG Information);
NTSTATUS TileRequestLengthOf(const tFILTER_EXTENSION* Context, ULONG BufferLength, ULONG DataLength,
                             PULONG RequiredLength);
// Buffer forms of the two request routines (the request forms fetch the buffer and call them).
NTSTATUS TileApplySetBuffer(tFILTER_EXTENSION* Context, const UCHAR* Buffer, ULONG Length);
// Writes the reply into Buffer (Capacity bytes at least *Required); *Required is the reply's
// length whether or not it fits.
NTSTATUS TileBuildGetBuffer(tFILTER_EXTENSION* Context, PUCHAR Buffer, ULONG Capacity,
                            PULONG Required);

// Commands.
NTSTATUS TileSetAdvParams(WDFDEVICE Device);
NTSTATUS TileSetAdvParamsPolled(WDFDEVICE Device);
NTSTATUS TileSetAdvData(WDFDEVICE Device);
NTSTATUS TileSetAdvDataPolled(WDFDEVICE Device);
NTSTATUS TileSendPayload(WDFDEVICE Device);
NTSTATUS TileSendPayloadPolled(WDFDEVICE Device);
NTSTATUS TileEnableAdv(WDFDEVICE Device);
NTSTATUS TileEnableAdvPolled(WDFDEVICE Device);
NTSTATUS TileStopAdv(WDFDEVICE Device);
NTSTATUS TileSendRearm(WDFDEVICE Device);
NTSTATUS TileStartAdv(WDFDEVICE Device);
NTSTATUS TileStartAdvPolled(WDFDEVICE Device);
// Command builders: fill Command (at least 260 bytes), return its length (0: refused).
ULONG TileBuildPayloadCmd(WDFDEVICE Device, PUCHAR Command);
ULONG TileBuildPayloadCmdOf(const tFILTER_EXTENSION* Context, UCHAR LedActive, PUCHAR Command);
ULONG TileBuildAdvDataCmd(const TILE_CONFIG* Config, PUCHAR Command);

// State and post-reset handling.
NTSTATUS TileApplyPendingState(WDFDEVICE Device);
NTSTATUS TileQueueResetWorkItem(WDFDEVICE Device);
EVT_WDF_WORKITEM TileResetWorkItemCallback;
VOID TileDrainResetWorkItem(tFILTER_EXTENSION* Context);
// The S0 re-configuration's Tile step (the timer callback's third step).
VOID TileS0Reconfigure(WDFDEVICE Device);

// Raw child device.
NTSTATUS TileCreatePdo(WDFDEVICE Device);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TileEvtIoDeviceControl;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT TileEvtDeviceSelfManagedIoInit;

// Services of the app services, CFA, dock and Tile advertising that D0 entry and exit call.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#define APP_SERVICE_COUNT 5

#define APP_SERVICE_NAME_CHARS 32

// One entry of the driver-wide app-service table; wanted when ServiceMask meets CfaServiceMask.
typedef struct _APP_SERVICE_DESCRIPTOR {
    CHAR Name[APP_SERVICE_NAME_CHARS]; // for traces only
    ULONG ServiceMask;
    GUID InterfaceGuid; // raw-device class and interface class
    WDFDEVICE Device;   // the child once created; NULL when not
    PCWSTR DeviceId;
    PCWSTR DeviceLocation;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT SelfManagedIoInit;
} APP_SERVICE_DESCRIPTOR, *PAPP_SERVICE_DESCRIPTOR;

extern APP_SERVICE_DESCRIPTOR AppServiceTable[APP_SERVICE_COUNT];

BOOLEAN CfaIsFeatureEnabled(WDFDEVICE Device);
BOOLEAN CfaHasConfig(WDFDEVICE Device, USHORT Fid);
VOID CfaDockArmS0Timer(WDFDEVICE Device);
VOID CfaCancelAllTimers(WDFDEVICE Device);
VOID CfaDockConfigForSx(WDFDEVICE Device);
BOOLEAN CfaIsSmartS4Enabled(WDFDEVICE Device);
BOOLEAN CfaIsSmartS5Enabled(WDFDEVICE Device);
NTSTATUS CfaSmartConfigure(WDFDEVICE Device, USHORT Fid);
NTSTATUS TileCreatePdo(WDFDEVICE Device);
BOOLEAN TileIsLedConfigured(WDFDEVICE Device);
NTSTATUS TileSaveConfigToRegistry(WDFDEVICE Device);
NTSTATUS TileStartAdvPolled(WDFDEVICE Device);
NTSTATUS TileNotifyPlatformDsm(WDFDEVICE Device, UCHAR State);
NTSTATUS RpdoCreate(WDFDEVICE Parent, PAPP_SERVICE_DESCRIPTOR Table, UCHAR Index,
                    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL Handler);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL AppServiceEvtIoDeviceControl;

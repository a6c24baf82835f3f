// Services of the app services, CFA, dock and Tile advertising that D0 entry and exit call.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#define APP_SERVICE_COUNT 5

typedef struct _APP_SERVICE_DESCRIPTOR APP_SERVICE_DESCRIPTOR, *PAPP_SERVICE_DESCRIPTOR;
struct _APP_SERVICE_DESCRIPTOR {
    PCWSTR Name;
    ULONG FeatureMask;
    const GUID* InterfaceGuid;
    PCWSTR DeviceId;
    PCWSTR Location;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL Start;
    WDFDEVICE Child;
};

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
NTSTATUS RpdoCreate(WDFDEVICE Parent, PAPP_SERVICE_DESCRIPTOR Table, ULONG Index, UCHAR Flag,
                    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL Handler);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL AppServiceEvtIoDeviceControl;

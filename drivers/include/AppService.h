// The app services: raw child devices through which user-mode app services reach the CFA
// requests and the transmit-power queries, and the one I/O-control handler behind them.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "AppSvcPower.h"
#include "FilterExtension.h"

// I/O control codes: device type 0xFFDC, METHOD_BUFFERED, FILE_ANY_ACCESS.
#define APPSVC_DEVICE_TYPE 0xFFDC
#define APPSVC_CODE(Function) CTL_CODE(APPSVC_DEVICE_TYPE, (Function), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_APPSVC_CFA_SET_CONFIG APPSVC_CODE(0xE81)
#define IOCTL_APPSVC_CFA_START APPSVC_CODE(0xE82)
#define IOCTL_APPSVC_CFA_STOP APPSVC_CODE(0xE83)
#define IOCTL_APPSVC_CFA_GET_CONFIG APPSVC_CODE(0xE84)
#define IOCTL_APPSVC_CFA_DELETE APPSVC_CODE(0xE85)
#define IOCTL_APPSVC_CFA_GET_DATA APPSVC_CODE(0xE86)
#define IOCTL_APPSVC_GET_VERSION APPSVC_CODE(0xE87)
#define IOCTL_APPSVC_CFA_SET_CONFIG_EX APPSVC_CODE(0xE88)
#define IOCTL_APPSVC_LE_MONITOR_ADV APPSVC_CODE(0xE89)
#define IOCTL_APPSVC_LE_CANCEL_MONITOR_ADV APPSVC_CODE(0xE8A)
#define IOCTL_APPSVC_LE_MONITOR_FILTER APPSVC_CODE(0xE8B)
#define IOCTL_APPSVC_LE_SET_SCAN_PARAMS APPSVC_CODE(0xE8C)
#define IOCTL_APPSVC_LE_SET_SCAN_ENABLE APPSVC_CODE(0xE8D)
#define IOCTL_APPSVC_GET_EBRD_VALUES APPSVC_CODE(0xEDB)
#define IOCTL_APPSVC_GET_TX_SAR_LIMITS APPSVC_CODE(0xEDC)
#define IOCTL_APPSVC_GET_SENSOR_TX_LIMITS APPSVC_CODE(0xEDD)
#define IOCTL_APPSVC_GET_TX_EBRD_CONFIG APPSVC_CODE(0xEDE)
#define IOCTL_APPSVC_GET_TX_CONFIG_SOURCES APPSVC_CODE(0xEDF)
#define IOCTL_APPSVC_GET_PPAG_CHINA_STATUS APPSVC_CODE(0xEEF)
#define IOCTL_APPSVC_GET_PPAG_EU_STATUS APPSVC_CODE(0xEF0)
#define IOCTL_APPSVC_GET_PPAG_STATUS APPSVC_CODE(0xEF1)

static_assert(IOCTL_APPSVC_CFA_SET_CONFIG == 0xFFDC3A04u, "SET_CONFIG code");
static_assert(IOCTL_APPSVC_LE_SET_SCAN_ENABLE == 0xFFDC3A34u, "SET_SCAN_ENABLE code");
static_assert(IOCTL_APPSVC_GET_EBRD_VALUES == 0xFFDC3B6Cu, "EBRD values code");
static_assert(IOCTL_APPSVC_GET_TX_CONFIG_SOURCES == 0xFFDC3B7Cu, "config sources code");
static_assert(IOCTL_APPSVC_GET_PPAG_CHINA_STATUS == 0xFFDC3BBCu, "PPAG China code");
static_assert(IOCTL_APPSVC_GET_PPAG_STATUS == 0xFFDC3BC4u, "PPAG status code");

// The app services' own statuses.
#define STATUS_APPSVC_ALREADY_CONFIGURED ((NTSTATUS)0xC006000FL)
#define STATUS_APPSVC_BUSY ((NTSTATUS)0xC0060010L)
#define STATUS_APPSVC_NOT_CONFIGURED ((NTSTATUS)0xC0060011L)

// Interface versions of GET_VERSION.
#define APPSVC_VERSION_BTSC 11u
#define APPSVC_VERSION_OEM 10u

// The custom capability on every app-service interface.
#define APPSVC_CAPABILITY L"Arvex.avqAdvertiser_k2m7t4x9q3w5r"
#define APPSVC_MANUFACTURER L"Arvex Corporation"

// The context of every app-service child device.
typedef struct _CFA_RPDO_DEVICE_DATA {
    WDFDEVICE ParentDevice;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL IoControlHandler;
} CFA_RPDO_DEVICE_DATA, *PCFA_RPDO_DEVICE_DATA;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CFA_RPDO_DEVICE_DATA, GetCfaRpdoDeviceDataUnchecked)

EXTERN_C_START

extern const GUID GUID_AVQ_APPSVC_BTSC;
extern const GUID GUID_AVQ_APPSVC_KOLVAR;
extern const GUID GUID_AVQ_APPSVC_VAMDO;
extern const GUID GUID_AVQ_APPSVC_RENDIX;
extern const GUID GUID_AVQ_APPSVC_OEM_TOOLS;

// The device's context, or NULL when the device carries none.
PCFA_RPDO_DEVICE_DATA GetCfaRpdoDeviceData(WDFDEVICE Device);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL RpdoEvtIoDeviceControl;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT AppServiceEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT KolvarAppServiceEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT VamdoAppServiceEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT RendixAppServiceEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT OemToolsAppServiceEvtDeviceSelfManagedIoInit;
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS
    RpdoSetInterfaceProperties(WDFDEVICE Device, const GUID* InterfaceGuid);

// The transmit-power and PPAG queries (codes 0xFFDC3B6C..0xFFDC3B7C, 0xFFDC3BBC..0xFFDC3BC4):
// TRUE when Code is one of them, with *Status and *Information set; nothing is sent.
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN
    AppServiceTxPowerQuery(tFILTER_EXTENSION* Context, WDFREQUEST Request,
                           size_t OutputBufferLength, ULONG Code, NTSTATUS* Status,
                           ULONG_PTR* Information);

EXTERN_C_END

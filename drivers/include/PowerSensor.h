// The platform power sensor module and the driver's side of it. PASSIVE_LEVEL.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <wpp.h>

#include "FilterExtension.h"
#include "PlatformTables.h"

// Context of the sensor's work item (never read).
typedef struct _SARWORKITEM_CONTEXT {
    ULONG Value;
} SARWORKITEM_CONTEXT, *PSARWORKITEM_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SARWORKITEM_CONTEXT, GetSarWorkItemContext)

extern const POWER_SENSOR_DESCRIPTOR PowerSensorSarDescriptor;

// Registers and starts the sensor for Device with the client's callbacks (copied). Returns the
// start's result; STATUS_WMI_GUID_NOT_FOUND when the platform has no sensor.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    PowerSensorInit(_In_ WDFDEVICE Device, _In_ const POWER_SENSOR_CALLBACKS* Callbacks,
                    _In_ ULONG Mode, _In_ UCHAR HoldPowerReference, _In_opt_ RECORDER_LOG IfrLog,
                    _In_ ULONG GlaiValue, _In_ PPOWER_SENSOR_CONTEXT ClientContext);
// Stops the notifications and closes the event block; work already queued has run on return.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PowerSensorUnregister(VOID);

POWER_SENSOR_QUERY PowerSensorQuery;
POWER_SENSOR_APPLY PowerSensorApply;

// Zeroes the module's state, as a fresh load of the image finds it. DriverEntry only.
VOID PowerSensorModuleReset(VOID);
// The module's own sensor context (tests and diagnostics).
PPOWER_SENSOR_CONTEXT PowerSensorModuleContext(VOID);

VOID PowerSensorSetVersion(_In_ ULONG Major, _In_ ULONG Minor);
PVOID PowerSensorGetBlock(_In_ PPOWER_SENSOR_CONTEXT Context);
const POWER_SENSOR_DESCRIPTOR* PowerSensorGetDescriptor(_In_ PPOWER_SENSOR_CONTEXT Context);
VOID PowerSensorSetBlock(_In_ PPOWER_SENSOR_CONTEXT Context, _In_opt_ PVOID Block);
VOID PowerSensorSetDescriptor(_In_ PPOWER_SENSOR_CONTEXT Context,
                              _In_ const POWER_SENSOR_DESCRIPTOR* Descriptor);
VOID PowerSensorResetSets(_In_ PPOWER_SENSOR_CONTEXT Context);

// The first instance name of a WNODE_ALL_DATA of Size bytes, pointing into Data; every byte of
// the name lies inside Data.
NTSTATUS PowerSensorFirstInstanceName(_In_reads_bytes_(Size) const UCHAR* Data, _In_ ULONG Size,
                                      _Out_ PUNICODE_STRING Name);

// Table reload into the module's tables, handed to the client through its result callbacks.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PowerSensorReloadEbrd(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PowerSensorReloadBrds(_In_ WDFDEVICE Device);
NTSTATUS PowerSensorCheckEbrd(_In_ const UCHAR* Variable, _In_ ULONG Revision);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PowerSensorReadUefiBrds(VOID);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PowerSensorReadAcpiBrds(_In_ WDFDEVICE Device);
NTSTATUS PowerSensorStoreAcpiBrds(_In_reads_bytes_(OutputLength) const UCHAR* Output,
                                  _In_ ULONG OutputLength, _Out_ PBOOLEAN HandOver);

// The driver's client callbacks.
VOID RegisterPowerSensor(_In_ tFILTER_EXTENSION* Context);
POWER_SENSOR_TAKE_RESULT SensorTakeBrdsResult;
POWER_SENSOR_TAKE_RESULT SensorTakeEbrdResult;
POWER_SENSOR_DEVICE_QUERY SensorGetDevicePowerState;
POWER_SENSOR_DEVICE_QUERY SensorMayPowerUp;
POWER_SENSOR_DEVICE_QUERY SensorIsNotificationBlocked;
// Fills the client callback table for the controller's generation.
VOID SensorBuildCallbacks(_In_ tFILTER_EXTENSION* Context, _Out_ PPOWER_SENSOR_CALLBACKS Table);

// Wakes a controller idling in D2 through the Bluetooth stack.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WakeControllerViaStack(_In_ WDFDEVICE Device);

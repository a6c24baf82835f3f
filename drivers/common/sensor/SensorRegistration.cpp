// Registration of the WMI power sensor with the device's SAR writers, and the small client
// callbacks through which the sensor hands reloaded tables back and asks about the device.
// PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "EventReport.h"
#include "PlatformConfig.h"
#include "PowerSensor.h"
#include "TxPower.h"

// Wires the power sensor embedded in the device context to this driver. Registration fills a
// callback table by controller generation, starts the sensor with it and records the outcome in
// the trace, as an ETW event and, if enabled, in the event log. Later the sensor calls back
// through that table: the two take-result callbacks copy its tables and selected sets into the
// filter extension, and the others answer queries about the device. SensorRegistered carries the
// outcome on to clean-up.
#define EVTLOG_SENSOR_REGISTERED ((NTSTATUS)0x4006072DL)
#define EVTLOG_SENSOR_REGISTRATION_FAILED ((NTSTATUS)0x80060752L)

_Use_decl_annotations_ VOID SensorBuildCallbacks(tFILTER_EXTENSION* Context,
                                                 PPOWER_SENSOR_CALLBACKS Table)
{
    // Zeroing first means a controller of neither generation leaves the three SAR setters NULL,
    // while the six device callbacks below are set for every controller.
    RtlZeroMemory(Table, sizeof(*Table));
    if (IsNewGenController(Context)) {
        Table->SetDynamicSar = TxPwrSetDynSar;
        Table->SetDefaultPower = TxPwrSetOtpPwrModeSar;
        Table->SetBiosPower = TxPwrSetIncPwrModeSar;
    } else if (IsOldGenController(Context)) {
        Table->SetDynamicSar = TxPwrSetDynSarEbrdRev1;
        Table->SetDefaultPower = TxPwrSetDefaultBrdsRev2Sar;
        Table->SetBiosPower = TxPwrSetBrdsRev2Sar;
    }
    Table->WakeController = WakeControllerViaStack;
    Table->TakeBrdsResult = SensorTakeBrdsResult;
    Table->TakeEbrdResult = SensorTakeEbrdResult;
    Table->GetDevicePowerState = SensorGetDevicePowerState;
    Table->MayPowerUp = SensorMayPowerUp;
    Table->IsNotificationBlocked = SensorIsNotificationBlocked;
}

// Without a context or device it returns before touching any sensor state. SensorRegistered ends
// as 0 only when the WMI GUID is missing; success and every other failure leave it 1.
_Use_decl_annotations_ VOID RegisterPowerSensor(tFILTER_EXTENSION* Context)
{
    POWER_SENSOR_CALLBACKS callbacks;
    PPOWER_SENSOR_CONTEXT sensor;
    NTSTATUS status;

    PAGED_CODE();

    if (Context == NULL || Context->Device == NULL) {
        return;
    }
    sensor = &Context->PowerSensor;
    sensor->Device = Context->Device;
    sensor->EbrdInvalid = 0;
    sensor->HoldPowerReference = 0;
    // The table lives on this stack frame, so its address is good only until this function
    // returns.
    SensorBuildCallbacks(Context, &callbacks);
    // Must precede PowerSensorInit, which receives the context holding this event. It starts
    // non-signaled and, as a notification event, stays signaled once set until it is reset.
    KeInitializeEvent(&sensor->Event, NotificationEvent, FALSE);

    status = PowerSensorInit(Context->Device, &callbacks, Context->TestMode, 0, Context->IfrLog,
                             Context->GlaiValue, sensor);
    // Tested ahead of NT_SUCCESS because this is an error status too; the general failure branch
    // would mark the sensor as registered.
    if (status == STATUS_WMI_GUID_NOT_FOUND) {
        sensor->SensorRegistered = 0;
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "no power sensor: 0x%08X",
                 (unsigned)status);
        if (BtFdEventEnabled(&SensorRegistrationFailedEvent)) {
            (VOID)
                EtwWriteEventS(&SensorRegistrationFailedEvent, NULL, "Sensor Registration Failed");
        }
        if (Context->EventLogEnabled == 1) {
            WriteErrorLogEntry(Context->Device, EVTLOG_SENSOR_REGISTRATION_FAILED, NULL, 0,
                               L"Sensor Registration Failed");
        }
        return;
    }

    // Registered for the clean-up's sake, whatever the start did: a callback that was set
    // stays set until the sensor is unregistered.
    sensor->SensorRegistered = 1;
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PLATFORM,
                 "power sensor registration failed: 0x%08X", (unsigned)status);
        if (BtFdEventEnabled(&SensorRegistrationFailedEvent)) {
            (VOID)
                EtwWriteEventS(&SensorRegistrationFailedEvent, NULL, "Sensor Registration Failed");
        }
        if (Context->EventLogEnabled == 1) {
            // Here the status itself is passed as the entry's data, since several failures can end
            // up in this branch; the missing-GUID branch has just one cause and passes none.
            WriteErrorLogEntry(Context->Device, EVTLOG_SENSOR_REGISTRATION_FAILED, &status,
                               sizeof(status), L"Sensor Registration Failed");
        }
        return;
    }
    TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "power sensor registered");
    if (BtFdEventEnabled(&SensorRegisteredEvent)) {
        (VOID) EtwWriteEventS(&SensorRegisteredEvent, NULL, "WMI Sensor Registration successful");
    }
    if (Context->EventLogEnabled == 1) {
        WriteErrorLogEntry(Context->Device, EVTLOG_SENSOR_REGISTERED, NULL, 0,
                           L"Sensor Registration success");
    }
}

// Copies the selection and mode flag for any controller, then the table of the matching
// generation. A NULL device or sensor changes nothing.
_Use_decl_annotations_ VOID SensorTakeBrdsResult(PPOWER_SENSOR_CONTEXT Sensor, WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL || Sensor == NULL) {
        return;
    }
    ctx->PowerSensor.SelectedSetA = Sensor->SelectedSetA;
    ctx->SarModeFlag = Sensor->SarModeFlag;
    if (IsNewGenController(ctx)) {
        RtlCopyMemory(&ctx->BrdsTable, &Sensor->BrdsTable, sizeof(SAR_BRDS_TABLE));
    } else if (IsOldGenController(ctx)) {
        // Taken whatever the table's revision: with revision 1, for example, set B is updated but
        // the context's table stays as it was.
        ctx->PowerSensor.SelectedSetB = Sensor->SelectedSetB;
        // Only a revision-2 table the sensor read replaces the platform's.
        if (Sensor->BrdsRev2Table.Revision == 2) {
            RtlCopyMemory(&ctx->BrdsRev2Table, &Sensor->BrdsRev2Table, sizeof(SAR_BRDS_REV2_TABLE));
        }
    }
}

_Use_decl_annotations_ VOID SensorTakeEbrdResult(PPOWER_SENSOR_CONTEXT Sensor, WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL || Sensor == NULL) {
        return;
    }
    ctx->PowerSensor.SelectedSetA = Sensor->SelectedSetA;
    // Copied before the test so that a failed reload also clears the context's flag. With any
    // value but 1 the old table bytes remain in place, and EbrdValid is what tells readers not to
    // use them.
    ctx->EbrdValid = Sensor->EbrdValid;
    if (ctx->EbrdValid != 1) {
        return;
    }
    if (IsNewGenController(ctx)) {
        RtlCopyMemory(&ctx->EbrdTable, &Sensor->EbrdTable, sizeof(SAR_EBRD_TABLE));
    } else if (IsOldGenController(ctx)) {
        ctx->PowerSensor.SelectedSetB = Sensor->SelectedSetB;
        RtlCopyMemory(&ctx->EbrdRev1Table, &Sensor->EbrdRev1Table, sizeof(SAR_EBRD_REV1_TABLE));
    }
}

// A missing device or extension yields STATUS_INVALID_PARAMETER, 0xC000000D, which is negative as
// a LONG (-1073741811), so callers have to check for it before using the result as a power state.
_Use_decl_annotations_ LONG SensorGetDevicePowerState(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    return (ctx != NULL) ? ctx->DevicePowerState : (LONG)STATUS_INVALID_PARAMETER;
}

// Answers 0 for every device, NULL included, because the handle is never looked at.
_Use_decl_annotations_ LONG SensorMayPowerUp(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return 0;
}

// A constant 0 too, with no device state consulted.
_Use_decl_annotations_ LONG SensorIsNotificationBlocked(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return 0;
}

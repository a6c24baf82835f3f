// D0 exit: power-down. Records the target state, stops what runs only in D0, powers the
// controller down with the commands that suit the system and the controller generation, tells
// it the host enters S5, and programs the advertising that must outlive sleep, hibernation or
// shutdown. PASSIVE_LEVEL, in the framework's power-down sequence; no failure of a power-down
// command fails D0 exit.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AppSvcPower.h"
#include "AppSvcCfa.h"
#include "AppSvcTile.h"
#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "DriverContext.h"
#include "DriverUtils.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "Platform.h"
#include "PlatformConfig.h"

#define EVTLOG_DEVICE_RESET_TIMEOUT ((NTSTATUS)0xC0060749L)
// The top two bits of an NTSTATUS carry the severity, so 0xC0060749 is logged as an error and
// 0x4006072E as information. The unregistration entry therefore stays informational even when its
// text says that it failed.
#define EVTLOG_SENSOR_UNREGISTRATION ((NTSTATUS)0x4006072EL)
#define D0_EXIT_TILE_DUMP_BYTES 400

// These two values go only into CfaConfiguredEvent, where they tell the hibernation case from the
// shutdown case. CfaSmartConfigure gets the same feature id in both.
#define CFA_SMART_STATE_S4 3
#define CFA_SMART_STATE_S5 4

// Used on the removed-device path, which passes the status on as the result of D0 exit, and on the
// ordinary way to D3, which drops it.
static NTSTATUS D0ExitUnregisterSensor(tFILTER_EXTENSION* Context)
{
    NTSTATUS status;
    BOOLEAN ok;

    // Cleared before the call, so the context shows no registered sensor even when unregistration
    // fails.
    Context->PowerSensor.SensorRegistered = 0;
    status = PowerSensorUnregister();
    ok = NT_SUCCESS(status) ? TRUE : FALSE;
    TraceDev(Context, ok ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_PNP,
             "sensor unregistration: 0x%08X", (unsigned)status);
    // The ETW event and the event log entry have separate switches, so either can appear without
    // the other.
    if (BtFdEventEnabled(&SensorUnregisteredEvent)) {
        (VOID) EtwWriteEventS(&SensorUnregisteredEvent, NULL,
                              ok ? "Sensor UnRegistration successful"
                                 : "Sensor UnRegistration failed");
    }
    if (Context->EventLogEnabled == 1) {
        WriteErrorLogEntry(Context->Device, EVTLOG_SENSOR_UNREGISTRATION, NULL, 0,
                           ok ? L"Sensor UnRegistration Successful"
                              : L"Sensor UnRegistration failed");
    }
    return status;
}

//
// The controller is gone or being re-enumerated: nothing is sent to it.
//
static NTSTATUS D0ExitRemovedDevice(tFILTER_EXTENSION* Context)
{
    NTSTATUS status = STATUS_SUCCESS;

    Context->DbgInterfaceActive = 0;
    // The caller comes here when Removed is 1 or CyclePortDone is set. With CyclePortDone clear,
    // only a removed device whose reset is still pending is reported as a timeout.
    if (Context->ResetPending && !Context->CyclePortDone) {
        if (BtFdEventEnabled(&DeviceResetFailedEvent)) {
            (VOID) EtwWriteEventS(&DeviceResetFailedEvent, NULL, "Device Reset failed");
        }
        // Written whatever EventLogEnabled says.
        WriteErrorLogEntry(Context->Device, EVTLOG_DEVICE_RESET_TIMEOUT, NULL, 0,
                           L"Device Reset Timeout");
    }
    // The sensor is unregistered here too, because this path returns before the D3 block that
    // would otherwise do it. Its status is the only one that can turn this function's result into
    // a failure.
    if (Context->EbrdValid == 1 && IsNewGenController(Context)) {
        status = D0ExitUnregisterSensor(Context);
    }
    return status;
}

//
// The power-down commands. Returns FALSE when a failed HCI_Reset or OFF ends the sequence.
//
static BOOLEAN D0ExitPowerDownCommands(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                       PAVQUSB_DRIVER_EXTENSION DriverContext)
{
    UCHAR variant = Context->LegacyVersion[LEGACY_VER_HW_VARIANT];
    // Either a configured Tile LED or an enabled dock holds back the FC9F OFF command, on both
    // system branches below. The other commands are sent regardless.
    BOOLEAN keepOn = (TileIsLedConfigured(Device) || Context->DockEnabled == 1) ? TRUE : FALSE;
    NTSTATUS status;

    // Windows 7 gets no HCI_Reset and no S5 notice, and results are ignored, so this branch cannot
    // stop the caller. Variant 12 gets FC0B and, unless keepOn is set, FC9F; variant 7 gets only
    // FC3F; variant 11 gets nothing.
    if (IsWindows7()) {
        if (variant > 11) {
            (VOID) SendVendorOnOffCmdFC0B(Device, FALSE);
            if (!keepOn) {
                (VOID) SendVendorOnOffCmdFC9F(Device, FALSE, FALSE);
            }
        }
        if (variant == 7) {
            (VOID) SendVendorCmdFC3F(Device, TRUE);
        }
        return TRUE;
    }

    // The stack's own HCI_Reset, when it was the last command, already reset the controller.
    if (Context->LastCommandOpcode != 0x0C03) {
        // Opcode 0x0C03 is command group 0x03 shifted left by ten bits, plus command 0x003.
        status = SendHciReset(Device);
        if (status < 0) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "HCI_Reset at power-down: 0x%08X",
                     (unsigned)status);
            return FALSE;
        }
    }
    // DevicePowerState was set from the target state by the D0 exit callback just before, so this
    // test depends on that assignment coming first. A failed notice is only traced and the
    // sequence goes on.
    if (DriverContext->EtwRegHandle != 0 && (Context->DevicePowerState == WdfPowerDeviceD3 ||
                                             Context->DevicePowerState == WdfPowerDeviceD3Final)) {
        status = SendS5Notification(Device, S5_NOTICE_ENTRY);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "S5 entry notice: 0x%08X",
                     (unsigned)status);
        }
    }
    if (Context->TlvVersion == 1 || variant > 11) {
        // The DDC entry is written before OFF can be sent, and its failure does not hold OFF back.
        if (Context->EventLogEnabled == 1) {
            status = DdcWriteFixedTemplate(Device, FALSE);
            if (!NT_SUCCESS(status)) {
                TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "fixed DDC entry: 0x%08X",
                         (unsigned)status);
            }
        }
        if (!keepOn) {
            status = SendVendorOnOffCmdFC9F(Device, FALSE, TRUE);
            if (status < 0) {
                TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "OFF at power-down: 0x%08X",
                         (unsigned)status);
                // FALSE makes the caller skip the Tile, CFA and dock configuration as well, while
                // D0 exit still reports success.
                return FALSE;
            }
        }
    }
    return TRUE;
}

// The platform is told 1 only after advertising has really started. One trace serves both steps,
// so the status in it belongs to whichever of them failed.
static VOID D0ExitStartTile(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    NTSTATUS status = TileStartAdvPolled(Device);

    if (NT_SUCCESS(status)) {
        status = TileNotifyPlatformDsm(Device, 1);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "Tile advertising: 0x%08X",
                 (unsigned)status);
    }
}

//
// Tile on the way down: the configuration is saved and the platform told; then the first case
// the policy allows starts the set polled. One start at most: a hibernation or sleep to D3 with
// the radio state also set would meet a set already enabled (Command Disallowed).
//
static VOID D0ExitTile(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                       WDF_POWER_DEVICE_STATE TargetState, POWER_ACTION Action)
{
    BOOLEAN tileSupported = IsFeatureSupported(Device, FEATURE_TILE);
    const TILE_BTLC_BLOCK* policy = &Context->TileBtlc;
    NTSTATUS status;

    if (tileSupported && Context->TileConfig.Enabled == 1) {
        (VOID) TileSaveConfigToRegistry(Device);
        // This notice, with value 2, comes before any start below, so a successful start leaves 1
        // as the last value the platform was told.
        status = TileNotifyPlatformDsm(Device, 2);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "Tile leaves D0: 0x%08X",
                     (unsigned)status);
        }
        // Only bit 0 of the mode fields counts. With ModeS4 equal to 2, hibernation fails this
        // test and falls through, and can still start the set in the last branch if the target is
        // D3, the radio is off and TileInAPM is 1.
        if (Action == PowerActionHibernate && policy->TileMode != 0 &&
            (policy->ModeS4 & 1) != 0) {
            D0ExitStartTile(Device, Context);
        } else if ((Action == PowerActionShutdown || Action == PowerActionShutdownOff) &&
                   policy->TileMode != 0 && (policy->ModeS5 & 1) != 0) {
            D0ExitStartTile(Device, Context);
        } else if (TargetState == WdfPowerDeviceD3 && Context->RadioState == RADIO_STATE_OFF &&
                   policy->TileInAPM == 1) {
            D0ExitStartTile(Device, Context);
        }
    }
    // The dump depends on TileBtlc.Valid and not on Enabled, so it is written even when no
    // advertising was started.
    if (tileSupported && Context->TileBtlc.Valid == 1) {
        TraceHexDump(Context, "Tile ctx on D0Exit: ", (const UCHAR*)&Context->TileConfig,
                     D0_EXIT_TILE_DUMP_BYTES, FALSE);
    }
}

// Acts only on hibernation and shutdown; for an ordinary sleep action neither branch matches and
// nothing is configured. A failed configuration shows only in the event, if that is enabled, and
// does not reach the caller.
static VOID D0ExitCfaSmart(WDFDEVICE Device, tFILTER_EXTENSION* Context, POWER_ACTION Action)
{
    NTSTATUS status;

    if (!CfaIsFeatureActive(Device)) {
        TraceDev(Context, TRACE_LEVEL_VERBOSE, TRACE_PNP, "CFA not active");
        return;
    }
    if (Action == PowerActionHibernate && CfaIsSmartS4Enabled(Device)) {
        status = CfaSmartConfigure(Device, FEATURE_CFA_SMART_FID);
        if (BtFdEventEnabled(&CfaConfiguredEvent)) {
            (VOID) EtwWriteEventHD3SD(&CfaConfiguredEvent, NULL, FEATURE_CFA_SMART_FID,
                                      CFA_SMART_STATE_S4, Context->RadioState, 0,
                                      "CFA Smart configuration for s4", (ULONG)status);
        }
    } else if ((Action == PowerActionShutdown || Action == PowerActionShutdownOff) &&
               CfaIsSmartS5Enabled(Device)) {
        status = CfaSmartConfigure(Device, FEATURE_CFA_SMART_FID);
        if (BtFdEventEnabled(&CfaConfiguredEvent)) {
            (VOID) EtwWriteEventHD3SD(&CfaConfiguredEvent, NULL, FEATURE_CFA_SMART_FID,
                                      CFA_SMART_STATE_S5, Context->RadioState, 0,
                                      "CFA Smart configuration for S5", (ULONG)status);
        }
    }
}

// Failure is returned only for a missing context or, on the removed-device path, a failed sensor
// unregistration. The advertising work must stay behind the power-down commands, since an
// HCI_Reset would end any advertising started earlier.
_Use_decl_annotations_ NTSTATUS FilterEvtDeviceD0Exit(WDFDEVICE Device,
                                                      WDF_POWER_DEVICE_STATE TargetState)
{
    PAGED_CODE();
    PAVQUSB_DRIVER_EXTENSION driverContext;
    tFILTER_EXTENSION* ctx;
    POWER_ACTION action;
    WDFDRIVER driver;
    NTSTATUS status;

    ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    driver = WdfGetDriver();
    driverContext = (driver != NULL) ? GetDriverExtension(driver) : NULL;
    if (ctx == NULL || driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "D0 exit without context: 0x%08X",
                    (unsigned)STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    // The Tile re-arm of a host reset finishes before anything here changes the device.
    TileDrainResetWorkItem(ctx);
    action = WdfDeviceGetSystemPowerAction(Device);
    // The action and target state are stored before the early returns below, so the removed-device
    // and D2 paths record them too.
    ctx->SystemPowerState = (ULONG)action;
    TraceD0ExitTargetState(ctx, TargetState, action);
    ctx->DevicePowerState = (LONG)TargetState;
    ctx->TargetPowerState = (ULONG)TargetState;
    if (ctx->TestMode) {
        (VOID) StopUsbReaders(Device);
    }
    // Tested before the target state, so a removed device takes this path even when the target is
    // D2.
    if (ctx->Removed == 1 || ctx->CyclePortDone) {
        return D0ExitRemovedDevice(ctx);
    }
    if (TargetState == WdfPowerDeviceD2) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PNP, "D2: the controller stays as it is");
        return STATUS_SUCCESS;
    }
    // The framework's enumeration places D3Final and PrepareForHibernation after D3, so this
    // comparison takes them in as well. The radio state test further down names D3 and D3Final
    // only.
    if (TargetState >= WdfPowerDeviceD3) {
        if (ctx->EbrdValid == 1 && IsNewGenController(ctx)) {
            (VOID) D0ExitUnregisterSensor(ctx);
            if (ctx->BrdsLegacy.Enable != 0 && ctx->BrdsTable.Revision == 1) {
                status = TxPwrSetIncPwrModeSar(Device, 0);
                if (!NT_SUCCESS(status)) {
                    TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "SAR power mode: 0x%08X",
                             (unsigned)status);
                }
            }
        }
        ctx->DbgInterfaceActive = 0;
    }
    // D3 queues the radio state work whatever the radio state is, D3Final only while the radio is
    // on.
    if (TargetState == WdfPowerDeviceD3 ||
        (TargetState == WdfPowerDeviceD3Final && ctx->RadioState == RADIO_STATE_ON)) {
        status = QueueRadioStateWorkItem(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "radio state: 0x%08X", (unsigned)status);
        }
    }
    if (ctx->DockS0TimerPending) {
        // TRUE makes the stop wait for a running timer callback, which is allowed only at
        // PASSIVE_LEVEL. The exchange then changes the flag only if it is still 1, so a value
        // already changed by other code is left alone.
        WdfTimerStop(ctx->DockS0Timer, TRUE);
        (VOID) InterlockedCompareExchange16((volatile SHORT*)&ctx->DockS0TimerPending, 0, 1);
    }
    // Every delayed configuration goes, whatever services the controller offers: none may fire
    // into a device that leaves D0. Timers are stopped before the advertising lock is taken.
    CfaCancelAllTimers(Device);

    if (!D0ExitPowerDownCommands(Device, ctx, driverContext)) {
        // Returns before the advertising lock is taken, so there is nothing to release.
        return STATUS_SUCCESS;
    }
    // One hold of the lock covers all three steps. The helpers called under it must not take it
    // themselves, and a new early return between here and the release would leave it held.
    AdvLockAcquire(ctx);
    D0ExitTile(Device, ctx, TargetState, action);
    D0ExitCfaSmart(Device, ctx, action);
    CfaDockConfigForSx(Device);
    AdvLockRelease(ctx);
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PNP, "D0 exit done");
    return STATUS_SUCCESS;
}

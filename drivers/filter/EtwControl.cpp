// BtFdEtw control provider: registration and the enable callback.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Filter.h"

// {6C1B3D52-4E2A-4C1F-9A57-2B8E0F6D4A11}
const GUID BtFdEtwProviderGuid = {
    0x6c1b3d52, 0x4e2a, 0x4c1f, {0x9a, 0x57, 0x2b, 0x8e, 0x0f, 0x6d, 0x4a, 0x11}};

#define BTFD_ETW_LEVEL_FIRST 0xA1
#define BTFD_ETW_LEVEL_LAST 0xA4
#define BTFD_HOST_NOTIFY_PRESET 7
#define BTFD_HOST_NOTIFY_CONTROL_DISABLED 8

static VOID BtFdEtwWrite(PAVQUSB_DRIVER_EXTENSION DriverContext, PCWSTR Text)
{
    if (DriverContext->EtwRegHandle != 0) {
        (VOID) EtwWriteString(DriverContext->EtwRegHandle, 0, 0, NULL, Text);
    }
}

// PASSIVE_LEVEL, from DriverEntry. FALSE only without a driver context.
BOOLEAN BtFdEtwRegister(WDFDRIVER Driver)
{
    NTSTATUS status;
    REGHANDLE handle = 0;
    PAVQUSB_DRIVER_EXTENSION driverContext = GetDriverExtension(Driver);

    if (driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "no driver context");
        return FALSE;
    }

    // Preset before registering: the enable callback may run inside EtwRegister and store a
    // level, which must survive.
    driverContext->EtwPreset = AVQ_ETW_NONE;
    driverContext->EtwLevel = AVQ_ETW_NONE;
    driverContext->EtwRegHandle = 0;

    status = EtwRegister(&BtFdEtwProviderGuid, BtFdEtwEnableCb, Driver, &handle);
    if (!NT_SUCCESS(status)) {
        driverContext->EtwRegHandle = 0;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "ETW Registration Unsuccessful %#x",
                    (unsigned)status);
        return TRUE;
    }
    driverContext->EtwRegHandle = handle;
    BtFdEtwWrite(driverContext, L"ETW Registration successful");
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ETW, "ETW Registration successful");
    return TRUE;
}

// PASSIVE_LEVEL, from the unload path. FALSE only without a driver context.
BOOLEAN BtFdEtwUnregister(WDFDRIVER Driver)
{
    NTSTATUS status;
    PAVQUSB_DRIVER_EXTENSION driverContext = GetDriverExtension(Driver);

    if (driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "no driver context");
        return FALSE;
    }
    if (driverContext->EtwRegHandle == 0) {
        return TRUE;
    }
    BtFdEtwWrite(driverContext, L"ETW UnRegistration triggered");
    status = EtwUnregister(driverContext->EtwRegHandle);
    if (NT_SUCCESS(status)) {
        driverContext->EtwRegHandle = 0;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "EtwUnregister failed %#x", (unsigned)status);
    }
    return TRUE;
}

// Writes one of the provider's acknowledgement strings to its own sessions.
static VOID BtFdEtwSay(PAVQUSB_DRIVER_EXTENSION DriverContext, PCWSTR Text)
{
    BtFdEtwWrite(DriverContext, Text);
}

static BOOLEAN BtFdEtwLevelInRange(UCHAR Level)
{
    return (Level >= BTFD_ETW_LEVEL_FIRST && Level <= BTFD_ETW_LEVEL_LAST) ? TRUE : FALSE;
}

// An idle device is woken through the stack first. FALSE when it is not awake.
static BOOLEAN BtFdEtwWakeIfIdle(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    NTSTATUS status;

    if (Context->DevicePowerState != WdfPowerDeviceD2) {
        return TRUE;
    }
    status = WakeControllerViaStack(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_ETW, "wake for the control channel 0x%08X",
                 (unsigned)status);
        return FALSE;
    }
    return TRUE;
}

// A device published by device add may not be built yet: nothing is sent before its first D0
// entry has given it a USB target.
static BOOLEAN BtFdEtwDeviceInD0(tFILTER_EXTENSION* Context)
{
    return (Context->DevicePowerState == WdfPowerDeviceD0 && Context->UsbDevice != NULL) ? TRUE
                                                                                         : FALSE;
}

static VOID BtFdEtwEnable(PAVQUSB_DRIVER_EXTENSION DriverContext, WDFDEVICE Device,
                          tFILTER_EXTENSION* Context, UCHAR Level, ULONGLONG MatchAnyKeyword)
{
    NTSTATUS status;

    BtFdEtwSay(DriverContext, L"Under Etw Enable Control");
    if ((ULONG)(MatchAnyKeyword & 0xFFFFFFFFull) != BTFD_ETW_CONTROL_KEY) {
        BtFdEtwSay(DriverContext, L"New preset: BtFdEtwEnableCb: wrong magicKey");
        return;
    }
    if (Context->RadioState == RADIO_STATE_OFF) {
        if (BtFdEtwLevelInRange(Level)) {
            DriverContext->EtwPreset = (UCHAR)(Level - BTFD_ETW_LEVEL_FIRST);
            BtFdEtwSay(DriverContext, L"BT Radio is in off state");
        }
        return;
    }
    // Bookkeeping only: the command carries the preset of this request's level.
    if (DriverContext->EtwPreset != AVQ_ETW_NONE) {
        DriverContext->EtwPreset = AVQ_ETW_NONE;
    } else if (DriverContext->EtwLevel != AVQ_ETW_NONE) {
        DriverContext->EtwLevel = AVQ_ETW_NONE;
    } else if (BtFdEtwLevelInRange(Level)) {
        DriverContext->EtwLevel = Level;
    } else {
        return;
    }
    if (!BtFdEtwWakeIfIdle(Device, Context)) {
        return;
    }
    if (!BtFdEtwDeviceInD0(Context) || !BtFdEtwLevelInRange(Level)) {
        return;
    }
    status = SendHostNotifyCommand(Device, BTFD_HOST_NOTIFY_PRESET,
                                   (UCHAR)(Level - BTFD_ETW_LEVEL_FIRST), 1);
    if (NT_SUCCESS(status)) {
        (VOID) SendLocalTimeCommand(Device);
    }
}

// The disable carries no keyword of the session that went (ETW passes level and keywords 0), so
// it is not gated by the control key.
static VOID BtFdEtwDisable(PAVQUSB_DRIVER_EXTENSION DriverContext, WDFDEVICE Device,
                           tFILTER_EXTENSION* Context)
{
    if (DriverContext->EtwRegHandle == 0) {
        return;
    }
    BtFdEtwSay(DriverContext, L"Under Etw Disable Control");
    if (!BtFdEtwWakeIfIdle(Device, Context)) {
        return;
    }
    if (BtFdEtwDeviceInD0(Context)) {
        (VOID) SendHostNotifyCommand(Device, BTFD_HOST_NOTIFY_CONTROL_DISABLED, 0, 0);
    }
}

// ETW enable callback of the control provider; the context is the framework driver object.
// PASSIVE_LEVEL, on the thread that changes the session. The filter device is read under the
// driver's wait lock and referenced while the callback uses it.
VOID NTAPI BtFdEtwEnableCb(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                           ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                           PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext)
{
    PAVQUSB_DRIVER_EXTENSION driverContext;
    tFILTER_EXTENSION* ctx;
    WDFDEVICE device;

    UNREFERENCED_PARAMETER(SourceId);
    UNREFERENCED_PARAMETER(MatchAllKeyword);
    UNREFERENCED_PARAMETER(FilterData);

    if (CallbackContext == NULL) {
        return;
    }
    driverContext = GetDriverExtension((WDFDRIVER)CallbackContext);
    if (driverContext == NULL) {
        return;
    }
    // The wait lock exists once DriverEntry created it; a session enabled before that (inside
    // the registration) finds no device anyway.
    device = NULL;
    if (driverContext->WaitLock != NULL) {
        WdfWaitLockAcquire(driverContext->WaitLock, NULL);
        device = driverContext->FilterDevice;
        if (device != NULL) {
            WdfObjectReference(device);
        }
        WdfWaitLockRelease(driverContext->WaitLock);
    }
    if (device == NULL) {
        // Before the first device (and always in test mode) a level is only remembered.
        if (BtFdEtwLevelInRange(Level)) {
            driverContext->EtwLevel = Level;
        }
        return;
    }
    ctx = GetFilterExtension(device);
    if (ctx != NULL) {
        if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
            BtFdEtwEnable(driverContext, device, ctx, Level, MatchAnyKeyword);
        } else if (ControlCode == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
            BtFdEtwDisable(driverContext, device, ctx);
        }
    }
    WdfObjectDereference(device);
}

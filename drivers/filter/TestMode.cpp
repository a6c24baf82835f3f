// Test-mode function device: with "Test Mode" set the driver owns the USB pipes and offers the
// HCI traffic only through the debug device interface, one child device per instance slot.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "Controller.h"
#include "ControllerAccess.h"
#include "DbgDevIfc.h"
#include "DriverContext.h"
#include "Filter.h"
#include "FilterExtension.h"
#include "Platform.h"
#include "Recovery.h"
#include "VendorCmdHelpers.h"

// No slot held: 0 is a real slot, so the sentinel is not 0.
#define TEST_MODE_NO_SLOT 0xFFFFFFFFu
#define TEST_MODE_DEFAULT_IDLE_MS 2000
// A time-out of more seconds than this would overflow when turned into milliseconds.
#define TEST_MODE_MAX_IDLE_SECONDS (0xFFFFFFFFu / 1000u)

NTSTATUS TestModeConfigureReaders(PUSB_SUB_CONTEXT SubContext);

static EVT_WDF_DEVICE_PREPARE_HARDWARE TestModeEvtDevicePrepareHardware;
static EVT_WDF_DEVICE_RELEASE_HARDWARE TestModeEvtDeviceReleaseHardware;
static EVT_WDF_OBJECT_CONTEXT_CLEANUP TestModeEvtDeviceCleanup;

//
// Reads one REG_DWORD of the driver Parameters key; a missing value leaves 0. PASSIVE_LEVEL.
//
NTSTATUS TestModeReadParameter(WDFDRIVER Driver, PCWSTR Name, PULONG Value)
{
    UNICODE_STRING name;
    WDFKEY key = NULL;
    NTSTATUS status;

    PAGED_CODE();

    *Value = 0;
    status =
        WdfDriverOpenParametersRegistryKey(Driver, GENERIC_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlInitUnicodeString(&name, Name);
    status = WdfRegistryQueryULong(key, &name, Value);
    WdfRegistryClose(key);
    return status;
}

// Gives back the instance slot and the recorder log with its bug-check record, once: from a
// failed add and from the device's cleanup.
static VOID TestModeReleaseInstance(tFILTER_EXTENSION* Ctx, PAVQUSB_DRIVER_EXTENSION DriverCtx)
{
    ULONG slot = Ctx->UsbSubContext.InstanceSlot;

    // The record may be registered without a log; deregistering one that is not is harmless.
    IfrLogDelete(&Ctx->BugCheckRecord, Ctx->IfrLog);
    Ctx->IfrLog = NULL;
    if (Ctx->DbgDevice != NULL) {
        DbgDevIfcRelease(Ctx->DbgDevice);
        Ctx->DbgDevice = NULL;
    }
    if (DriverCtx == NULL || slot == TEST_MODE_NO_SLOT) {
        return;
    }
    WdfWaitLockAcquire(DriverCtx->WaitLock, NULL);
    if (slot < AVQ_TEST_MODE_INSTANCE_SLOTS) {
        DriverCtx->InstanceSlots[slot] = 0;
    }
    Ctx->UsbSubContext.InstanceSlot = TEST_MODE_NO_SLOT;
    WdfWaitLockRelease(DriverCtx->WaitLock);
}

static VOID TestModeEvtDeviceCleanup(WDFOBJECT Object)
{
    WDFDEVICE device = (WDFDEVICE)Object;
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);

    PAGED_CODE();

    // A device whose add never got as far as Test Mode (a failed WdfDeviceCreate runs this with
    // the context still zero, and slot 0 is a real slot) holds nothing yet.
    if (ctx != NULL && ctx->TestMode == 1) {
        TestModeReleaseInstance(ctx, GetDriverExtension(WdfDeviceGetDriver(device)));
    }
}

//
// EvtDriverDeviceAdd in Test Mode. PASSIVE_LEVEL.
//
NTSTATUS TestModeDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PAVQUSB_DRIVER_EXTENSION driverCtx = GetDriverExtension(Driver);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_DEVICE_PNP_CAPABILITIES caps;
    tFILTER_EXTENSION* ctx = NULL;
    WDFDEVICE device = NULL;
    ULONG slot;
    ULONG value;
    NTSTATUS status;

    PAGED_CODE();

    if (driverCtx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = FilterEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = FilterEvtDeviceD0Exit;
    pnp.EvtDevicePrepareHardware = TestModeEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = TestModeEvtDeviceReleaseHardware;
    pnp.EvtDeviceSurpriseRemoval = FilterEvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WdfDeviceInitSetPowerPolicyOwnership(DeviceInit, TRUE);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tFILTER_EXTENSION);
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    attributes.EvtCleanupCallback = TestModeEvtDeviceCleanup;

    WdfWaitLockAcquire(driverCtx->WaitLock, NULL);
    for (slot = 0; slot < AVQ_TEST_MODE_INSTANCE_SLOTS; slot++) {
        if (driverCtx->InstanceSlots[slot] == 0) {
            break;
        }
    }
    if (slot == AVQ_TEST_MODE_INSTANCE_SLOTS) {
        WdfWaitLockRelease(driverCtx->WaitLock);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "all %u test-mode slots taken",
                    (unsigned)AVQ_TEST_MODE_INSTANCE_SLOTS);
        return STATUS_UNSUCCESSFUL;
    }
    driverCtx->InstanceSlots[slot] = 1;

    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        driverCtx->InstanceSlots[slot] = 0;
        WdfWaitLockRelease(driverCtx->WaitLock);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "test-mode WdfDeviceCreate %#x",
                    (unsigned)status);
        return status;
    }
    ctx = GetFilterExtension(device);
    // From here the device's cleanup gives the slot back; the sentinel says none is held yet.
    ctx->UsbSubContext.InstanceSlot = TEST_MODE_NO_SLOT;
    status = InitFilterExtension(device, ctx);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    ctx->TestMode = 1;
    ctx->RecoveryDisabled = 1;
    ctx->BootloaderModeSetting = RegReadSetBootloaderMode(Driver) ? 1 : 0;
    ctx->UsbSubContext.Device = device;
    ctx->UsbSubContext.WdmDevice = WdfDeviceWdmGetDeviceObject(device);
    ctx->UsbSubContext.PhysicalDevice = WdfDeviceWdmGetPhysicalDevice(device);
    ctx->UsbSubContext.AttachedDevice = WdfDeviceWdmGetAttachedDevice(device);
    ctx->UsbSubContext.InstanceSlot = slot;

    status = DbgInterfaceStart(device, (UCHAR)slot);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    driverCtx->DeviceCount++;
    WdfWaitLockRelease(driverCtx->WaitLock);

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &caps);

    value = 0;
    ctx->EventLogEnabled = (NT_SUCCESS(RegReadWevSupport(device, &value)) && value != 0) ? 1 : 0;
    if (IsReleaseBuild()) {
        ctx->EventLogEnabled = 1;
    }
    (VOID) AcpiReadGlai(device);
    (VOID) PlatReadPpag(device);
    (VOID) RegReadDisableDclSupport(device);
    value = 0;
    if (NT_SUCCESS(RegReadDclLastLoadedCodec(device, &value))) {
        ctx->DclLastLoadedCodec = value;
    }
    KeInitializeEvent(&ctx->DownloadWait.Event, NotificationEvent, FALSE);
    return CreateSyncCmdTimer(device);

Fail:
    // The device goes with the failed add: its bug-check record and recorder log must not stay
    // registered over its context, and the slot is free again.
    WdfWaitLockRelease(driverCtx->WaitLock);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "test-mode device add %#x", (unsigned)status);
    ctx->UsbSubContext.InstanceSlot = slot;
    TestModeReleaseInstance(ctx, driverCtx);
    ctx->TestMode = 0; // released here: the device's cleanup has nothing left to do
    return status;
}

//
// Idle and wake settings of a remote-wake capable device from "SelectiveSuspendEnabled" and
// "SelectiveSuspendTimeout". PASSIVE_LEVEL; framework failures are only traced.
//
NTSTATUS TestModeConfigureIdleAndWake(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFDRIVER driver = (Device != NULL) ? WdfDeviceGetDriver(Device) : NULL;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDFDEVICE child;
    ULONG enabled = 0;
    ULONG seconds = 0;
    ULONG timeoutMs;
    NTSTATUS status;

    PAGED_CODE();

    if (ctx == NULL || driver == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    (VOID) TestModeReadParameter(driver, L"SelectiveSuspendEnabled", &enabled);
    if (enabled != 1) {
        return STATUS_SUCCESS;
    }
    (VOID) TestModeReadParameter(driver, L"SelectiveSuspendTimeout", &seconds);
    if (seconds > TEST_MODE_MAX_IDLE_SECONDS) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "SelectiveSuspendTimeout %lu clamped",
                 (unsigned long)seconds);
        seconds = TEST_MODE_MAX_IDLE_SECONDS;
    }
    timeoutMs = (seconds == 0) ? TEST_MODE_DEFAULT_IDLE_MS : seconds * 1000u;
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "selective suspend after %lu ms in D2",
             (unsigned long)timeoutMs);

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
    idle.DxState = PowerDeviceD2;
    idle.IdleTimeout = timeoutMs;
    idle.Enabled = WdfTrue;
    status = WdfDeviceAssignS0IdleSettings(Device, &idle);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "S0 idle settings %#x", (unsigned)status);
    }
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    wake.DxState = PowerDeviceD2;
    wake.Enabled = WdfTrue;
    status = WdfDeviceAssignSxWakeSettings(Device, &wake);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "Sx wake settings %#x", (unsigned)status);
    }
    child = DbgDevIfcGetPdo(ctx->DbgDevice);
    if (child != NULL) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
        idle.IdleTimeout = timeoutMs;
        status = WdfDeviceAssignS0IdleSettings(child, &idle);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "debug child idle settings %#x",
                     (unsigned)status);
        }
    }
    return STATUS_SUCCESS;
}

static NTSTATUS TestModeEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST Raw,
                                                 WDFCMRESLIST Translated)
{
    tFILTER_EXTENSION* ctx = GetFilterExtension(Device);
    WDF_USB_DEVICE_INFORMATION info;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Raw);
    UNREFERENCED_PARAMETER(Translated);
    PAGED_CODE();

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = FilterSelectUsbConfiguration(Device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ctx->UsbSubContext.UsbDevice = ctx->UsbDevice;
    ctx->UsbSubContext.InterruptInPipe = ctx->InterruptInPipe;
    ctx->UsbSubContext.BulkInPipe = ctx->BulkInPipe;
    ctx->UsbSubContext.BulkOutPipe = ctx->BulkOutPipe;

    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    if (NT_SUCCESS(WdfUsbTargetDeviceRetrieveInformation(ctx->UsbDevice, &info))) {
        ctx->UsbSubContext.HighSpeed = (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) ? 1 : 0;
        ctx->UsbSubContext.RemoteWakeCapable =
            info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
    } else {
        ctx->UsbSubContext.HighSpeed = 0;
        ctx->UsbSubContext.RemoteWakeCapable = 0;
    }
    if (ctx->UsbSubContext.RemoteWakeCapable != 0) {
        (VOID) TestModeConfigureIdleAndWake(Device);
    }
    status = TestModeConfigureReaders(&ctx->UsbSubContext);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "test-mode readers %#x", (unsigned)status);
    }
    (VOID) PlatReadBrds(Device);
    (VOID) PlatReadEbrd(Device);
    (VOID) PlatReadDsbr(Device);
    (VOID) PlatReadSads(Device);
    (VOID) UefiReadWwanSkuSupport(Device);
    status = QueryPlatformBusInterface(Device);
    if (ctx->DeviceResetInterfacePresent == 1) {
        ctx->ResetCapabilityBits = 1;
        (VOID) RegUpdatePldrSupported(Device, 1);
        if (!NT_SUCCESS(DsmSetPldrDuration(Device))) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PLDR duration not set");
        }
    } else {
        (VOID) RegUpdatePldrSupported(Device, 0);
    }
    RegReadFeatureFlags(ctx);
    return status;
}

// The slot and the recorder log stay with the device until its cleanup, so that a PnP stop and
// start keeps both.
static NTSTATUS TestModeEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST Translated)
{
    UNREFERENCED_PARAMETER(Translated);
    PAGED_CODE();

    return (GetFilterExtension(Device) != NULL) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

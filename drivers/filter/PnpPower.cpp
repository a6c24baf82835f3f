// PnP and power callbacks of the filter device (D0 entry and exit live with the bring-up).
#include <ntddk.h>
#include <wdf.h>
#include <wdfusb.h>
#include <usb.h>
#include <initguid.h>
#include <usbiodef.h>

#include "AppSvc.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DbgDevIfc.h"
#include "Filter.h"
#include "Platform.h"
#include "Recovery.h"

// {3E5C8A9B-71D4-4F2B-A0C6-9D1E2F4B7C58}
const GUID GUID_AVQ_TEST_INTERFACE = {
    0x3e5c8a9b, 0x71d4, 0x4f2b, {0xa0, 0xc6, 0x9d, 0x1e, 0x2f, 0x4b, 0x7c, 0x58}};

// Records the pipes of one configured interface. The last pipe of a kind wins.
static VOID FilterRecordInterfacePipes(PFILTER_EXTENSION Context, WDFUSBINTERFACE Interface)
{
    UCHAR pipeCount = WdfUsbInterfaceGetNumConfiguredPipes(Interface);

    for (UCHAR pipeIndex = 0; pipeIndex < pipeCount; pipeIndex++) {
        WDF_USB_PIPE_INFORMATION pipeInfo;
        WDFUSBPIPE pipe;

        // The INIT call fills in the structure's size, which the framework checks, so it has to
        // run again for each pipe before the information is requested.
        WDF_USB_PIPE_INFORMATION_INIT(&pipeInfo);
        pipe = WdfUsbInterfaceGetConfiguredPipe(Interface, pipeIndex, &pipeInfo);
        // A missing pipe is skipped, not treated as an error: the remaining pipes are still
        // recorded, and the context field for that kind keeps whatever it held.
        if (pipe == NULL) {
            continue;
        }
        // By default the framework refuses reads whose buffer is not a multiple of the pipe's
        // maximum packet size. The check is turned off per pipe object, so this must run for every
        // pipe found after a configuration is selected.
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);

        // Only bulk and interrupt pipes are kept; other types, such as isochronous, match neither
        // branch. Each match stores two forms of the same pipe, the WDM handle and the framework
        // object, and the two must change together or requests built from one would go to a
        // different pipe than requests built from the other.
        if (pipeInfo.PipeType == WdfUsbPipeTypeBulk) {
            if (WdfUsbTargetPipeIsOutEndpoint(pipe)) {
                Context->BulkOutPipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
                Context->BulkOutPipe = pipe;
            } else if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
                Context->BulkInPipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
                Context->BulkInPipe = pipe;
            }
        } else if (pipeInfo.PipeType == WdfUsbPipeTypeInterrupt) {
            Context->InterruptInPipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
            Context->InterruptInPipe = pipe;
        }
    }
}

// Selects the configuration (every interface at setting 0) and records the pipes.
// PASSIVE_LEVEL. Shared with the test-mode device.
_Use_decl_annotations_ NTSTATUS FilterSelectUsbConfiguration(WDFDEVICE Device)
{
    PAGED_CODE();
    NTSTATUS status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "no device context");
        return STATUS_INVALID_PARAMETER;
    }

    // The USB target is created once and kept in the context. A later start finds it there and
    // goes straight to selecting the configuration again, which also refreshes the recorded pipes.
    if (context->UsbDevice == NULL) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
        if (!NT_SUCCESS(status)) {
            // The field goes back to NULL on failure so that the test above creates the target on
            // the next attempt and does not use a bad handle.
            context->UsbDevice = NULL;
            TraceDev(context, TRACE_LEVEL_ERROR, TRACE_PNP, "WdfUsbTargetDeviceCreate failed %#x",
                     (unsigned)status);
            return status;
        }
    }

    // A count of 0 with no setting pairs leaves the choice to the framework, which takes setting 0
    // for each interface. Choosing another setting would need an array of interface and setting
    // pairs here.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, NULL);
    status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_PNP, "WdfUsbTargetDeviceSelectConfig failed %#x",
                 (unsigned)status);
        return status;
    }

    // The framework writes this count into params during the select call, so it means something
    // only after that call has succeeded. With a count of 2, interfaces 0 and 1 are visited in
    // that order, and a bulk-in pipe on interface 1 replaces one recorded from interface 0.
    UCHAR interfaceCount = params.Types.MultiInterface.NumberOfConfiguredInterfaces;
    for (UCHAR interfaceIndex = 0; interfaceIndex < interfaceCount; interfaceIndex++) {
        WDFUSBINTERFACE usbInterface =
            WdfUsbTargetDeviceGetInterface(context->UsbDevice, interfaceIndex);
        if (usbInterface != NULL) {
            FilterRecordInterfacePipes(context, usbInterface);
        }
    }
    TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PNP,
             "configuration selected: %u interfaces, interrupt-in %p bulk-in %p bulk-out %p",
             (unsigned)interfaceCount, (void*)context->InterruptInPipe, (void*)context->BulkInPipe,
             (void*)context->BulkOutPipe);
    return STATUS_SUCCESS;
}

// Gives the platform device-reset interface back without touching the recovery state.
static VOID FilterDereferenceResetInterface(PFILTER_EXTENSION Context)
{
    if (Context->DeviceResetInterface.InterfaceDereference != NULL) {
        Context->DeviceResetInterface.InterfaceDereference(Context->DeviceResetInterface.Context);
    }
    // Zeroing the whole structure also clears the dereference pointer, which is what keeps a
    // second call from dropping the same reference twice. CyclePortDone is left alone here on
    // purpose of the split: only ReleaseDeviceResetInterface clears it.
    RtlZeroMemory(&Context->DeviceResetInterface, sizeof(Context->DeviceResetInterface));
    Context->DeviceResetInterfacePresent = 0;
}

// Device cleanup: the interface goes, and with it the once-per-device recovery mark.
_Use_decl_annotations_ VOID ReleaseDeviceResetInterface(PFILTER_EXTENSION Context)
{
    PAGED_CODE();
    // Without a dereference pointer nothing is held, so the function returns early and
    // CyclePortDone keeps its value.
    if (Context->DeviceResetInterface.InterfaceDereference == NULL) {
        return;
    }
    FilterDereferenceResetInterface(Context);
    Context->CyclePortDone = 0;
}

// One platform reader of prepare hardware: a failure is traced and the start goes on.
typedef struct _FILTER_PLATFORM_STEP {
    // Each reader takes only the device, so a new one with this signature can be added to a table
    // without changing the loop. Name serves the trace text alone.
    NTSTATUS (*Read)(WDFDEVICE Device);
    PCSTR Name;
} FILTER_PLATFORM_STEP;

// Runs the steps in array order. No status reaches the caller, so a step that the start depends on
// does not belong in such a table.
static VOID FilterRunPlatformSteps(WDFDEVICE Device, PFILTER_EXTENSION Context,
                                   const FILTER_PLATFORM_STEP* Steps, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        NTSTATUS status = Steps[i].Read(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "%s %#x", Steps[i].Name,
                     (unsigned)status);
        }
    }
}

static VOID FilterReadPlatformTables(WDFDEVICE Device, PFILTER_EXTENSION Context)
{
    static const FILTER_PLATFORM_STEP steps[] = {
        {PlatReadBrds, "PlatReadBrds"},
        {PlatReadEbrd, "PlatReadEbrd"},
        {PlatReadDsbr, "PlatReadDsbr"},
        {PlatReadSads, "PlatReadSads"},
        {UefiReadWwanSkuSupport, "UefiReadWwanSkuSupport"},
    };

    FilterRunPlatformSteps(Device, Context, steps, ARRAYSIZE(steps));
}

static VOID FilterReadAdvertisingSettings(WDFDEVICE Device, PFILTER_EXTENSION Context)
{
    // These steps run at the end of the function, after the tile and BTSC settings have been read;
    // their order in the table is the order of the calls.
    static const FILTER_PLATFORM_STEP cfaSteps[] = {
        {CfaReadOemEnable, "CfaReadOemEnable"},
        {CfaReadOemToolsSarEnabled, "CfaReadOemToolsSarEnabled"},
        {CfaLoadStoredConfigs, "CfaLoadStoredConfigs"},
        {CfaDockCreateTimer, "CfaDockCreateTimer"},
    };
    NTSTATUS status;

    status = PlatReadTileBtlc(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PlatReadTileBtlc %#x",
                 (unsigned)status);
    }
    status = TileLoadConfigFromRegistry(Device);
    if (!NT_SUCCESS(status)) {
        // A failed registry load switches the tile configuration off, so values left from an
        // earlier start or a partial read cannot stay enabled.
        Context->TileConfig.Enabled = 0;
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "TileLoadConfigFromRegistry %#x",
                 (unsigned)status);
    }

    status = CfaReadBtscAcpi(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "CfaReadBtscAcpi %#x",
                 (unsigned)status);
    }
    // The pointer is taken after the ACPI read, not at the top of the function, so that it shows
    // what that call left in the context. It may still be NULL, which the next test allows for.
    const UCHAR* btsc = (const UCHAR*)Context->BtscSettings;
    // The registry is read in two cases: the ACPI read failed, or it succeeded with a service mask
    // of 2, a nonzero byte 0 and a byte 9 equal to 1. With mask 2, byte 0 = 1 and byte 9 = 0, for
    // example, the ACPI settings stand. Reading byte 9 needs a settings block of at least 10
    // bytes, and the NULL test must stay ahead of both byte reads.
    if (!NT_SUCCESS(status) ||
        (Context->CfaServiceMask == 2 && btsc != NULL && btsc[0] != 0 && btsc[9] == 1)) {
        status = CfaReadBtscRegistry(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "CfaReadBtscRegistry %#x",
                     (unsigned)status);
        }
    }

    FilterRunPlatformSteps(Device, Context, cfaSteps, ARRAYSIZE(cfaSteps));
}

static VOID FilterSetUpPlatformReset(WDFDEVICE Device, PFILTER_EXTENSION Context)
{
    NTSTATUS status;

    // Prepare hardware runs again after a stop and start: give back what we hold first.
    if (Context->DeviceResetInterfacePresent != 0 ||
        Context->DeviceResetInterface.InterfaceDereference != NULL) {
        // The inner helper is used, not ReleaseDeviceResetInterface, because the latter would also
        // clear CyclePortDone, and that mark has to survive a stop and start of the same device.
        FilterDereferenceResetInterface(Context);
    }

    status = QueryPlatformBusInterface(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "QueryPlatformBusInterface %#x",
                 (unsigned)status);
    }

    // The presence field decides here, not the status of the query: a failed query is only traced.
    // Both outcomes are written through RegUpdatePldrSupported, so a value of 1 from an earlier
    // start is replaced by 0 when the interface is not there.
    if (Context->DeviceResetInterfacePresent == 1) {
        Context->ResetCapabilityBits |= 1;
        status = RegUpdatePldrSupported(Device, 1);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "RegUpdatePldrSupported %#x",
                     (unsigned)status);
        }
        (VOID) DsmReadPldrDuration(Device);
        // The duration is read before and after it is set. Both reads discard their status, so
        // only a failure to set it is traced.
        status = DsmSetPldrDuration(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "DsmSetPldrDuration %#x",
                     (unsigned)status);
        }
        (VOID) DsmReadPldrDuration(Device);
    } else {
        (VOID) RegUpdatePldrSupported(Device, 0);
    }
}

// EvtDevicePrepareHardware: PASSIVE_LEVEL, before the first D0 entry of each start.
_Use_decl_annotations_ NTSTATUS FilterEvtDevicePrepareHardware(WDFDEVICE Device,
                                                               WDFCMRESLIST ResourcesRaw,
                                                               WDFCMRESLIST ResourcesTranslated)
{
    PAGED_CODE();
    NTSTATUS status;
    PFILTER_EXTENSION context;
    WDFDRIVER driver;

    // Selecting the configuration comes first because its failure ends the start; none of the
    // platform reads below is then attempted.
    status = FilterSelectUsbConfiguration(Device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "FilterSelectUsbConfiguration failed %#x",
                    (unsigned)status);
        return status;
    }

    context = GetFilterExtension(Device);
    driver = WdfDeviceGetDriver(Device);
    if (context == NULL || driver == NULL || GetDriverExtension(driver) == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "missing device or driver context");
        return STATUS_INVALID_PARAMETER;
    }

    // The mark is set before the platform readers run, so it says that the USB configuration and
    // the contexts are in place, not that any platform table was read. From here on nothing can
    // fail the start, since the helpers return no status.
    context->PrepareHardwareDone = 1;
    FilterReadPlatformTables(Device, context);
    FilterReadAdvertisingSettings(Device, context);
    FilterSetUpPlatformReset(Device, context);
    RegReadFeatureFlags(context);

    TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "prepare hardware done");
    return STATUS_SUCCESS;
}

// EvtDeviceReleaseHardware: PASSIVE_LEVEL, after the last D0 exit of each start, and after a
// failed start too. A product reset or a record work item still queued or running (the last
// D0 exit queues the radio state read) must end before the device goes.
NTSTATUS FilterEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    PAGED_CODE();

    // Without a context there is nothing to flush, and the callback still reports success.
    if (context != NULL) {
        FlushProductReset(context);
        FlushDeviceWorkItems(Device);
    }
    return STATUS_SUCCESS;
}

// EvtDeviceSelfManagedIoInit: PASSIVE_LEVEL, once after the first D0 entry.
_Use_decl_annotations_ NTSTATUS FilterEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    PAGED_CODE();
    NTSTATUS status;
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    PDRIVER_OBJECT driverObject;

    if (context == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "no device context");
        return STATUS_INVALID_PARAMETER;
    }
    driverObject = WdfDriverWdmGetDriverObject(WdfDeviceGetDriver(Device));

    // The flag for existing interfaces makes the PnP manager report those already present, so the
    // order in which the two sides start does not matter. The callback receives the raw context
    // pointer and may run before this call returns, so the registration has to be removed before
    // the context goes away.
    status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        (PVOID)&GUID_AVQ_TEST_INTERFACE, driverObject, TestInterfaceNotify, context,
        &context->TestInterfaceNotification);
    if (!NT_SUCCESS(status)) {
        // NULL tells the self-managed I/O cleanup that there is no registration to remove. A
        // missing watch is traced and does not stop the device.
        context->TestInterfaceNotification = NULL;
        TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PNP, "test interface watch failed %#x",
                 (unsigned)status);
    }

    // Hub arrivals matter only for the dock configuration, so the watch exists only with
    // DockEnabled at 1. The cleanup tests the same value before it unregisters, so the field must
    // not change in between.
    if (context->DockEnabled == 1) {
        status = IoRegisterPlugPlayNotification(
            EventCategoryDeviceInterfaceChange,
            PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
            (PVOID)&GUID_DEVINTERFACE_USB_HUB, driverObject, UsbHubInterfaceNotify, context,
            &context->UsbHubNotification);
        if (!NT_SUCCESS(status)) {
            context->UsbHubNotification = NULL;
            TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PNP, "USB hub watch failed %#x",
                     (unsigned)status);
        }
    }
    return STATUS_SUCCESS;
}

// Test interface class arrival and removal. PASSIVE_LEVEL, system thread.
NTSTATUS TestInterfaceNotify(PVOID NotificationStructure, PVOID Context)
{
    PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification =
        (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
    PFILTER_EXTENSION context = (PFILTER_EXTENSION)Context;

    if (notification == NULL || context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Hubs and test interfaces that were present before registration come in through this same
    // arrival path, so no separate search for them is needed.
    if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
        context->HostUsbTestFwEnabled = 1;
        TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "test interface arrived");
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
        context->HostUsbTestFwEnabled = 0;
        TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "test interface removed");
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// USB hub arrival: a hub of the OEM schedules the dock configuration. PASSIVE_LEVEL.
NTSTATUS UsbHubInterfaceNotify(PVOID NotificationStructure, PVOID Context)
{
    PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification =
        (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
    PFILTER_EXTENSION context = (PFILTER_EXTENSION)Context;

    if (notification == NULL || context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
        if (notification->SymbolicLinkName == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        // A USB interface's link name contains the vendor ID text of its device, so the hub can be
        // recognised without opening it. Hubs of other vendors are accepted and ignored.
        if (HardwareIdHasOemVendorId(notification->SymbolicLinkName)) {
            return CfaDockScheduleConfig(context->Device, 5);
        }
        return STATUS_SUCCESS;
    }
    // Removal is a known event and returns success, but a configuration already scheduled by an
    // arrival is not cancelled here.
    if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// EvtDeviceSelfManagedIoCleanup: PASSIVE_LEVEL, once before removal.
_Use_decl_annotations_ VOID FilterEvtDeviceSelfManagedIoCleanup(WDFDEVICE Device)
{
    PAGED_CODE();
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return;
    }
    // The entry is set to NULL after unregistering, so the same registration is not removed twice.
    if (context->TestInterfaceNotification != NULL) {
        (VOID) IoUnregisterPlugPlayNotificationEx(context->TestInterfaceNotification);
        context->TestInterfaceNotification = NULL;
    }
    // The hub watch must go before the timer is stopped below. In the other order an arrival in
    // between could schedule the dock configuration again after the stop.
    if (context->DockEnabled == 1 && context->UsbHubNotification != NULL) {
        (VOID) IoUnregisterPlugPlayNotificationEx(context->UsbHubNotification);
        context->UsbHubNotification = NULL;
    }
    // No hub arrives any more: a dock configuration armed or running must not outlive the device.
    if (context->DockCmdTimer != NULL) {
        (VOID) WdfTimerStop(context->DockCmdTimer, TRUE);
        (VOID) InterlockedCompareExchange16((SHORT volatile*)&context->DockTimerState, 1, 2);
    }
}

// EvtDeviceSurpriseRemoval: PASSIVE_LEVEL. The dock code arms and cancels its timers at the
// same time, so the timer words change only by compare-exchange.
_Use_decl_annotations_ VOID FilterEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    PAGED_CODE();
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return;
    }
    if (context->DockS0TimerPending != 0) {
        // The stop passes TRUE and so waits for a callback in progress, which requires
        // PASSIVE_LEVEL. The exchange after it turns 1 into 0 and leaves any other value alone, so
        // a change made meanwhile by the dock code is not overwritten.
        if (context->DockS0Timer != NULL) {
            (VOID) WdfTimerStop(context->DockS0Timer, TRUE);
        }
        (VOID) InterlockedCompareExchange16((SHORT volatile*)&context->DockS0TimerPending, 0, 1);
    }
    // A running dock callback has already claimed the armed state: the timer is stopped, and
    // its callback waited for, whatever the state says.
    if (context->DockCmdTimer != NULL) {
        (VOID) WdfTimerStop(context->DockCmdTimer, TRUE);
        (VOID) InterlockedCompareExchange16((SHORT volatile*)&context->DockTimerState, 1, 2);
    }
    // This timer has no state word to settle in this callback; stopping it and waiting for its
    // callback is enough.
    if (context->CmdTimer != NULL) {
        (VOID) WdfTimerStop(context->CmdTimer, TRUE);
    }
    // Removed is set after the timers have stopped and before the flush, so it is already in place
    // while the product reset is being flushed.
    context->Removed = 1;
    FlushProductReset(context);
    TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "surprise removal");
}

// Cleanup callback of the device object: PASSIVE_LEVEL.
_Use_decl_annotations_ VOID FilterEvtDeviceCleanup(WDFOBJECT Object)
{
    WDFDEVICE device = (WDFDEVICE)Object;
    PFILTER_EXTENSION context;
    PAVQUSB_DRIVER_EXTENSION driverContext;

    if (device == NULL) {
        return;
    }
    context = GetFilterExtension(device);
    if (context == NULL) {
        return;
    }

    driverContext = GetDriverExtension(WdfDeviceGetDriver(device));
    // The wait lock covers both the comparison and the clearing of FilterDevice, so no other
    // holder of the lock can see the pointer change halfway. The NULL timeout means the wait has
    // no limit.
    if (driverContext != NULL && driverContext->WaitLock != NULL) {
        WdfWaitLockAcquire(driverContext->WaitLock, NULL);
        // Shared state is cleared only by the device that the driver context records. If device B
        // is recorded and device A is cleaned up, B's pointer, the product reset state and the
        // sensor registration stay untouched.
        if (driverContext->FilterDevice == device) {
            driverContext->FilterDevice = NULL;
            ProductResetClearState();
            // Whatever the generation: a registered sensor must not call into a device that
            // is going away.
            if (context->PowerSensor.SensorRegistered == 1) {
                NTSTATUS status;

                // The flag drops before the call, so it reads 0 whatever PowerSensorUnregister
                // returns; a failure is traced and not tried again.
                context->PowerSensor.SensorRegistered = 0;
                status = PowerSensorUnregister();
                if (!NT_SUCCESS(status)) {
                    TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PNP,
                             "PowerSensorUnregister failed %#x", (unsigned)status);
                }
            }
        }
        WdfWaitLockRelease(driverContext->WaitLock);
    }

    // The log is deleted and its pointer cleared early, so the remaining steps of this callback
    // must not count on IfrLog.
    IfrLogDelete(&context->BugCheckRecord, context->IfrLog);
    context->IfrLog = NULL;

    // This is the full release: besides the reference it clears CyclePortDone, which a mere
    // restart of the device keeps.
    ReleaseDeviceResetInterface(context);

    if (context->DbgDevice != NULL) {
        DbgDevIfcRelease(context->DbgDevice);
        context->DbgDevice = NULL;
    }
    // The records loaded at prepare hardware go whether or not the feature turned out active,
    // and so do this device's app-service records: the feature can turn inactive before removal.
    CfaFreeConfigList(device);
    RpdoDeleteAll(device);
    // The block must have been allocated with the same tag, because the pool checks it when
    // freeing. The pointer is cleared so that nothing frees the block again.
    if (context->BtscSettings != NULL) {
        ExFreePoolWithTag(context->BtscSettings, CFA_BTSC_POOL_TAG);
        context->BtscSettings = NULL;
    }
    DbgFlushOnRelease(device);

    // The handles are only forgotten here, neither stopped nor deleted. Stopping happens in the
    // earlier removal callbacks, which test these fields for NULL first.
    context->DockCmdTimer = NULL;
    context->CmdTimer = NULL;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "device cleanup done");
}

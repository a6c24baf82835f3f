// Filter device add and the device context's initial values.
#include <ntddk.h>
#include <wdf.h>
#include <ntstrsafe.h>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "VendorCmdHelpers.h"
#include "DbgDevIfc.h"
#include "Filter.h"
#include "Platform.h"

// Members marked for initialisation get their start values; the framework zero-filled the
// rest. PASSIVE_LEVEL, before any other callback of the device.
static VOID FilterSetInitialValues(PFILTER_EXTENSION Context)
{
    Context->UsbDevice = NULL;
    Context->InterruptInPipeHandle = NULL;
    Context->BulkInPipeHandle = NULL;
    Context->BulkOutPipeHandle = NULL;
    Context->TestMode = 0;
    Context->RadioState = 0;

    Context->BootloaderActive = 0;
    Context->ManufacturerModeNeeded = 0;
    Context->LeScanThrottle = 0;
    Context->PrepareHardwareDone = 0;
    Context->Removed = 0;

    Context->IfrLog = NULL;

    Context->SarModeFlag = 0;
    Context->EbrdValid = 0;
    Context->AudioOffloadEnabled = 0;
    Context->A2dpOffloadDisabled = 0;
    Context->CtrlFeatureA2dp = 0;
    Context->CtrlFeatureBit0 = 0;
    Context->CtrlFeatureBit2 = 0;

    Context->DeviceResetInterfacePresent = 0;
    Context->CyclePortDone = 0;
    Context->RecoveryReason = 0;
    Context->ResetCapabilityBits = 0;
    Context->DsmResetMethodDone = 0;
    RtlZeroMemory(Context->WorkItems, sizeof(Context->WorkItems));
    RtlZeroMemory(&Context->OsVersion, sizeof(Context->OsVersion));
    // RtlGetVersion reads this size to learn which structure it was given, so it must be set after
    // the zeroing above and before InitFilterExtension makes that call.
    Context->OsVersion.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOW);
    Context->DevicePowerState = 0;
    Context->TargetPowerState = 0;

    Context->TlvVersion = 0;
    Context->PpagSendEnabled = 0;
    Context->FixedEventMask = 0;
    Context->CustomFw = 0;
    Context->EnableFwApiUnlocker = 0;
    Context->CceEnable = 0;
    Context->FwLoadFlags = 0;
    Context->DisableD2DSupport = 0;
    Context->EventLogEnabled = 0;
    // Starts as the explicit invalid mode, so that a mode nobody has stored yet is not taken for a
    // real setting.
    Context->PpagMode = PPAG_MODE_INVALID;
    Context->WwanSkuSupport = 0;
    Context->BootloaderModeSetting = 0;
    Context->SystemPowerState = 0;

    Context->DockS0TimerPending = 0;
    Context->TileStatus = 0;
    Context->TilePdo = NULL;
    Context->CfaWait.State = 0;
    // The zeroing comes first because the event lies inside the structure; the other way round it
    // would wipe the initialised event. A notification event stays signalled until it is cleared,
    // and it starts unsignalled.
    RtlZeroMemory(&Context->ReadVersionWait, sizeof(Context->ReadVersionWait));
    KeInitializeEvent(&Context->ReadVersionWait.Event, NotificationEvent, FALSE);
    // The block clear that follows runs from the start of DbgDevice to the end of DbgParkedQueue
    // and depends on the order of the members. Whatever is declared between the two is zeroed with
    // them, and moving either one changes what is wiped.
    Context->DbgInterfaceActive = 0;

    // DbgDevice through DbgParkedQueue, 160 bytes.
    RtlZeroMemory(&Context->DbgDevice, offsetof(tFILTER_EXTENSION, DbgParkedQueue) +
                                           sizeof(WDFQUEUE) -
                                           offsetof(tFILTER_EXTENSION, DbgDevice));
    Context->TestInterfaceNotification = NULL;
    Context->UsbHubNotification = NULL;
    Context->HostUsbTestFwEnabled = 0;
    Context->LastHardwareErrorCode = 0;
    RtlZeroMemory(Context->TelemetryCounters, sizeof(Context->TelemetryCounters));
    Context->DclLastLoadedCodec = 0;
    Context->DownloadState = 0;
    Context->DownloadWait.ExpectedOpcode = 0;
    Context->DownloadWait.ReceivedOpcode = 0;
    // This start value is not zero, so the framework's zero fill does not supply it; dropping the
    // line would change the initial state.
    Context->DclPending = 1;
    Context->ImageLoadAbort = 0;
    Context->ImageLoadFlavour = 0;
    Context->DownloadStatus = 0;
    Context->SavedHwIdA = 0;
    Context->SavedHwIdB = 0;
    RtlZeroMemory(&Context->ConfigReport, sizeof(Context->ConfigReport));
    Context->PowerSensor.EbrdValid = 0;
    Context->PowerSensor.GlaiValue = 0;
    Context->GlaiValue = 0;

    Context->DockEnabled = 0;
    Context->DockFlagD49 = 0;
    // Starts at 1, unlike the members around it, and so depends on this assignment as well.
    Context->DockTimerState = 1;
    Context->AudioConfigSource = 0;
    Context->NhltBtConfig = 0;
    Context->FirmwareStatusFlag = 0;
    Context->StopRetries = 0;
    Context->VersionTlv60 = 0;
    Context->CmdTimerExpired = 0;
}

// Shared with the test-mode device add. PASSIVE_LEVEL.
_Use_decl_annotations_ NTSTATUS InitFilterExtension(WDFDEVICE Device, PFILTER_EXTENSION Context)
{
    PAGED_CODE();
    NTSTATUS status;
    WDF_OBJECT_ATTRIBUTES attributes;

    Context->Device = Device;
    // Has to come before the rest of this function: it sets the size field that RtlGetVersion
    // needs, and run later it would overwrite the log handle that IfrLogCreate stores.
    FilterSetInitialValues(Context);

    // At most 99 characters and the terminating zero.
    (VOID) RtlStringCbCopyNA(Context->DriverVersionText, sizeof(Context->DriverVersionText),
                             AVQ_DRIVER_VERSION_TEXT, sizeof(Context->DriverVersionText) - 1);

    status = RtlGetVersion(&Context->OsVersion);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "RtlGetVersion failed %#x",
                 (unsigned)status);
        return status;
    }

    // Both locks share these attributes. As children of the device they are deleted with it, so
    // the error returns below have nothing to undo.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    status = WdfSpinLockCreate(&attributes, &Context->UrbInspectLock);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "UrbInspectLock create failed %#x",
                 (unsigned)status);
        return status;
    }
    // DebugClient.cpp takes this lock around CyclePortDone, so it must exist before the debug
    // interface is started from FilterReadSettings.
    status = WdfSpinLockCreate(&attributes, &Context->ResetLock);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "ResetLock create failed %#x",
                 (unsigned)status);
        return status;
    }

    // A device without recorder log or bug-check dump runs normally.
    status = IfrLogCreate(&Context->BugCheckRecord, FilterBugCheckDumpCallback, &Context->IfrLog);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_IFR, "IfrLogCreate failed %#x",
                 (unsigned)status);
    }
    // Returned as a constant because status may still hold the failure of IfrLogCreate, which must
    // not fail the device add.
    return STATUS_SUCCESS;
}

static NTSTATUS FilterCreateQueues(WDFDEVICE Device, PFILTER_EXTENSION Context)
{
    NTSTATUS status;
    WDF_IO_QUEUE_CONFIG queueConfig;

    // Requests that are not routed to another queue arrive here. Parallel dispatch means that the
    // handlers can run for several requests at once and have to protect the state they share.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = FilterEvtIoDeviceControl;
    queueConfig.EvtIoInternalDeviceControl = FilterEvtIoInternalDeviceControl;
    status = WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, NULL);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "default queue create failed %#x",
                 (unsigned)status);
        return status;
    }

    // The configuration is initialised afresh for each queue; otherwise the handlers set for the
    // previous one would carry over. A manual queue calls no handler: its requests wait until the
    // driver retrieves them.
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    status = WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES,
                              &Context->PassiveResendQueue);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "PassiveResendQueue create failed %#x",
                 (unsigned)status);
        return status;
    }

    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    status = WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &Context->HoldQueue);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "HoldQueue create failed %#x",
                 (unsigned)status);
        return status;
    }

    // Uses the same handler as the default queue for internal I/O controls, so that handler sees
    // requests from both and can tell them apart only by its queue argument.
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoInternalDeviceControl = FilterEvtIoInternalDeviceControl;
    status = WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES,
                              &Context->InternalIoctlQueue);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "InternalIoctlQueue create failed %#x",
                 (unsigned)status);
        return status;
    }
    return STATUS_SUCCESS;
}

// Registry and platform settings; none of them fails the add.
static VOID FilterReadSettings(WDFDRIVER Driver, WDFDEVICE Device, PFILTER_EXTENSION Context)
{
    NTSTATUS status;
    ULONG value;

    // This read and the three after it follow one pattern: a failure is traced as a warning, the
    // next read goes ahead, and the members keep what they held unless the reader itself changed
    // them.
    status = AcpiReadGlai(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "AcpiReadGlai %#x",
                 (unsigned)status);
    }
    status = PlatReadPpag(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PlatReadPpag %#x",
                 (unsigned)status);
    }
    status = PlatReadAudioOffload(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PlatReadAudioOffload %#x",
                 (unsigned)status);
    }
    status = CfaDockReadUefiConfig(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "CfaDockReadUefiConfig %#x",
                 (unsigned)status);
    }

    // The SCO support type is written as 0 only when the read before it succeeds; on a failed read
    // the registry is left as it is.
    if (NT_SUCCESS(RegReadHfpOffloadDisable(Device))) {
        status = RegWriteScoSupportType(Device, 0);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY,
                     "RegWriteScoSupportType failed %#x", (unsigned)status);
        }
    }
    (VOID) RegReadA2dpOffloadDisable(Device);

    RegReadDebugParams(Driver, Context);

    // The variable is shared by several reads, so it is reset before each one to keep an earlier
    // result from leaking into the next setting.
    value = 0;
    if (NT_SUCCESS(RegAccessULong(Device, L"DisableD2DSupport", REG_ACCESS_READ, &value))) {
        Context->DisableD2DSupport = value;
    }

    value = 0;
    (VOID) RegReadWevSupport(Device, &value);
    // Any non-zero value becomes 1. A release build then overrides the registry: a stored 0 gives
    // 0 in other builds but ends as 1 there.
    Context->EventLogEnabled = (value != 0) ? 1 : 0;
    if (IsReleaseBuild()) {
        Context->EventLogEnabled = 1;
    }

    ULONG disableRecovery = 0;
    ULONG ptsMode = 0;
    (VOID) RegReadDisableRecovery(Device, &disableRecovery);
    (VOID) RegParamQueryULong(Driver, L"ArvexPtsMode", &ptsMode);
    // The two settings are tested differently: any non-zero disableRecovery turns recovery off,
    // while ptsMode does so only at exactly 1. With disableRecovery 0 and ptsMode 2, recovery
    // stays on. Both start at 0, so values that are absent leave it on too.
    Context->RecoveryDisabled = (disableRecovery != 0 || ptsMode == 1) ? 1 : 0;

    // By now the queues, locks and timers of the device exist. If the start fails, the filter
    // works on without the debug interface.
    if (Context->EnableDebugDeviceInterface != 0) {
        status = DbgInterfaceStart(Device, 0);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "DbgInterfaceStart %#x",
                     (unsigned)status);
        }
    }

    (VOID) RegReadDisableDclSupport(Device);

    value = 0;
    // Stored only after a successful read; otherwise the 0 from FilterSetInitialValues remains.
    if (NT_SUCCESS(RegReadDclLastLoadedCodec(Device, &value))) {
        Context->DclLastLoadedCodec = value;
    }
}

// EvtDriverDeviceAdd: PASSIVE_LEVEL, once per device.
_Use_decl_annotations_ NTSTATUS FilterEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PAGED_CODE();
    NTSTATUS status;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFDEVICE device;
    PFILTER_EXTENSION context;
    PAVQUSB_DRIVER_EXTENSION driverContext;

    // Decided before DeviceInit is touched, so the test-mode path receives it without any of the
    // filter settings made below.
    if (RegReadTestMode(Driver)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "Test Mode: function device add");
        return TestModeDeviceAdd(Driver, DeviceInit);
    }

    // Must precede WdfDeviceCreate. It makes the framework treat this as a filter: requests the
    // driver does not handle are passed down the stack, and queues that do not say otherwise are
    // not power managed.
    WdfFdoInitSetFilter(DeviceInit);

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDeviceD0Entry = FilterEvtDeviceD0Entry;
    pnpPowerCallbacks.EvtDeviceD0Exit = FilterEvtDeviceD0Exit;
    pnpPowerCallbacks.EvtDevicePrepareHardware = FilterEvtDevicePrepareHardware;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = FilterEvtDeviceReleaseHardware;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoInit = FilterEvtDeviceSelfManagedIoInit;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoCleanup = FilterEvtDeviceSelfManagedIoCleanup;
    pnpPowerCallbacks.EvtDeviceSurpriseRemoval = FilterEvtDeviceSurpriseRemoval;
    // The callbacks are copied into DeviceInit here, so one added to the structure after this call
    // would have no effect.
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tFILTER_EXTENSION);
    // This cleanup also runs when a later step of the add fails and the framework deletes the
    // device, so FilterEvtDeviceCleanup has to cope with a context that is only partly set up.
    attributes.EvtCleanupCallback = FilterEvtDeviceCleanup;
    // On success the framework takes DeviceInit over and sets the pointer to NULL; settings made
    // through it have to come before this call.
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WdfDeviceCreate failed %#x",
                    (unsigned)status);
        return status;
    }

    context = GetFilterExtension(device);
    if (context == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no device context");
        return STATUS_INVALID_PARAMETER;
    }
    // Comes first after creation because it resets the context. Run after FilterReadSettings it
    // would wipe the settings just read and the handles of the debug interface.
    status = InitFilterExtension(device, context);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "InitFilterExtension failed %#x",
                 (unsigned)status);
        return status;
    }

    driverContext = GetDriverExtension(Driver);
    if (driverContext == NULL) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "no driver context");
        return STATUS_INVALID_PARAMETER;
    }
    // The driver context has room for a single device handle, so a later add replaces the one
    // stored here.
    driverContext->FilterDevice = device;

    RefreshRecoveryRecord(context, FALSE);

    // The queues are children of the device, so when one cannot be created the earlier ones go
    // with the device and are not deleted here.
    status = FilterCreateQueues(device, context);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // An event must be initialised before anything waits on it or signals it.
    // FilterSetInitialValues covers only the one in ReadVersionWait; the other waits get theirs
    // here and further down.
    KeInitializeEvent(&context->TileWait.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&context->CfaWait.Event, NotificationEvent, FALSE);
    status = CfaCreateDeviceData(device);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "advertising lock create failed %#x",
                 (unsigned)status);
        return status;
    }

    status = CfaDockCreateS0Timer(device);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "CfaDockCreateS0Timer failed %#x",
                 (unsigned)status);
        return status;
    }
    status = CreateSyncCmdTimer(device);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "CreateSyncCmdTimer failed %#x",
                 (unsigned)status);
        return status;
    }

    // Set up ahead of FilterReadSettings, so these waits are ready before any code called from
    // there runs.
    KeInitializeEvent(&context->DownloadWait.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&context->DockWait.Event, NotificationEvent, FALSE);

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parented to the device, so the collection is deleted with it and needs no code of its own on
    // the error paths.
    attributes.ParentObject = device;
    status = WdfCollectionCreate(&attributes, &context->PendingEvents);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "PendingEvents create failed %#x",
                 (unsigned)status);
        return status;
    }

    // Placed after the creation of queues, timers and collection because it can start the debug
    // child device, which works with this context.
    FilterReadSettings(Driver, device, context);

    // Cleared after the settings are read, so a value that a settings reader put into one of these
    // members would not survive. A new reader that fills them has to run after this point.
    RtlZeroMemory(&context->TileConfig, sizeof(context->TileConfig));
    context->CfaFidList.Next = NULL;
    context->CfaServiceMask = 0;
    context->BtscSettings = NULL;

    TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_DEVICE,
             "filter device added: default, internal, hold and re-send queues, command and dock S0 "
             "timers; recovery %s, event log %s, D2D %s, recovery counter %u",
             context->RecoveryDisabled ? "off" : "on", context->EventLogEnabled ? "on" : "off",
             context->DisableD2DSupport ? "off" : "on", (unsigned)context->LastRecoveryCounter);
    // Still holds the success of WdfCollectionCreate, since FilterReadSettings returns nothing and
    // keeps its own status; failed settings therefore cannot fail the add.
    return status;
}

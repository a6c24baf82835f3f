// The URB router: every request the transport driver sends down passes here and is refused,
// diverted to the vendor-command queue, completed at the filter, re-sent at PASSIVE_LEVEL, sent
// with or without the completion routine, or held while the driver runs its own sequence.
#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbioctl.h>

#include "AppSvc.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DbgDevIfc.h"
#include "EventInjection.h"
#include "Filter.h"
#include "TrafficInspection.h"
#include "UrbRouter.h"
#include "UsbTrace.h"
#include "VendorCmdHelpers.h"

// The controller-requested image load is on and the controller takes part in it.
static BOOLEAN RouterImageLoadFeatureActive(tFILTER_EXTENSION* Ctx)
{
    return (Ctx->DclPending != 0 && IsHwIdPairInList4x6(Ctx->Device)) ? TRUE : FALSE;
}

static BOOLEAN RouterImageLoadRunning(tFILTER_EXTENSION* Ctx)
{
    ULONG state = Ctx->DownloadState;
    return (state == 2 || state == 3 || state == 4) ? TRUE : FALSE;
}

//
// TRUE when the idle notification must be refused: advertising must stay reachable while the
// S0 re-configuration timer runs, the debug interface owns the controller, or an image load runs.
//
static BOOLEAN RouterRefuseIdleNotification(tFILTER_EXTENSION* Ctx)
{
    WDFDEVICE device = Ctx->Device;

    if (Ctx->DockS0TimerPending != 0) {
        BOOLEAN tile = (IsFeatureSupported(device, FEATURE_TILE) && Ctx->TileBtlc.Valid == 1);
        if (tile || CfaIsFeatureActive(device) || Ctx->DockEnabled == 1) {
            return TRUE;
        }
    }
    if (Ctx->EnableDebugDeviceInterface != 0 && Ctx->HostUsbTestFwEnabled == 0) {
        return TRUE;
    }
    if (RouterImageLoadFeatureActive(Ctx) && RouterImageLoadRunning(Ctx)) {
        return TRUE;
    }
    return FALSE;
}

//
// The hold conditions without their side effects; used again after a request went to the hold
// queue, to catch a sequence that ended (and released) in between.
//
static BOOLEAN RouterHoldWanted(tFILTER_EXTENSION* Ctx, BOOLEAN IsHciCommand)
{
    if (Ctx->LastCommandOpcode == HCI_OPCODE_HCI_RESET && Ctx->TileConfig.Enabled == 1) {
        return TRUE;
    }
    if (!IsHciCommand) {
        return FALSE;
    }
    if (Ctx->CfaWait.State == 1 || Ctx->DockFlagD49 == 1 || Ctx->TileStatus == 1) {
        return TRUE;
    }
    if (RouterImageLoadRunning(Ctx)) {
        return TRUE;
    }
    if (Ctx->EnableDebugDeviceInterface != 0 && Ctx->DbgDevice != NULL &&
        DbgDevIfcIsCommandPending(Ctx->DbgDevice)) {
        return TRUE;
    }
    return FALSE;
}

//
// The hold decision. Returns TRUE to hold; sets *Completed when the request was completed here
// (the debug interface's one-byte poke) and *ResetHold when it is held for the Tile re-arm.
// Reads the sequence flags without a lock.
//
static BOOLEAN RouterDecideHold(WDFREQUEST Request, tFILTER_EXTENSION* Ctx, BOOLEAN IsHciCommand,
                                PBOOLEAN Completed, PBOOLEAN ResetHold)
{
    WDFDEVICE device = Ctx->Device;
    BOOLEAN hold = FALSE;

    *Completed = FALSE;
    *ResetHold = FALSE;

    if (Ctx->LastCommandOpcode == HCI_OPCODE_HCI_RESET) {
        if (Ctx->TileConfig.Enabled == 1) {
            hold = TRUE;
            *ResetHold = TRUE;
        }
        if (CfaIsFeatureActive(device)) {
            CfaResetAllStates(device);
        }
    }
    if (IsHciCommand &&
        (Ctx->CfaWait.State == 1 || Ctx->DockFlagD49 == 1 || Ctx->TileStatus == 1)) {
        hold = TRUE;
    }
    if (IsHciCommand && RouterImageLoadRunning(Ctx)) {
        hold = TRUE;
    }
    if (!hold && IsHciCommand && Ctx->EnableDebugDeviceInterface != 0 && Ctx->DbgDevice != NULL) {
        if (Ctx->HostUsbTestFwEnabled != 0 && !DbgCheckHostCommand(Request, Ctx)) {
            TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "host poke of the debug interface");
            WdfRequestComplete(Request, STATUS_SUCCESS);
            if (Ctx->DbgEventDelivered == 0) {
                DbgDevIfcKickCommandQueue(Ctx->DbgDevice);
            }
            *Completed = TRUE;
            return FALSE;
        }
        if (!DbgDevIfcNotifyIfIdle(Ctx->DbgDevice)) {
            hold = TRUE;
        }
    }
    return hold;
}

//
// Parks the request in HoldQueue. When the sequence that asked for the hold has already ended
// and drained the queue, nobody would release it: the conditions are tested again once the
// request is queued, and the queue is released at once when none holds any more. A request
// held for the Tile re-arm queues the work item on the decision taken, not on the recorded
// opcode read again: a command the driver sent meanwhile has replaced it.
//
static VOID RouterHoldRequest(WDFREQUEST Request, tFILTER_EXTENSION* Ctx, BOOLEAN IsHciCommand,
                              BOOLEAN ResetHold)
{
    WDFDEVICE device = Ctx->Device;
    NTSTATUS status;
    BOOLEAN queued;

    status = WdfRequestForwardToIoQueue(Request, Ctx->HoldQueue);
    queued = NT_SUCCESS(status) ? TRUE : FALSE;
    if (!queued) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "forward to HoldQueue failed %#x",
                 (unsigned)status);
        WdfRequestComplete(Request, status);
    }

    if (ResetHold) {
        status = TileQueueResetWorkItem(device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "TileQueueResetWorkItem %#x",
                     (unsigned)status);
        }
        if (queued && !NT_SUCCESS(status) && status != STATUS_UNSUCCESSFUL) {
            // No item to re-arm and release: the host's requests go on without the re-arm.
            (VOID) ReleaseHeldRequests(device);
        }
    }

    if (queued && !ResetHold && !RouterHoldWanted(Ctx, IsHciCommand)) {
        TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "sequence ended meanwhile: release");
        status = ReleaseHeldRequests(device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x",
                     (unsigned)status);
        }
    }
}

_Use_decl_annotations_ VOID ForwardRequestToUsbTarget(WDFREQUEST Request, WDFDEVICE Device,
                                                      BOOLEAN WithCompletion)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_REQUEST_SEND_OPTIONS options;
    BOOLEAN sent;
    NTSTATUS status;

    if (ctx == NULL) {
        // Never for the filter device; a request is still never left without an owner.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no device context");
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_STATE);
        return;
    }

    if (WithCompletion) {
        WdfRequestFormatRequestUsingCurrentType(Request);
        WdfRequestSetCompletionRoutine(Request, FilterUrbCompletion, ctx);
        sent = WdfRequestSend(Request, WdfDeviceGetIoTarget(Device), WDF_NO_SEND_OPTIONS);
    } else {
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
        sent = WdfRequestSend(Request, WdfDeviceGetIoTarget(Device), &options);
    }
    if (!sent) {
        status = WdfRequestGetStatus(Request);
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "WdfRequestSend failed %#x",
                 (unsigned)status);
        WdfRequestComplete(Request, status);
    }
}

_Use_decl_annotations_ VOID FilterEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                     size_t OutputBufferLength,
                                                     size_t InputBufferLength, ULONG IoControlCode)
{
    ForwardRequestToUsbTarget(Request, WdfIoQueueGetDevice(Queue), FALSE);
}

_Use_decl_annotations_ VOID ForwardHostVendorCommand(WDFQUEUE Queue, WDFREQUEST Request,
                                                     ULONG IoControlCode)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);
    PURB urb = GetUrbFromRequest(Request);

    if (urb != NULL) {
        WdfSpinLockAcquire(ctx->UrbInspectLock);
        InspectHostCommand(urb, ctx);
        WdfSpinLockRelease(ctx->UrbInspectLock);
    }
    ForwardRequestToUsbTarget(Request, device, FALSE);
}

//
// Class-device URB: an HCI command from the host.
//
static VOID ClassifyHostCommand(PURB Urb, tFILTER_EXTENSION* Ctx, PBOOLEAN SendNow,
                                PBOOLEAN Intercepted, PBOOLEAN PlatformReset)
{
    NTSTATUS status;

    if (Ctx->ResetPending != 0) {
        // A product reset waits for the peer: the controller gets nothing more.
        *Intercepted = TRUE;
        *SendNow = FALSE;
        return;
    }

    InspectHostCommand(Urb, Ctx);

    if (Ctx->DockEnabled == 1 && IsHostVendorCmdFE3A(Urb)) {
        status = CfaDockScheduleConfig(Ctx->Device, 5);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "CfaDockScheduleConfig %#x",
                     (unsigned)status);
        }
    }

    if (Ctx->HostPlatformResetRequested == 1) {
        if (Ctx->DeviceResetInterfacePresent != 0) {
            *SendNow = FALSE;
            *Intercepted = TRUE;
            *PlatformReset = TRUE;
        } else {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                     "platform reset asked, no reset interface: command goes on");
        }
    }
}

_Use_decl_annotations_ BOOLEAN ClassifyUrbRequest(WDFREQUEST Request, tFILTER_EXTENSION* Ctx,
                                                  PBOOLEAN SendNow, PBOOLEAN Hold,
                                                  PBOOLEAN Intercepted, PBOOLEAN IsHciCommand,
                                                  PBOOLEAN PlatformReset)
{
    PURB urb;
    BOOLEAN result = FALSE;

    *SendNow = TRUE;
    *Hold = FALSE;
    *Intercepted = FALSE;
    *IsHciCommand = FALSE;
    *PlatformReset = FALSE;

    urb = GetUrbFromRequest(Request);
    if (urb == NULL) {
        return FALSE;
    }
    UsbTraceUrb(urb);

    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        result = TRUE;
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        UsbTraceSelectInterface(urb);
        result = TRUE;
        break;
    case URB_FUNCTION_CONTROL_TRANSFER:
        *IsHciCommand = TRUE;
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        result = InspectDataTransfer(urb, Ctx, FALSE, Intercepted);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        UsbTraceDescriptorType(urb);
        result = TRUE;
        break;
    case URB_FUNCTION_CLASS_DEVICE:
        *IsHciCommand = TRUE;
        ClassifyHostCommand(urb, Ctx, SendNow, Intercepted, PlatformReset);
        break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        *SendNow = FALSE;
        break;
    default:
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "URB function %#x passes",
                    (unsigned)urb->UrbHeader.Function);
        break;
    }
    return result;
}

_Use_decl_annotations_ VOID FilterEvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                             size_t OutputBufferLength,
                                                             size_t InputBufferLength,
                                                             ULONG IoControlCode)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);
    BOOLEAN sendNow = TRUE;
    BOOLEAN hold = FALSE;
    BOOLEAN intercepted = FALSE;
    BOOLEAN isHciCommand = FALSE;
    BOOLEAN platformReset = FALSE;
    BOOLEAN withCompletion = FALSE;
    BOOLEAN completed = FALSE;
    BOOLEAN resetHold = FALSE;
    NTSTATUS status;

    if (ctx == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no device context");
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_STATE);
        return;
    }

    if (Queue == ctx->InternalIoctlQueue) {
        ForwardHostVendorCommand(Queue, Request, IoControlCode);
        return;
    }

    UsbTraceInternalIoctl(IoControlCode);
    if (IoControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS ||
        IoControlCode == IOCTL_INTERNAL_USB_RESET_PORT) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "port I/O control %#x from the host",
                 (unsigned)IoControlCode);
    }

    if (IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION &&
        RouterRefuseIdleNotification(ctx)) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "idle notification refused");
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }

    if (IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        if (IsHostVendorCmdFC00(Request)) {
            status = WdfRequestForwardToIoQueue(Request, ctx->InternalIoctlQueue);
            if (!NT_SUCCESS(status)) {
                TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                         "forward to the vendor-command queue failed %#x", (unsigned)status);
                WdfRequestComplete(Request, status);
            }
            return;
        }
        WdfSpinLockAcquire(ctx->UrbInspectLock);
        withCompletion = ClassifyUrbRequest(Request, ctx, &sendNow, &hold, &intercepted,
                                            &isHciCommand, &platformReset);
        WdfSpinLockRelease(ctx->UrbInspectLock);
    }

    if (intercepted) {
        if (platformReset) {
            CompleteHostPlatformReset(Request, ctx);
        } else {
            WdfRequestComplete(Request, STATUS_SUCCESS);
        }
        return;
    }

    if (!sendNow) {
        status = WdfRequestForwardToIoQueue(Request, ctx->PassiveResendQueue);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                     "forward to PassiveResendQueue failed %#x", (unsigned)status);
            WdfRequestComplete(Request, status);
            return;
        }
        QueuePassiveResendWorkItem(Request, ctx);
        return;
    }

    if (withCompletion) {
        ForwardRequestToUsbTarget(Request, device, TRUE);
        return;
    }

    if (RouterDecideHold(Request, ctx, isHciCommand, &completed, &resetHold)) {
        RouterHoldRequest(Request, ctx, isHciCommand, resetHold);
        return;
    }
    if (!completed) {
        ForwardRequestToUsbTarget(Request, device, FALSE);
    }
}

//
// Creates the work item that re-sends one request of PassiveResendQueue. When it cannot be
// created, one request leaves the queue at once with the failure: each queued request must have a
// work item that takes it. IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID QueuePassiveResendWorkItem(WDFREQUEST Request, tFILTER_EXTENSION* Ctx)
{
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM workItem = NULL;
    PWORKER_EXTENSION worker;
    WDFREQUEST orphan = NULL;
    NTSTATUS status;

    WDF_WORKITEM_CONFIG_INIT(&config, PassiveResendWorkItemCallback);
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKER_EXTENSION);
    attributes.ParentObject = Ctx->Device;

    status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (NT_SUCCESS(status)) {
        worker = GetWorkerExtension(workItem);
        if (worker == NULL) {
            WdfObjectDelete(workItem);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            worker->Queue = Ctx->PassiveResendQueue;
            worker->Device = Ctx->Device;
            WdfWorkItemEnqueue(workItem);
            return;
        }
    }

    TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "re-send work item not created %#x",
             (unsigned)status);
    if (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(Ctx->PassiveResendQueue, &orphan))) {
        WdfRequestComplete(orphan, status);
    }
}

_Use_decl_annotations_ VOID PassiveResendWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    PWORKER_EXTENSION worker = GetWorkerExtension(WorkItem);
    WDFREQUEST request = NULL;
    NTSTATUS status;

    status = WdfIoQueueRetrieveNextRequest(worker->Queue, &request);
    if (NT_SUCCESS(status)) {
        ForwardRequestToUsbTarget(request, worker->Device, FALSE);
    } else if (status != STATUS_NO_MORE_ENTRIES) {
        TraceDev(GetFilterExtension(worker->Device), TRACE_LEVEL_ERROR, TRACE_QUEUE,
                 "PassiveResendQueue retrieval failed %#x: purge", (unsigned)status);
        WdfIoQueuePurgeSynchronously(worker->Queue);
        WdfIoQueueStart(worker->Queue);
    }
    WdfObjectDelete(WorkItem);
}

_Use_decl_annotations_ NTSTATUS ReleaseHeldRequests(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFREQUEST request;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ctx->TileWorkItem != NULL) {
        // The host's HCI_Reset is held for the Tile re-arm, which must reach the controller
        // first: the post-reset work item releases for every sequence that ended meanwhile.
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "release left to the Tile re-arm");
        return STATUS_SUCCESS;
    }
    for (;;) {
        request = NULL;
        status = WdfIoQueueRetrieveNextRequest(ctx->HoldQueue, &request);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ForwardRequestToUsbTarget(request, Device, FALSE);
        if (ctx->EnableDebugDeviceInterface != 0) {
            ctx->DbgEventDelivered = 1;
        }
    }
    if (status == STATUS_NO_MORE_ENTRIES) {
        return STATUS_SUCCESS;
    }
    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "HoldQueue retrieval failed %#x",
             (unsigned)status);
    return status;
}

_Use_decl_annotations_ BOOLEAN IsEndpointIn(UCHAR EndpointAddress)
{
    return (EndpointAddress & 0x80) ? TRUE : FALSE;
}

//
// Walks the interface records of a completed select-configuration. Each record and its pipe
// array must lie inside the URB as its header's Length gives it; a zero or short record ends the
// walk. Caller holds UrbInspectLock.
//
_Use_decl_annotations_ VOID LearnPipeHandles(PURB Urb, tFILTER_EXTENSION* Ctx)
{
    struct _URB_SELECT_CONFIGURATION* select;
    PUSB_CONFIGURATION_DESCRIPTOR config;
    ULONG urbLength;
    ULONG offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const ULONG recordHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

    if (Urb == NULL || Ctx == NULL) {
        return;
    }
    select = &Urb->UrbSelectConfiguration;
    urbLength = Urb->UrbHeader.Length;
    config = select->ConfigurationDescriptor;
    if (urbLength < 32 || config == NULL) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "no pipes learned (URB length %u)",
                 (unsigned)urbLength);
        return;
    }

    for (ULONG i = 0; i < config->bNumInterfaces; i++) {
        PUSBD_INTERFACE_INFORMATION iface;
        ULONG length;

        if (offset > urbLength || urbLength - offset < recordHeader) {
            break;
        }
        iface = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + offset);
        length = iface->Length;
        if (length < recordHeader || length > urbLength - offset) {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                     "interface record %u of %u bytes ends the walk", (unsigned)i,
                     (unsigned)length);
            break;
        }
        if (iface->NumberOfPipes > (length - recordHeader) / sizeof(USBD_PIPE_INFORMATION)) {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                     "interface record %u claims %u pipes in %u bytes", (unsigned)i,
                     (unsigned)iface->NumberOfPipes, (unsigned)length);
            break;
        }
        PUSBD_PIPE_INFORMATION pipes = iface->Pipes;
        for (ULONG p = 0; p < iface->NumberOfPipes; p++) {
            PUSBD_PIPE_INFORMATION pipe = pipes + p;
            if (pipe->PipeType == UsbdPipeTypeInterrupt) {
                Ctx->InterruptInPipeHandle = pipe->PipeHandle;
            } else if (pipe->PipeType == UsbdPipeTypeBulk) {
                if (IsEndpointIn(pipe->EndpointAddress)) {
                    Ctx->BulkInPipeHandle = pipe->PipeHandle;
                } else {
                    Ctx->BulkOutPipeHandle = pipe->PipeHandle;
                }
            }
        }
        offset += length;
    }
}

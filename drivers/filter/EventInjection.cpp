// Event injection into the stack's event reads, the host's platform reset through the platform's
// device-reset interface, and the debug interface's one-byte poke.
#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "AvqTrace.h"
#include "DiagRecord.h"
#include "EventInjection.h"
#include "PendingEvents.h"
#include "TrafficInspection.h"
#include "VendorCmdHelpers.h"

//
// Copies the oldest pending event into the read's buffer instead of sending the read. The read
// takes at most the bytes its buffer had when it arrived; a longer event is cut there rather
// than kept pending for ever. A read whose buffer cannot be reached goes to the device and the
// event stays pending. Caller holds UrbInspectLock (DISPATCH_LEVEL).
//
_Use_decl_annotations_ VOID InjectPendingEvent(tFILTER_EXTENSION* Ctx, PURB Urb,
                                               PBOOLEAN Intercepted)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer;
    PUCHAR target = NULL;
    USHORT ignored = 0;
    ULONG capacity;
    WDFMEMORY memory;
    PUCHAR event;
    size_t size = 0;
    ULONG copied;

    if (Ctx == NULL || Urb == NULL || Intercepted == NULL) {
        return;
    }
    *Intercepted = FALSE;
    transfer = &Urb->UrbBulkOrInterruptTransfer;
    capacity = transfer->TransferBufferLength;

    GetUrbTransferBuffer(Urb, &target, &ignored);
    if (target == NULL || capacity == 0) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                 "event read without usable buffer: sent down, events stay pending");
        return;
    }

    memory = PendingEventTakeFirst(Ctx, TRUE);
    if (memory == NULL) {
        return;
    }
    event = (PUCHAR)WdfMemoryGetBuffer(memory, &size);
    if (event == NULL || size == 0) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "empty pending event dropped");
        WdfObjectDelete(memory);
        return;
    }

    copied = (size < capacity) ? (ULONG)size : capacity;
    if (copied < size) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                 "pending event of %u bytes cut to the read's %u", (unsigned)size,
                 (unsigned)capacity);
    }
    RtlCopyMemory(target, event, copied);
    transfer->TransferBufferLength = copied;
    Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    *Intercepted = TRUE;

    if (TrafficPacketDumpEnabled()) {
        TraceHexDump(Ctx, "Packet: ", target, copied, FALSE);
    }
    WdfObjectDelete(memory);
}

// The platform's reset routine runs at PASSIVE_LEVEL: from DISPATCH_LEVEL a work item makes the
// call. With a request, the work item completes it with the outcome. IRQL: <= DISPATCH_LEVEL.
static NTSTATUS PlatformResetQueue(tFILTER_EXTENSION* Ctx, WDFREQUEST Request)
{
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM workItem = NULL;
    NTSTATUS status;

    WDF_WORKITEM_CONFIG_INIT(&config, PlatformResetWorkItemCallback);
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PLATFORM_RESET_WORK_CONTEXT);
    attributes.ParentObject = Ctx->Device;
    status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "platform reset work item %#x",
                 (unsigned)status);
        return status;
    }
    GetPlatformResetWorkContext(workItem)->Request = Request;
    WdfWorkItemEnqueue(workItem);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS RequestPlatformReset(tFILTER_EXTENSION* Ctx)
{
    PDEVICE_RESET_HANDLER reset;
    NTSTATUS status;

    if (Ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    reset = Ctx->DeviceResetInterface.DeviceReset;
    if (reset == NULL) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "platform reset: no reset interface");
        return STATUS_UNSUCCESSFUL;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        // The work item fails the device if the reset itself fails.
        status = PlatformResetQueue(Ctx, NULL);
        TraceDev(Ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_QUEUE,
                 "platform reset queued %#x", (unsigned)status);
        return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    status = reset(Ctx->DeviceResetInterface.Context, PlatformLevelDeviceReset, 0, NULL);
    TraceDev(Ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_QUEUE,
             "platform reset %#x", (unsigned)status);
    return status;
}

// Runs the reset and completes the host's request with its outcome. IRQL: PASSIVE_LEVEL.
static VOID PlatformResetCompleteRequest(WDFREQUEST Request, tFILTER_EXTENSION* Ctx)
{
    PAGED_CODE();
    NTSTATUS status = RequestPlatformReset(Ctx);

    if (status != STATUS_SUCCESS) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "host platform reset failed %#x",
                 (unsigned)status);
        WdfDeviceSetFailed(Ctx->Device, WdfDeviceFailedNoRestart);
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

_Use_decl_annotations_ VOID CompleteHostPlatformReset(WDFREQUEST Request, tFILTER_EXTENSION* Ctx)
{
    NTSTATUS status;

    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        PlatformResetCompleteRequest(Request, Ctx);
        return;
    }
    status = PlatformResetQueue(Ctx, Request);
    if (!NT_SUCCESS(status)) {
        // No reset can happen: the same outcome as a failed one.
        WdfDeviceSetFailed(Ctx->Device, WdfDeviceFailedNoRestart);
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
    }
}

_Use_decl_annotations_ VOID PlatformResetWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    PPLATFORM_RESET_WORK_CONTEXT work = GetPlatformResetWorkContext(WorkItem);
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);

    if (work->Request != NULL) {
        PlatformResetCompleteRequest(work->Request, ctx);
    } else if (RequestPlatformReset(ctx) != STATUS_SUCCESS) {
        WdfDeviceSetFailed(device, WdfDeviceFailedNoRestart);
    }
    WdfObjectDelete(WorkItem);
}

_Use_decl_annotations_ BOOLEAN DbgCheckHostCommand(WDFREQUEST Request, tFILTER_EXTENSION* Ctx)
{
    PURB urb = GetUrbFromRequest(Request);
    PUCHAR buffer = NULL;
    USHORT length = 0;

    if (urb == NULL) {
        return FALSE;
    }
    GetUrbTransferBuffer(urb, &buffer, &length);
    if (buffer != NULL && urb->UrbControlVendorClassRequest.TransferBufferLength == 1 &&
        buffer[0] == 0) {
        return FALSE;
    }
    if (buffer != NULL && TrafficPacketDumpEnabled()) {
        TraceHexDump(Ctx, "CMD", buffer, length, FALSE);
    }
    return TRUE;
}

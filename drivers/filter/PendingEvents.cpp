// Pending HCI events: stack events met by the driver's own reads, kept for the stack's next
// event read (or handed to the debug interface in test mode).
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "DbgDevIfc.h"
#include "FilterExtension.h"
#include "PendingEvents.h"

//
// Keeps a copy of Event for the stack. IRQL: <= DISPATCH_LEVEL (called at PASSIVE).
//
_Use_decl_annotations_ NTSTATUS QueuePendingHciEvent(WDFDEVICE Device, const UCHAR* Event,
                                                     SIZE_T Length)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFMEMORY memory = NULL;
    PVOID buffer = NULL;
    NTSTATUS status;

    if (ctx == NULL || Event == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, PENDING_EVENT_POOL_TAG, Length, &memory,
                             &buffer);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "pending event lost: memory 0x%08X",
                 (unsigned)status);
        return status;
    }
    if (buffer == NULL) {
        WdfObjectDelete(memory);
        return status;
    }

    status = WdfMemoryCopyFromBuffer(memory, 0, (PVOID)Event, Length);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(memory);
        return STATUS_UNSUCCESSFUL;
    }

    if (ctx->TestMode != 0) {
        if (ctx->DbgDevice != NULL) {
            DbgDevIfcDeliver(ctx->DbgDevice, 1, memory, (ULONG)Length);
        }
        WdfObjectDelete(memory);
        return STATUS_SUCCESS;
    }

    status = WdfCollectionAdd(ctx->PendingEvents, memory);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "pending event lost: append 0x%08X",
                 (unsigned)status);
        WdfObjectDelete(memory);
        return status;
    }
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "event 0x%02X kept for the stack",
             Event[0]);
    return STATUS_SUCCESS;
}

//
// Takes the oldest pending event out of the collection; take and remove are one step under
// UrbInspectLock, so an event is never handed out twice.
//
_Use_decl_annotations_ WDFMEMORY PendingEventTakeFirst(tFILTER_EXTENSION* Context, BOOLEAN LockHeld)
{
    WDFMEMORY memory = NULL;

    if (Context == NULL || Context->PendingEvents == NULL) {
        return NULL;
    }
    if (!LockHeld) {
        WdfSpinLockAcquire(Context->UrbInspectLock);
    }
    if (WdfCollectionGetCount(Context->PendingEvents) != 0) {
        memory = (WDFMEMORY)WdfCollectionGetFirstItem(Context->PendingEvents);
        if (memory != NULL) {
            WdfCollectionRemove(Context->PendingEvents, memory);
        }
    }
    if (!LockHeld) {
        WdfSpinLockRelease(Context->UrbInspectLock);
    }
    return memory;
}

//
// Discards every pending event before the controller is handed to a product reset.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ VOID FlushPendingHciEvents(tFILTER_EXTENSION* Context)
{
    PAGED_CODE();
    WDFMEMORY memory;

    if (Context == NULL || Context->TestMode != 0) {
        return;
    }
    while ((memory = PendingEventTakeFirst(Context, FALSE)) != NULL) {
        WdfObjectDelete(memory);
    }
}

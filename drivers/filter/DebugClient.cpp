// The filter's side of the debug device interface: starts the child device, sends the tool's
// commands and ACL data, arbitrates the command channel with the stack, mirrors events.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "CommandCompleteMatch.h"
#include "DbgDevIfc.h"
#include "DiagRecord.h"
#include "EventInjection.h"
#include "Filter.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "UrbRouter.h"

// Connects a debug child device, which a tool talks to, with the controller under the filter.
// DbgInterfaceStart hands the child a table of callbacks; through them a tool's packet enters
// DbgParentSend and leaves as ACL data, as a command or as a platform reset run in a work item,
// while DbgMirrorHciPacket carries traffic the other way. The device context holds the shared
// state: DbgEventDelivered shapes the answers about the command channel, and DbgParkedQueue keeps
// a tool's wait request until DbgParentBusy or a flush completes it. A request has one owner at a
// time, so a path either completes it or hands it on.
#define DBG_PLATFORM_RESET_BYTES 11

// Lives in the work item's own context. Request belongs to the work item from the moment it is
// enqueued until DbgPlatformResetWorkItem completes it, so nobody else may complete it in between.
typedef struct _DBG_RESET_WORK_CONTEXT {
    WDFREQUEST Request;
    UCHAR FromWrite; // the intercepted 0xFC01 of a command write, not the I/O control
} DBG_RESET_WORK_CONTEXT, *PDBG_RESET_WORK_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DBG_RESET_WORK_CONTEXT, GetDbgResetWorkContext)

static EVT_WDF_IO_QUEUE_IO_STOP DbgParkedQueueEvtIoStop;
static EVT_WDF_OBJECT_CONTEXT_CLEANUP DbgParkedQueueEvtCleanup;
static EVT_WDF_WORKITEM DbgPlatformResetWorkItem;

static VOID DbgParkedQueueEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    if (ActionFlags & WdfRequestStopActionSuspend) {
        WdfRequestStopAcknowledge(Request, FALSE);
    }
}

// The queue goes with the device, before the device's own cleanup: forget it then.
static VOID DbgParkedQueueEvtCleanup(WDFOBJECT Object)
{
    tFILTER_EXTENSION* ctx = GetFilterExtension(WdfIoQueueGetDevice((WDFQUEUE)Object));

    // The field is cleared only if it still names this queue, so the cleanup of one queue cannot
    // drop the handle of another.
    if (ctx != NULL && ctx->DbgParkedQueue == (WDFQUEUE)Object) {
        ctx->DbgParkedQueue = NULL;
    }
}

// Empties the queue by retrieving until that fails, which is how an empty manual queue ends the
// loop, and fails each request with STATUS_UNSUCCESSFUL. The queue itself stays usable:
// DbgWaitNotification flushes it and parks a new request right after. A NULL queue is accepted and
// does nothing.
VOID DbgFlushParkedRequests(WDFQUEUE Queue)
{
    WDFREQUEST request;

    if (Queue == NULL) {
        return;
    }
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(Queue, &request))) {
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    }
}

// Does nothing if the debug interface was not started or the queue is already gone, since
// DbgParkedQueueEvtCleanup sets the handle to NULL.
VOID DbgFlushOnRelease(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx != NULL && ctx->DbgParkedQueue != NULL) {
        DbgFlushParkedRequests(ctx->DbgParkedQueue);
    }
}

// CyclePortDone under the reset lock, as the recovery path reads it; returns the value before.
static UCHAR DbgSetCyclePortDone(tFILTER_EXTENSION* Ctx, UCHAR Value)
{
    UCHAR previous;

    // Reading the old value and storing the new one under one hold of the lock lets the caller put
    // back exactly what it replaced, with no other lock holder's change falling between the two.
    WdfSpinLockAcquire(Ctx->ResetLock);
    previous = Ctx->CyclePortDone;
    Ctx->CyclePortDone = Value;
    WdfSpinLockRelease(Ctx->ResetLock);
    return previous;
}

// The platform-level reset needs PASSIVE_LEVEL, while the tool's write and I/O control run under
// the child's queue lock: the reset runs in a work item, which completes the request.
static VOID DbgPlatformResetWorkItem(WDFWORKITEM WorkItem)
{
    PDBG_RESET_WORK_CONTEXT work = GetDbgResetWorkContext(WorkItem);
    // The device is found through the parent link that DbgQueuePlatformReset sets, so the work
    // item must stay a direct child of the device.
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);
    WDFREQUEST request = work->Request;
    NTSTATUS status;
    UCHAR previous;

    PAGED_CODE();

    // The reset takes the device off the bus, and its transfers may fail before the call
    // returns: mark the recovery as under way first, so that they start no second one.
    previous = DbgSetCyclePortDone(ctx, 1);
    // The two origins differ on failure. For a command write the device is marked failed without
    // restart and the tool sees STATUS_UNSUCCESSFUL, whatever the reset returned. For the I/O
    // control the device is left alone, CyclePortDone gets its earlier value back (a 0 becomes 0
    // again, a 1 stays 1) and the tool sees the reset's own status.
    if (work->FromWrite) {
        status = RequestPlatformReset(ctx);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "debug platform reset %#x",
                     (unsigned)status);
            ctx->CyclePortDone = 0;
            WdfDeviceSetFailed(device, WdfDeviceFailedNoRestart);
            status = STATUS_UNSUCCESSFUL;
        } else {
            ctx->CyclePortDone = 1;
        }
    } else if (ctx->DeviceResetInterfacePresent != 0 &&
               ctx->DeviceResetInterface.DeviceReset != NULL) {
        status = ctx->DeviceResetInterface.DeviceReset(ctx->DeviceResetInterface.Context,
                                                       PlatformLevelDeviceReset, 0, NULL);
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "debug device reset %#x",
                 (unsigned)status);
        if (!NT_SUCCESS(status)) {
            (VOID) DbgSetCyclePortDone(ctx, previous);
        }
    } else {
        (VOID) DbgSetCyclePortDone(ctx, previous);
        status = STATUS_NOT_SUPPORTED;
    }
    WdfRequestCompleteWithInformation(request, status, 0);
    // Only a write came in as a command, so only a write is reported to the child as a finished
    // one; the I/O control ends with the completion of its request.
    if (work->FromWrite && ctx->DbgDevice != NULL) {
        DbgDevIfcCommandCompleted(ctx->DbgDevice, status);
    }
    // A work item may delete itself from its own callback; its context, and so the work pointer,
    // must not be used after this.
    WdfObjectDelete(WorkItem);
}

//
// Queues the platform reset for Request, which the work item completes. IRQL <= DISPATCH_LEVEL.
//
NTSTATUS DbgQueuePlatformReset(WDFDEVICE Device, WDFREQUEST Request, BOOLEAN FromWrite)
{
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM workItem;
    NTSTATUS status;

    WDF_WORKITEM_CONFIG_INIT(&config, DbgPlatformResetWorkItem);
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DBG_RESET_WORK_CONTEXT);
    attributes.ParentObject = Device;
    // The return value tells who owns Request. STATUS_PENDING means the work item completes it; a
    // creation failure leaves it untouched, and the caller has to complete it.
    status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The context is filled before the enqueue because the callback can start on another processor
    // at once and would otherwise read an empty Request.
    GetDbgResetWorkContext(workItem)->Request = Request;
    GetDbgResetWorkContext(workItem)->FromWrite = FromWrite ? 1 : 0;
    WdfWorkItemEnqueue(workItem);
    return STATUS_PENDING;
}

static BOOLEAN DbgIsPlatformResetCommand(const UCHAR* Packet, ULONG Length)
{
    // The length is tested first, so the four byte reads stay inside the packet. 01 FC is opcode
    // 0xFC01 with its low byte first and 08 is the parameter length: 3 header bytes plus 8
    // parameters give the 11 of DBG_PLATFORM_RESET_BYTES. The last test looks at the first
    // parameter.
    return (Length == DBG_PLATFORM_RESET_BYTES && Packet[0] == 0x01 && Packet[1] == 0xFC &&
            Packet[2] == 0x08 && Packet[3] == 0x01)
               ? TRUE
               : FALSE;
}

//
// Send slot: always takes over the request. Called under the child's queue lock.
//
static NTSTATUS DbgParentSend(WDFDEVICE Device, WDFREQUEST Request, PUCHAR Packet, ULONG Length,
                              ULONG Channel)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    // The refusals here both complete the request and return the same status, so the caller must
    // read the result as information and not complete the request again.
    if (ctx == NULL || Packet == NULL) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (ctx->DbgInterfaceActive == 0 || ctx->Removed != 0) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    if (Channel == DBG_CHANNEL_ACL) {
        // STATUS_SUCCESS says only that the write was handed over; the result of the transfer is
        // not known here.
        AclOutWrite(Device, Request, Packet, Length);
        return STATUS_SUCCESS;
    }
    if (Channel != DBG_CHANNEL_COMMAND) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // Without the platform's reset interface the same 11 bytes are not intercepted and go to the
    // controller like an ordinary command.
    if (DbgIsPlatformResetCommand(Packet, Length) && ctx->DeviceResetInterfacePresent != 0) {
        status = DbgQueuePlatformReset(Device, Request, TRUE);
        // Anything but STATUS_PENDING means that no work item took the request, so it is completed
        // here to keep the promise that this slot takes over.
        if (status != STATUS_PENDING) {
            WdfRequestCompleteWithInformation(Request, status, 0);
        }
        return status;
    }
    return HciSendCommandUrbAsync(Device, Request, Packet, Length);
}

static NTSTATUS DbgParentCanSendQueued(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ctx->TestMode != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Held requests are released before the flag is looked at, so this query has an effect even
    // when it answers STATUS_NO_MORE_ENTRIES. With DbgEventDelivered at 0 that answer replaces
    // whatever the release returned.
    status = ReleaseHeldRequests(Device);
    if (ctx->DbgEventDelivered == 0) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return status;
}

static BOOLEAN DbgParentBusy(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFREQUEST parked;

    if (ctx == NULL) {
        return FALSE;
    }
    // In this mode the query also acts as the wake-up: it completes one parked wait request with
    // STATUS_SUCCESS, if there is one, and reports busy either way. Outside it the answer is
    // DbgEventDelivered alone, which DbgParentIdleNotification sets.
    if (ctx->HostUsbTestFwEnabled != 0) {
        if (ctx->DbgParkedQueue != NULL &&
            NT_SUCCESS(WdfIoQueueRetrieveNextRequest(ctx->DbgParkedQueue, &parked))) {
            WdfRequestComplete(parked, STATUS_SUCCESS);
        }
        return TRUE;
    }
    return ctx->DbgEventDelivered ? TRUE : FALSE;
}

static VOID DbgParentIdleNotification(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx != NULL) {
        ctx->DbgEventDelivered = 1;
    }
}

//
// Starts the debug child device of a filter or test-mode device. PASSIVE_LEVEL.
//
NTSTATUS DbgInterfaceStart(WDFDEVICE Device, UCHAR Instance)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    DBG_PARENT_CALLBACKS callbacks;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_IO_QUEUE_CONFIG queueConfig;
    PDBG_DEVICE_IFC_DATA data = NULL;
    NTSTATUS status;

    PAGED_CODE();

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    // The memory object only wraps the URB embedded in the device context; the framework does not
    // free that buffer. Parenting the object to the device keeps it from outliving the storage it
    // points to.
    status = WdfMemoryCreatePreallocated(&attributes, &ctx->CommandUrb, sizeof(ctx->CommandUrb),
                                         &ctx->CommandUrbMemory);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "debug URB memory %#x", (unsigned)status);
        return status;
    }

    // Zeroed first, so a callback slot that is not filled below reaches the child as NULL rather
    // than as stack contents.
    RtlZeroMemory(&callbacks, sizeof(callbacks));
    callbacks.Send = DbgParentSend;
    callbacks.CanSendQueued = DbgParentCanSendQueued;
    callbacks.IsBusy = DbgParentBusy;
    callbacks.IoControl = DbgParentIoctl;
    callbacks.IdleNotification = DbgParentIdleNotification;

    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    // Not power managed, so a parked wait request neither keeps the device in D0 nor becomes
    // unreachable when the device leaves it.
    queueConfig.PowerManaged = WdfFalse;
    queueConfig.EvtIoStop = DbgParkedQueueEvtIoStop;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = DbgParkedQueueEvtCleanup;
    // Created before the child device, because the child's I/O controls park requests in it.
    status = WdfIoQueueCreate(Device, &queueConfig, &attributes, &ctx->DbgParkedQueue);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "debug parked queue %#x", (unsigned)status);
        return status;
    }

    status = DbgDevIfcCreate(Device, Instance, ctx->TestMode != 0 ? 1 : 0, &callbacks, DBG_BUS_USB,
                             &data);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "debug child device %#x", (unsigned)status);
        return status;
    }
    // Published only after the child exists. DbgMirrorHciPacket and the reset work item test this
    // pointer for NULL and skip the child until then.
    ctx->DbgDevice = data;
    return STATUS_SUCCESS;
}

//
// Offers the controller's event (type 4) or ACL data (type 3) to the tool. Up to DISPATCH_LEVEL.
//
VOID DbgMirrorHciPacket(WDFDEVICE Device, UCHAR Type, WDFMEMORY Packet, USHORT Length)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PUCHAR bytes;
    size_t size = 0;
    USHORT length = Length;

    if (ctx == NULL || ctx->DbgInterfaceActive == 0 || ctx->Removed != 0 || Packet == NULL ||
        ctx->DbgDevice == NULL) {
        return;
    }
    bytes = (PUCHAR)WdfMemoryGetBuffer(Packet, &size);
    // Length comes from the caller and size from the memory object; a packet said to be longer
    // than its buffer is dropped, for example 70 bytes in a buffer of 64.
    if (bytes == NULL || Length == 0 || Length > size) {
        return;
    }
    if (Type == 4) {
        if (ctx->TestMode != 0) {
            TraceHexDump(ctx, "EVT", bytes, Length, FALSE);
            // A matching event is consumed here and not shown to the tool. The matcher gets the
            // address of a copy, so a length it changes does not alter the Length delivered below.
            if (MatchSensorSarCommandComplete(ctx, bytes, &length)) {
                return;
            }
        }
        DbgDevIfcDeliver(ctx->DbgDevice, DBG_DELIVER_EVENT, Packet, Length);
    } else if (Type == 3) {
        if (ctx->TestMode != 0) {
            TraceHexDump(ctx, "ACL IN", bytes, Length, FALSE);
        }
        DbgDevIfcDeliver(ctx->DbgDevice, DBG_DELIVER_ACL, Packet, Length);
    }
}

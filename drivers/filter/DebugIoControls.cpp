// The debug interface's I/O controls: resets, version, wait notification, reset method,
// configuration report and the transmit-power diagnostics.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DbgDevIfc.h"
#include "DiagRecord.h"
#include "DriverUtils.h"
#include "Filter.h"
#include "FilterExtension.h"
#include "Platform.h"
#include "PlatformConfig.h"
#include "Recovery.h"

// Routes a request by its control code to a helper, whose status tells the caller who completes
// it: STATUS_PENDING means a work item or the parked queue owns the request, anything else leaves
// it with the caller. The product reset and the reset method run in work items whose handles in
// the device context mark them as outstanding until their callbacks clear them. Input is read as
// one ULONG, and output is copied whole or not at all. The reports are taken from tables kept in
// the device context.
#define DBG_INTERFACE_VERSION 1
#define DBG_EBRD_REPORT_OFFSET FIELD_OFFSET(CONFIG_REPORT, EbrdTable)
// The three sizes belong together: 16 bytes ahead of the sets plus three sets of 7 bytes give the
// 37 bytes of the whole table. Change one and the others have to follow.
#define DBG_EBRD_SETS_OFFSET 16
#define DBG_EBRD_SET_BYTES 7
#define DBG_EBRD_TABLE_BYTES 37
#define DBG_BRDS_TABLE_BYTES 23
#define DBG_SENSOR_RECORD_BYTES 61
#define DBG_RESET_METHOD_SLOT 0

// These repeat the signatures of functions defined in DebugClient.cpp and have to change together
// with them.
NTSTATUS DbgQueuePlatformReset(WDFDEVICE Device, WDFREQUEST Request, BOOLEAN FromWrite);
VOID DbgFlushParkedRequests(WDFQUEUE Queue);

static EVT_WDF_WORKITEM DbgResetMethodWorkItem;
static EVT_WDF_WORKITEM DbgProductResetWorkItem;

static VOID DbgResetMethodWorkItem(WDFWORKITEM WorkItem)
{
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);
    ULONG method = GetWorkItemContext(WorkItem)->Value;
    NTSTATUS status;

    PAGED_CODE();

    status = DsmSetResetMethod(device, method);
    // The cached method changes only once the platform has accepted it, so
    // IOCTL_DBGIFC_GET_RESET_METHOD reports the last one that took effect. A failure is only
    // traced, because the tool's request does not wait for this work item.
    if (NT_SUCCESS(status)) {
        ctx->ResetMethodType = method;
    } else {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "reset method %lu not set %#x",
                 (unsigned long)method, (unsigned)status);
    }
    // Clearing the slot lets the next change be queued; it comes before the delete so that the
    // context does not keep the handle of a deleted object.
    ctx->WorkItems[DBG_RESET_METHOD_SLOT] = NULL;
    WdfObjectDelete(WorkItem);
}

NTSTATUS DbgQueueResetMethodWorkItem(WDFDEVICE Device, ULONG Method)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFWORKITEM workItem;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // One change may be outstanding at a time; a second one is refused, not queued behind it. Test
    // and store have no lock of their own and rely on the child's queue lock, under which the I/O
    // control runs.
    if (ctx->WorkItems[DBG_RESET_METHOD_SLOT] != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    status = FilterCreateWorkItem(Device, DbgResetMethodWorkItem, &workItem);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Handle and value are stored before the enqueue. The callback may run at once and clear the
    // slot; a store after that would leave a dead handle behind and block later changes.
    ctx->WorkItems[DBG_RESET_METHOD_SLOT] = workItem;
    GetWorkItemContext(workItem)->Value = Method;
    WdfWorkItemEnqueue(workItem);
    return STATUS_SUCCESS;
}

static VOID DbgProductResetWorkItem(WDFWORKITEM WorkItem)
{
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = GetFilterExtension(device);
    ULONG result;

    PAGED_CODE();

    // Any non-zero result is a failure: 0xEF means no peer took the request.
    result = ProductResetNotifyPeer();
    if (result != 0) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "product reset through the peer failed %#x",
                 (unsigned)result);
    }
    // Cleared on failure as well as success, otherwise DbgQueueProductResetWorkItem would refuse
    // each later product reset.
    ctx->DbgResetWorkItem = NULL;
    WdfObjectDelete(WorkItem);
}

NTSTATUS DbgQueueProductResetWorkItem(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFWORKITEM workItem;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ctx->DbgResetWorkItem != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    status = FilterCreateWorkItem(Device, DbgProductResetWorkItem, &workItem);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Stored before the enqueue for the same reason as the reset method's slot: the callback sets
    // it back to NULL and may do so immediately.
    ctx->DbgResetWorkItem = workItem;
    WdfWorkItemEnqueue(workItem);
    // Success means queued, not reset. The request is completed without waiting, and a later
    // failure shows up only in the trace.
    return STATUS_SUCCESS;
}

static NTSTATUS DbgInputValue(WDFREQUEST Request, PULONG Value)
{
    PVOID buffer = NULL;
    size_t length = 0;
    // Asks for at least four bytes; a shorter or absent input becomes STATUS_INVALID_PARAMETER
    // whatever the framework reported, and bytes beyond the first four are ignored.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &buffer, &length);

    if (!NT_SUCCESS(status) || buffer == NULL || length < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Value, buffer, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Copies Length bytes to the output buffer; information only on success.
static NTSTATUS DbgOutputBytes(WDFREQUEST Request, const VOID* Data, size_t Length,
                               ULONG64* Information)
{
    PVOID buffer = NULL;
    size_t length = 0;
    // The whole length is demanded up front, so a buffer that is too small fails and gets no
    // partial data: a 37-byte table does not go into a 36-byte buffer.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Length, &buffer, &length);

    if (!NT_SUCCESS(status) || buffer == NULL || length < Length) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(buffer, Data, Length);
    *Information = Length;
    return STATUS_SUCCESS;
}

static NTSTATUS DbgTriggerReset(WDFDEVICE Device, tFILTER_EXTENSION* Ctx, WDFREQUEST Request)
{
    ULONG value;
    NTSTATUS status = DbgInputValue(Request, &value);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    switch (value) {
    case 0:
        return STATUS_NOT_IMPLEMENTED;
    case 1:
        if (Ctx->DeviceResetInterfacePresent == 0 ||
            Ctx->DeviceResetInterface.DeviceReset == NULL) {
            return STATUS_NOT_SUPPORTED;
        }
        // The work item completes this request, so STATUS_PENDING comes back. If the work item
        // cannot be created, the error comes back and the request is still the caller's.
        return DbgQueuePlatformReset(Device, Request, FALSE);
    case 2:
        if (!ProductResetIsInterfaceActive()) {
            return STATUS_NOT_SUPPORTED;
        }
        // Unlike the platform reset, the work item is not given the request, so the tool gets its
        // answer as soon as the reset is queued.
        return DbgQueueProductResetWorkItem(Device);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

static NTSTATUS DbgWaitNotification(tFILTER_EXTENSION* Ctx, WDFREQUEST Request)
{
    NTSTATUS status;

    if (Ctx->HostUsbTestFwEnabled == 0 || Ctx->DbgParkedQueue == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    // Fails an earlier waiter with STATUS_UNSUCCESSFUL before the new one is parked, so a newer
    // wait replaces an older one. Flushing after the forward would fail the new request too.
    DbgFlushParkedRequests(Ctx->DbgParkedQueue);
    status = WdfRequestForwardToIoQueue(Request, Ctx->DbgParkedQueue);
    // A successful forward gives the request to the queue, and STATUS_PENDING keeps the caller
    // from completing it. DbgParentBusy completes it later, or a flush does. A failed forward
    // leaves it with the caller.
    return NT_SUCCESS(status) ? STATUS_PENDING : status;
}

static NTSTATUS DbgSetResetMethod(WDFDEVICE Device, tFILTER_EXTENSION* Ctx, WDFREQUEST Request)
{
    ULONG method;
    NTSTATUS status;

    if (Ctx->DeviceResetInterfacePresent == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    status = DbgInputValue(Request, &method);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Methods 0, 1 and 2 are accepted; larger values are turned away before a work item is spent
    // on them.
    if (method > 2) {
        return STATUS_INVALID_PARAMETER;
    }
    return DbgQueueResetMethodWorkItem(Device, method);
}

static NTSTATUS DbgSarReport(tFILTER_EXTENSION* Ctx, WDFREQUEST Request, ULONG IoControlCode,
                             ULONG64* Information)
{
    // The table bytes are read from the raw configuration report, while Ctx->EbrdTable is
    // consulted only to see whether there are any sets.
    const UCHAR* ebrd = (const UCHAR*)&Ctx->ConfigReport + DBG_EBRD_REPORT_OFFSET;
    const UCHAR* data;
    PCSTR label;
    size_t length;
    NTSTATUS status;

    if (!IsNewGenController(Ctx)) {
        return STATUS_NOT_SUPPORTED;
    }
    switch (IoControlCode) {
    case IOCTL_DBGIFC_GET_EBRD_VALUES:
        // The range check keeps the index below within the three sets: set 2 starts at 16 + 0 * 7
        // = 16, and set 4 starts at 16 + 2 * 7 = 30 and ends at 37, the end of the table. A value
        // under 2 would point ahead of the sets.
        if (Ctx->PowerSensor.SelectedSetA < 2 || Ctx->PowerSensor.SelectedSetA > 4) {
            return STATUS_INVALID_PARAMETER;
        }
        if (Ctx->EbrdTable.SetCount == 0) {
            return STATUS_NOT_SUPPORTED;
        }
        data =
            ebrd + DBG_EBRD_SETS_OFFSET + (Ctx->PowerSensor.SelectedSetA - 2) * DBG_EBRD_SET_BYTES;
        length = DBG_EBRD_SET_BYTES;
        label = "EBRD VALUES";
        break;
    case IOCTL_DBGIFC_GET_INCREASED_MODE_TX_LIMITS:
        if (Ctx->BrdsLegacy.Enable == 0 || Ctx->BrdsTable.Revision != 1) {
            return STATUS_NOT_SUPPORTED;
        }
        data = (const UCHAR*)&Ctx->BrdsTable;
        length = DBG_BRDS_TABLE_BYTES;
        label = "Increased Mode Tx Limits";
        break;
    case IOCTL_DBGIFC_GET_SENSOR_TX_LIMITS:
        data = Ctx->PowerSensor.Record;
        length = DBG_SENSOR_RECORD_BYTES;
        label = "Sensor Tx Limits";
        break;
    // DbgParentIoctl passes four codes to this function, so the default is
    // IOCTL_DBGIFC_GET_TX_EBRD_CONFIG and returns the whole table. A new code routed here needs
    // its own case, or it would get this table.
    default:
        if (Ctx->EbrdTable.SetCount == 0) {
            return STATUS_NOT_SUPPORTED;
        }
        data = ebrd;
        length = DBG_EBRD_TABLE_BYTES;
        label = "TX EBRD CONFIG Table";
        break;
    }
    status = DbgOutputBytes(Request, data, length, Information);
    if (NT_SUCCESS(status)) {
        TraceHexDump(NULL, label, data, (ULONG)length, FALSE);
    }
    return status;
}

//
// IoControl slot of the debug child device. Called under the child's queue lock; a request kept
// for later completion gives STATUS_PENDING.
//
NTSTATUS DbgParentIoctl(WDFDEVICE Device, WDFREQUEST Request, ULONG IoControlCode,
                        ULONG64* Information)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    ULONG value;

    if (Request == NULL || Information == NULL || ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (IoControlCode) {
    case IOCTL_DBGIFC_TRIGGER_RESET:
        return DbgTriggerReset(Device, ctx, Request);
    case IOCTL_DBGIFC_GET_VERSION:
        value = DBG_INTERFACE_VERSION;
        return DbgOutputBytes(Request, &value, sizeof(value), Information);
    case IOCTL_DBGIFC_WAIT_NOTIFICATION:
        return DbgWaitNotification(ctx, Request);
    case IOCTL_DBGIFC_SET_RESET_METHOD:
        return DbgSetResetMethod(Device, ctx, Request);
    case IOCTL_DBGIFC_GET_RESET_METHOD:
        if (ctx->DeviceResetInterfacePresent == 0) {
            return STATUS_NOT_SUPPORTED;
        }
        value = ctx->ResetMethodType;
        return DbgOutputBytes(Request, &value, sizeof(value), Information);
    // The snapshot call has to come before the copy. Its result is discarded, so the tool receives
    // ConfigReport as it stands even when the call fails.
    case IOCTL_DBGIFC_GET_PLATFORM_CONFIG:
        (VOID) SnapshotPlatformConfig(Device);
        return DbgOutputBytes(Request, &ctx->ConfigReport, sizeof(ctx->ConfigReport), Information);
    case IOCTL_DBGIFC_GET_EBRD_VALUES:
    case IOCTL_DBGIFC_GET_INCREASED_MODE_TX_LIMITS:
    case IOCTL_DBGIFC_GET_SENSOR_TX_LIMITS:
    case IOCTL_DBGIFC_GET_TX_EBRD_CONFIG:
        return DbgSarReport(ctx, Request, IoControlCode, Information);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

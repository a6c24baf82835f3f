// Device records written back to the registry from work items: the driver and
// firmware versions, the recovery record, the radio state and the reset
// follow-up. One pending item per kind, in the device's WorkItems slots.
#include "CtlInternal.h"
#include "DriverContext.h"
#include "EventReport.h"
#include "Recovery.h"

// Moves registry work into work items, which run at PASSIVE_LEVEL. Each Queue function passes its
// slot and callback to CtlQueueWorkItem, which parents the item to the device, records it in the
// slot and enqueues it. The callback finds the device through that parent, does its registry step,
// then frees the slot and deletes the item through CtlFinishWorkItem. A slot that is not NULL thus
// means an item still pending, and it blocks another of that kind. FlushDeviceWorkItems waits on
// the same slots before the device goes.
#define DRIVER_VERSION_RECORD_SIZE 23

// Compared field by field; bytes 13..16 take no part.
_Use_decl_annotations_ BOOLEAN CompareVersionRecords(const DRIVER_VERSION_RECORD* A,
                                                     const DRIVER_VERSION_RECORD* B)
{
    // A missing record never counts as equal, not even to another missing one.
    if (A == NULL || B == NULL) {
        return FALSE;
    }
    return A->Field0 == B->Field0 && A->Field1 == B->Field1 && A->Field5 == B->Field5 &&
           A->Field6 == B->Field6 && A->Field10 == B->Field10 && A->Field11 == B->Field11 &&
           A->Field12 == B->Field12 &&
           RtlCompareMemory(A->Field17, B->Field17, sizeof(A->Field17)) == sizeof(A->Field17);
}

// PASSIVE_LEVEL. Writes "FWVersion" and, when the controller reported another
// driver's record, both version records.
_Use_decl_annotations_ NTSTATUS StoreVersionRecords(WDFDEVICE Device,
                                                    PAVQUSB_DRIVER_EXTENSION DriverContext,
                                                    const UCHAR* Reply, ULONG64 Length)
{
    PAGED_CODE();
    NTSTATUS status;

    if (DriverContext == NULL || Reply == NULL || Length == 0) {
        CtlTrace(TRACE_LEVEL_ERROR, "nothing to store: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    // Equal records leave both registry values as they are. When they differ, the writes run in
    // order and the first failure returns, so FWVersion is then not written either.
    if (!CompareVersionRecords(&DriverContext->CurrentDriverVersion,
                               &DriverContext->PreviousDriverVersion)) {
        status = RegDeviceWriteBinary(Device, &DriverContext->CurrentDriverVersion,
                                      L"CurrentDriverVersion", DRIVER_VERSION_RECORD_SIZE);
        if (!NT_SUCCESS(status)) {
            CtlTrace(TRACE_LEVEL_ERROR, "CurrentDriverVersion not written: %#x", status);
            return status;
        }
        status = RegDeviceWriteBinary(Device, &DriverContext->PreviousDriverVersion,
                                      L"PreviousDriverVersion", DRIVER_VERSION_RECORD_SIZE);
        if (!NT_SUCCESS(status)) {
            CtlTrace(TRACE_LEVEL_ERROR, "PreviousDriverVersion not written: %#x", status);
            return status;
        }
    }

    status = RegDeviceWriteBinary(Device, Reply, L"FWVersion", Length);
    // A failed FWVersion write is only traced; the caller sees a failure only for bad arguments or
    // for the two version records.
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_WARNING, "FWVersion not written: %#x", status);
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. The output is 0 when the value cannot be read.
_Use_decl_annotations_ NTSTATUS RegReadRadioState(WDFDEVICE Device, PULONG State)
{
    PAGED_CODE();
    ULONG value = 0;
    NTSTATUS status;

    if (State == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *State = 0;
    // Read into a local, so *State changes from 0 only when the read succeeded.
    status = RegAccessULong(Device, L"RadioState", REG_ACCESS_READ, &value);
    if (NT_SUCCESS(status)) {
        *State = value;
    }
    return status;
}

// Creates and queues the work item of one kind unless one is still pending.
static NTSTATUS CtlQueueWorkItem(WDFDEVICE Device, ULONG Slot, PFN_WDF_WORKITEM Callback,
                                 BOOLEAN WithContext, BOOLEAN SerializeOutsideTestMode)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM workItem = NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no context: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // A second request of the same kind is refused, not merged. Slot is not range-checked; the
    // callers pass WORKITEM_SLOT constants.
    if (ctx->WorkItems[Slot] != NULL) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "work item %u still pending", Slot);
        return STATUS_UNSUCCESSFUL;
    }

    WDF_WORKITEM_CONFIG_INIT(&config, Callback);
    // The init macro turns serialization on, so the field has to be set either way. With TRUE
    // passed and TestMode 1 the result is FALSE; with TRUE and another TestMode the callback runs
    // under the device's synchronization scope; with FALSE it never does.
    config.AutomaticSerialization = (SerializeOutsideTestMode && ctx->TestMode != 1) ? TRUE : FALSE;
    if (WithContext) {
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKITEM_CONTEXT);
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    }
    // Set after either init macro, because both clear the structure. CtlWorkItemContext gets the
    // device back from this parent.
    attributes.ParentObject = Device;

    // Created through an aligned local: the slots sit in a byte-packed record.
    status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        ctx->WorkItems[Slot] = NULL;
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "work item %u not created: %#x", Slot, status);
        return status;
    }
    // The slot is filled before the enqueue. The callback may run at once, clear the slot and
    // delete the item; a store made after that would leave a dead handle in the slot and refuse
    // this kind from then on.
    ctx->WorkItems[Slot] = workItem;
    if (ctx->WorkItems[Slot] != NULL) {
        WdfWorkItemEnqueue(ctx->WorkItems[Slot]);
    }
    return status;
}

// Common tail of the callbacks: the slot is free again before the item goes.
static VOID CtlFinishWorkItem(tFILTER_EXTENSION* ctx, ULONG Slot, WDFWORKITEM WorkItem)
{
    ctx->WorkItems[Slot] = NULL;
    // WDF lets a work item be deleted from its own callback. The callbacks make this their last
    // step, as the handle must not be used afterwards.
    WdfObjectDelete(WorkItem);
}

static tFILTER_EXTENSION* CtlWorkItemContext(WDFWORKITEM WorkItem, WDFDEVICE* Device)
{
    *Device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    return (*Device != NULL) ? GetFilterExtension(*Device) : NULL;
}

_Use_decl_annotations_ VOID RadioStateWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    WDFDEVICE device;
    tFILTER_EXTENSION* ctx = CtlWorkItemContext(WorkItem, &device);
    ULONG state = 0;
    NTSTATUS status;

    if (ctx == NULL) {
        return;
    }
    status = RegReadRadioState(device, &state);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "RadioState not read: %#x", status);
    }
    // 0 stands for both a failed read and a stored 0; either leaves ctx->RadioState at its earlier
    // value. Another number is kept, but only the OFF and ON states raise an event.
    if (state != 0) {
        ctx->RadioState = state;
        if (BtFdEventEnabled(&RadioStateEvent)) {
            if (state == RADIO_STATE_OFF) {
                (VOID) EtwWriteEventSD(&RadioStateEvent, NULL, "BT Radio State OFF", state);
            } else if (state == RADIO_STATE_ON) {
                (VOID) EtwWriteEventSD(&RadioStateEvent, NULL, "BT Radio State ON", state);
            }
        }
    }
    CtlFinishWorkItem(ctx, WORKITEM_SLOT_RADIO_STATE, WorkItem);
}

// Makes the same refresh as CheckRecoveryWindowOnD0Entry, but without testing the 15-second window
// first.
_Use_decl_annotations_ VOID RecoveryRecordWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    WDFDEVICE device;
    tFILTER_EXTENSION* ctx = CtlWorkItemContext(WorkItem, &device);

    if (ctx == NULL) {
        return;
    }
    RefreshRecoveryRecord(ctx, TRUE);
    CtlFinishWorkItem(ctx, WORKITEM_SLOT_RECOVERY_RECORD, WorkItem);
}

_Use_decl_annotations_ VOID VersionStoreWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    WDFDEVICE device;
    tFILTER_EXTENSION* ctx = CtlWorkItemContext(WorkItem, &device);
    NTSTATUS status;

    if (ctx == NULL) {
        return;
    }
    // The reply bytes are taken from the context when the item runs, not when it was queued, so
    // they must stay intact until the slot is free again.
    status = StoreVersionRecords(device, GetDriverExtension(WdfGetDriver()),
                                 ctx->RawVersionResponse, ctx->RawVersionLength);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "version records not stored: %#x", status);
    }
    CtlFinishWorkItem(ctx, WORKITEM_SLOT_VERSION_STORE, WorkItem);
}

_Use_decl_annotations_ VOID ResetFollowUpWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    WDFDEVICE device;
    tFILTER_EXTENSION* ctx = CtlWorkItemContext(WorkItem, &device);
    NTSTATUS status;

    if (ctx == NULL) {
        return;
    }
    status = RegUpdatePldrSupported(device, ctx->ResetCapabilityBits);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "PLDRSupported not updated: %#x", status);
    }
    CtlFinishWorkItem(ctx, WORKITEM_SLOT_RESET_FOLLOW_UP, WorkItem);
}

_Use_decl_annotations_ NTSTATUS QueueRadioStateWorkItem(WDFDEVICE Device)
{
    return CtlQueueWorkItem(Device, WORKITEM_SLOT_RADIO_STATE, RadioStateWorkItemCallback, TRUE,
                            TRUE);
}

_Use_decl_annotations_ NTSTATUS QueueRecoveryRecordWorkItem(WDFDEVICE Device)
{
    return CtlQueueWorkItem(Device, WORKITEM_SLOT_RECOVERY_RECORD, RecoveryRecordWorkItemCallback,
                            TRUE, TRUE);
}

// Passes FALSE for serialization, so this callback can run alongside the device's other callbacks
// whatever TestMode says.
_Use_decl_annotations_ NTSTATUS QueueVersionStoreWorkItem(WDFDEVICE Device)
{
    return CtlQueueWorkItem(Device, WORKITEM_SLOT_VERSION_STORE, VersionStoreWorkItemCallback,
                            FALSE, FALSE);
}

_Use_decl_annotations_ NTSTATUS QueueResetFollowUpWorkItem(WDFDEVICE Device)
{
    return CtlQueueWorkItem(Device, WORKITEM_SLOT_RESET_FOLLOW_UP, ResetFollowUpWorkItemCallback,
                            FALSE, FALSE);
}

// PASSIVE_LEVEL. Each pending record item ends before the device goes: they read and write
// under the device's registry key, which its deletion takes away. An item deletes itself when
// it ends, so it is held while waited for.
_Use_decl_annotations_ VOID FlushDeviceWorkItems(WDFDEVICE Device)
{
    PAGED_CODE();
    static const ULONG slots[] = {WORKITEM_SLOT_RADIO_STATE, WORKITEM_SLOT_RECOVERY_RECORD,
                                  WORKITEM_SLOT_VERSION_STORE, WORKITEM_SLOT_RESET_FOLLOW_UP};
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL) {
        return;
    }
    for (ULONG i = 0; i < ARRAYSIZE(slots); i++) {
        // NULL means nothing of this kind is pending. An item queued after its slot was passed is
        // not waited for, so queuing must have ended before this call.
        WDFWORKITEM workItem = ctx->WorkItems[slots[i]];

        if (workItem == NULL) {
            continue;
        }
        WdfObjectReference(workItem);
        // Returns once the callback has ended. By then it has deleted the item; the extra
        // reference keeps the handle usable until the dereference below.
        WdfWorkItemFlush(workItem);
        WdfObjectDereference(workItem);
    }
}

// Recovery: the product-reset request, its work item (peer driver, platform-level device reset,
// reset by the OS or the vendor recovery reset), D0 entry's restart request and the
// "PLDRSupported" record.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "DeviceRecords.h"
#include "DriverUtils.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "Recovery.h"

//
// Asks for one product reset. The checks, the work-item creation and CyclePortDone are one step
// under ResetLock, so at most one work item is queued. IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ NTSTATUS QueueProductReset(tFILTER_EXTENSION* Context, PBOOLEAN PeerPathOut)
{
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    WdfSpinLockAcquire(Context->ResetLock);

    if (Context->RecoveryDisabled || Context->TestMode != 0) {
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    if (Context->CyclePortDone == 1) {
        status = STATUS_SUCCESS; // a recovery is already under way
        goto Exit;
    }

    if (Context->LastRecoveryCounter != 0) {
        ClearRecoveryCounterIfExpired(Context);
    }

    if (PeerPathOut != NULL) {
        *PeerPathOut = (ProductResetIsInterfaceActive() &&
                        (Context->LastRecoveryCounter != 0 ||
                         Context->LastHardwareErrorCode == HARDWARE_ERROR_FORCES_RESET))
                           ? TRUE
                           : FALSE;
        if (!*PeerPathOut && Context->ProductResetCapabilityRegistered) {
            Context->ProductResetCapabilityRegistered = 0;
        }
    }

    if (Context->WorkItems[WORKITEM_SLOT_PRODUCT_RESET] != NULL) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }

    WDF_WORKITEM_CONFIG_INIT(&config, ProductResetWorkItemCallback);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    status =
        WdfWorkItemCreate(&config, &attributes, &Context->WorkItems[WORKITEM_SLOT_PRODUCT_RESET]);
    if (!NT_SUCCESS(status)) {
        Context->WorkItems[WORKITEM_SLOT_PRODUCT_RESET] = NULL;
        goto Exit;
    }
    WdfWorkItemEnqueue(Context->WorkItems[WORKITEM_SLOT_PRODUCT_RESET]);
    Context->CyclePortDone = 1;

Exit:
    WdfSpinLockRelease(Context->ResetLock);
    TraceDev(Context, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
             TRACE_DEVICE, "QueueProductReset reason %lu: 0x%08X",
             (unsigned long)Context->RecoveryReason, (unsigned)status);
    return status;
}

// Reports of the work item: ETW event (text, status) and, while enabled, the event-log entry.
static VOID ReportReset(tFILTER_EXTENSION* Ctx, PCEVENT_DESCRIPTOR Event, PCSTR EtwText,
                        ULONG Status, NTSTATUS LogCode, const VOID* Dump, ULONG DumpLength,
                        PCWSTR LogText)
{
    if (BtFdEventEnabled(Event)) {
        EtwWriteEventSD(Event, NULL, EtwText, Status);
    }
    if (Ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(Ctx->Device, LogCode, Dump, DumpLength, LogText);
    }
}

// Counts a recovery: "LastRecoveryCounter" and "LastRecoveryTime" in the Parameters key.
static VOID RecordRecovery(tFILTER_EXTENSION* Ctx, WDFDRIVER Driver)
{
    TIME_FIELDS now;
    ULONG counter;
    NTSTATUS status;

    Ctx->LastRecoveryCounter += 1;
    counter = Ctx->LastRecoveryCounter;
    status = RegParamWrite(Driver, L"LastRecoveryCounter", &counter, REG_PARAM_TYPE_DWORD);
    if (!NT_SUCCESS(status)) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_REGISTRY, "LastRecoveryCounter write 0x%08X",
                 (unsigned)status);
    }
    if (NT_SUCCESS(GetLocalTimeFields(&now))) {
        status = RegWriteLastRecoveryTime(Ctx, Driver, &now);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_REGISTRY, "LastRecoveryTime write 0x%08X",
                     (unsigned)status);
        }
    }
}

//
// The product reset itself, at PASSIVE_LEVEL. When nothing was done, CyclePortDone is cleared
// again so that a later failure can ask for recovery once more.
//
_Use_decl_annotations_ VOID ProductResetWorkItemCallback(WDFWORKITEM WorkItem)
{
    PAGED_CODE();
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    WDFDRIVER driver = (device != NULL) ? WdfDeviceGetDriver(device) : NULL;
    BOOLEAN done = FALSE;
    BOOLEAN peer = FALSE;
    BOOLEAN osReset = FALSE;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    if (ctx == NULL || driver == NULL) {
        return;
    }

    if ((ctx->LastHardwareErrorCode == HARDWARE_ERROR_FORCES_RESET ||
         ctx->LastRecoveryCounter != 0 || ctx->RecoveryReason == RECOVERY_REASON_DEVICE_GONE) &&
        ProductResetIsInterfaceActive()) {
        ULONG result;

        if (ctx->ResetPending) {
            DelayMs(RESET_DELAY_BEFORE_PEER_MS);
        }
        result = ProductResetNotifyPeer();
        if (result != 0) {
            ReportReset(ctx, &ProductResetFailedEvent, "1866 - Product Reset Request failed",
                        result, EVTLOG_PRODUCT_RESET_FAILED, &result, sizeof(result),
                        L"Product Reset Request failed");
        } else {
            done = peer = TRUE;
            status = STATUS_SUCCESS;
        }
    } else if (ctx->DeviceResetInterfacePresent) {
        if (ctx->HostUsbTestFwEnabled ||
            ctx->OsVersion.dwBuildNumber < OS_BUILD_PLATFORM_RESET_BY_OS ||
            ctx->RecoveryReason == RECOVERY_REASON_DEVICE_GONE ||
            ctx->RecoveryReason == RECOVERY_REASON_TRANSFER_FAILURE) {
            if (ctx->DeviceResetInterface.DeviceReset != NULL) {
                status = ctx->DeviceResetInterface.DeviceReset(ctx->DeviceResetInterface.Context,
                                                               PlatformLevelDeviceReset, 0, NULL);
                done = TRUE;
                TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE,
                         "platform-level device reset 0x%08X", (unsigned)status);
            }
        } else if (ctx->RecoveryReason == RECOVERY_REASON_HARDWARE_ERROR) {
            done = osReset = TRUE;
        }
        if (done && ctx->LastHardwareErrorCode == HARDWARE_ERROR_FORCES_RESET) {
            ctx->LastRecoveryCounter = 3; // the count below reaches the limit
        }
    } else if (ctx->RecoveryReason == RECOVERY_REASON_HARDWARE_ERROR) {
        NTSTATUS sendStatus = SendVendorResetAsync(ctx);
        if (NT_SUCCESS(sendStatus)) {
            done = TRUE;
        } else {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "vendor recovery reset failed 0x%08X",
                     (unsigned)sendStatus);
        }
    }

    if (done) {
        if (peer) {
            UCHAR dump[3];
            dump[0] = (UCHAR)ctx->RecoveryReason;
            dump[1] = (UCHAR)ctx->LastRecoveryCounter;
            dump[2] = ctx->ResetPending;
            ReportReset(ctx, &ProductResetRequestedEvent, "Product Reset Requested", (ULONG)status,
                        EVTLOG_PRODUCT_RESET_REQUESTED, dump, sizeof(dump),
                        L"Product Reset Requested");
        } else if (osReset) {
            ReportReset(ctx, &CoreResetTriggeredEvent,
                        "BT Core Reset will be triggered by Windows OS", (ULONG)status,
                        EVTLOG_CORE_RESET_TRIGGERED, NULL, 0,
                        L"BT Core Reset Will be triggered by Windows OS");
        } else {
            ReportReset(ctx, &CoreResetTriggeredEvent, "BT Core Reset triggered", (ULONG)status,
                        EVTLOG_CORE_RESET_TRIGGERED, NULL, 0, L"BT Core Reset Triggered");
        }
        RecordRecovery(ctx, driver);
    } else {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "product reset did nothing (reason %lu)",
                 (unsigned long)ctx->RecoveryReason);
    }

    // The slot empties and the item goes in one step: a removal that finds the slot empty
    // (FlushProductReset) may delete the device at once.
    WdfSpinLockAcquire(ctx->ResetLock);
    if (!done) {
        ctx->CyclePortDone = 0;
    }
    ctx->WorkItems[WORKITEM_SLOT_PRODUCT_RESET] = NULL;
    WdfObjectDelete(WorkItem);
    WdfSpinLockRelease(ctx->ResetLock);
}

//
// Waits for a queued or running product reset: the work item uses the device context, so the
// device must not go before it has finished. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ VOID FlushProductReset(tFILTER_EXTENSION* Context)
{
    WDFWORKITEM workItem;

    PAGED_CODE();

    if (Context == NULL || Context->ResetLock == NULL) {
        return;
    }
    // The work item deletes itself when it ends: hold it while waiting.
    WdfSpinLockAcquire(Context->ResetLock);
    workItem = Context->WorkItems[WORKITEM_SLOT_PRODUCT_RESET];
    if (workItem != NULL) {
        WdfObjectReference(workItem);
    }
    WdfSpinLockRelease(Context->ResetLock);
    if (workItem == NULL) {
        return;
    }
    WdfWorkItemFlush(workItem);
    WdfObjectDereference(workItem);
}

//
// D0 entry's restart: count, fail the device with restart, send the recovery reset.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RequestDeviceRestart(tFILTER_EXTENSION* Context)
{
    PAGED_CODE();
    NTSTATUS status;

    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RecordRecovery(Context, WdfDeviceGetDriver(Context->Device));
    WdfDeviceSetFailed(Context->Device, WdfDeviceFailedAttemptRestart);

    status = SendVendorResetAsync(Context);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "restart: recovery reset failed 0x%08X",
                 (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    Context->CyclePortDone = 1;
    return STATUS_SUCCESS;
}

//
// "PLDRSupported" in the Parameters key: written when non-zero, deleted when zero.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RegUpdatePldrSupported(WDFDEVICE Device, ULONG Value)
{
    PAGED_CODE();
    UNICODE_STRING valueName;
    WDFKEY key = NULL;
    ULONG current = 0;
    NTSTATUS status;

    if (Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlInitUnicodeString(&valueName, L"PLDRSupported");
    status =
        RegParamOpenKey(WdfDeviceGetDriver(Device), KEY_READ | KEY_WRITE, "PLDRSupported", &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (Value != 0) {
        status = WdfRegistryAssignULong(key, &valueName, Value);
    } else {
        status = WdfRegistryQueryULong(key, &valueName, &current);
        if (NT_SUCCESS(status)) {
            status = WdfRegistryRemoveValue(key, &valueName);
        }
    }
    WdfRegistryClose(key);
    return status;
}

// The device's side of the product-reset exchange with the peer driver: registration, and the
// four reactions the device hands the interface. All at PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "Filter.h"
#include "ProductReset.h"

// Turns the peer's messages into changes of the device's reset state. Registration hands a table
// of reaction routines to the interface code, which calls them when the peer queries, sends a
// command or lets go. The reactions that receive the driver look up FilterDevice under the
// driver's WaitLock, while the reset indication gets only a device and takes no lock. Completed,
// paused and restarted exchanges and the peer's cleanup all meet in SetProductResetCapability,
// which flips one bit in the device context and queues the follow-up work.
#define TEXT_CAPABILITY_COMPLETED "Product Reset Capability Exchange completed"
#define TEXT_CAPABILITY_PAUSED "Product Reset Capability Pause Received"
#define TEXT_CAPABILITY_RESTARTED "Product Reset Capability Restart Received"
#define TEXT_RESET_INDICATION "1872 - Product Reset Indication Received"
#define TEXT_RESET_REJECTED "1866 - Product Reset Reject Indication"

static VOID ProductResetEvent(PCEVENT_DESCRIPTOR Event, PCSTR Text, ULONG Value)
{
    // The write's result is dropped, so a lost event does not change how the exchange goes on.
    if (BtFdEventEnabled(Event)) {
        (VOID) EtwWriteEventSD(Event, NULL, Text, Value);
    }
}

NTSTATUS RegisterProductResetCapability(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PRODUCT_RESET_OPS ops;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Leaving here, before the ops are handed over, means that this call adds no query interface
    // for the peer to find.
    if (ctx->DisableD2DSupport != 0) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "DisableD2DSupport: no interface");
        return STATUS_NOT_SUPPORTED;
    }
    // The table can live on the stack because ProductResetRegisterInterface copies it by value
    // into its own state.
    ops.CapabilityChanged = ProductResetCapabilityChanged;
    ops.QueryInterfaceCheck = ProductResetQueryCheck;
    ops.ResetIndication = ProductResetIndication;
    ops.PeerCleanup = ProductResetPeerCleanup;
    status = ProductResetRegisterInterface(Device, &ops, ctx->IfrLog);
    if (NT_SUCCESS(status)) {
        // QueueProductReset clears this flag again when its caller asks about the peer path and
        // that path cannot be used.
        ctx->ProductResetCapabilityRegistered = 1;
    }
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_DEVICE,
             "product-reset capability registration 0x%08X", (unsigned)status);
    return status;
}

// Callers in this file hold WaitLock and pass a device that is not NULL. The bit changes before
// the work item is queued, so the follow-up can already see the new value. If queueing fails, the
// bit still keeps that value.
VOID SetProductResetCapability(WDFDEVICE Device, BOOLEAN On)
{
    tFILTER_EXTENSION* ctx = GetFilterExtension(Device);
    NTSTATUS status;

    if (On) {
        ctx->ResetCapabilityBits |= RESET_CAPABILITY_PEER_BIT;
    } else {
        ctx->ResetCapabilityBits &= ~RESET_CAPABILITY_PEER_BIT;
    }
    status = QueueResetFollowUpWorkItem(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "reset follow-up not queued 0x%08X",
                 (unsigned)status);
    }
}

// Slot 1: a completed exchange, a pause or a restart. Returns the result for the peer.
NTSTATUS ProductResetCapabilityChanged(WDFDRIVER Driver, WDFDEVICE Device, ULONG Type, ULONG Result)
{
    PAVQUSB_DRIVER_EXTENSION driverContext = (Driver != NULL) ? GetDriverExtension(Driver) : NULL;
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFDEVICE device = Device;
    ULONG result = Result;
    NTSTATUS status;

    if (driverContext == NULL || ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // From here on the early way out is the Exit label, which releases the lock; a plain return
    // would leave it held.
    WdfWaitLockAcquire(driverContext->WaitLock, NULL);
    // The caller passes the device that registered the interface, which may not be the current
    // filter device. A pause is then redirected to the filter device, so that the peer's reset is
    // still withdrawn there. A completed exchange or a restart is refused instead and switches
    // nothing on.
    if (device != driverContext->FilterDevice) {
        if (driverContext->FilterDevice != NULL &&
            (Type == PRODUCT_RESET_CMD_PAUSE || Type == PRODUCT_RESET_CMD_RESPONSE)) {
            device = driverContext->FilterDevice;
        } else {
            result = PRODUCT_RESET_RESULT_BAD_BUFFER;
            goto Exit;
        }
    }
    // Fetched again because device may have just been redirected; the first ctx would still belong
    // to the caller's device.
    ctx = GetFilterExtension(device);
    switch (Type) {
    case PRODUCT_RESET_CMD_COMPLETED:
        ProductResetEvent(&ProductResetCapabilityCompletedEvent, TEXT_CAPABILITY_COMPLETED, result);
        SetProductResetCapability(device, TRUE);
        // ProductResetControl sets the capability active before it calls this routine, so a work
        // item queued here can already find the interface active and choose the peer for the
        // waiting reset.
        if (ctx->ResetPending) {
            status = QueueProductReset(ctx, NULL);
            if (!NT_SUCCESS(status)) {
                TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "pending product reset 0x%08X",
                         (unsigned)status);
            }
            // An NTSTATUS replaces the peer's result code here. It is also a success when
            // QueueProductReset finds a recovery already under way and queues nothing.
            result = (ULONG)status;
        }
        break;
    case PRODUCT_RESET_CMD_PAUSE:
        ProductResetEvent(&ProductResetCapabilityPausedEvent, TEXT_CAPABILITY_PAUSED, result);
        SetProductResetCapability(device, FALSE);
        break;
    case PRODUCT_RESET_CMD_RESTART:
        ProductResetEvent(&ProductResetCapabilityRestartedEvent, TEXT_CAPABILITY_RESTARTED, result);
        SetProductResetCapability(device, TRUE);
        break;
    default:
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "capability event %lu",
                 (unsigned long)Type);
        break;
    }
Exit:
    WdfWaitLockRelease(driverContext->WaitLock);
    // Result codes and NTSTATUS values share this return. ProductResetControl ignores it and gives
    // the peer its own result.
    return (NTSTATUS)result;
}

// Slot 2: only the filter device offers the interface, and not while the test firmware runs.
NTSTATUS ProductResetQueryCheck(WDFDRIVER Driver, WDFDEVICE Device)
{
    PAVQUSB_DRIVER_EXTENSION driverContext = (Driver != NULL) ? GetDriverExtension(Driver) : NULL;
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status = STATUS_SUCCESS;

    if (driverContext == NULL || ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WdfWaitLockAcquire(driverContext->WaitLock, NULL);
    // With any answer but success, the query callback stops before it reads the peer's record and
    // drops the peer link it held.
    if (Device != driverContext->FilterDevice) {
        status = STATUS_INVALID_PARAMETER;
    } else if (ctx->HostUsbTestFwEnabled == 1) {
        status = STATUS_NOT_SUPPORTED;
    }
    WdfWaitLockRelease(driverContext->WaitLock);
    return status;
}

// Slot 3: the peer resets the product (0) or refuses to (its reason).
VOID ProductResetIndication(WDFDEVICE Device, ULONG Value)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL) {
        return;
    }
    // The agreed response layout decides what arrives here. Layout 1 calls this routine only for
    // status 0, with Value 0. Layout 2 passes the peer's reason on, so a reason of 5 is reported
    // as a rejection with value 5 and fails the device.
    if (Value != 0) {
        ProductResetEvent(&ProductResetFailedEvent, TEXT_RESET_REJECTED, Value);
        if (ctx->EventLogEnabled == 1) {
            WriteErrorLogEntry(Device, EVTLOG_PRODUCT_RESET_FAILED, &Value, sizeof(Value),
                               L"Product Reset Rejected Indication");
        }
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "peer refused the reset: %lu",
                 (unsigned long)Value);
        WdfDeviceSetFailed(Device, WdfDeviceFailedNoRestart);
        return;
    }
    // A request that the peer accepted leaves CyclePortDone at 1, so the peer's later confirmation
    // ends here without a second report. The lines below serve an indication that arrives with no
    // recovery running.
    if (ctx->CyclePortDone != 0) {
        return; // a recovery is already under way
    }
    ctx->CyclePortDone = 1;
    ProductResetEvent(&ProductResetIndicationEvent, TEXT_RESET_INDICATION, 0);
    if (ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(Device, EVTLOG_PRODUCT_RESET_INDICATION, &Value, sizeof(Value),
                           L"Product Reset Indication received");
    }
}

// Slot 4: the peer released the interface; the filter device loses the peer's reset.
VOID ProductResetPeerCleanup(WDFDRIVER Driver, WDFDEVICE Device)
{
    PAVQUSB_DRIVER_EXTENSION driverContext = (Driver != NULL) ? GetDriverExtension(Driver) : NULL;

    if (driverContext == NULL) {
        return;
    }
    WdfWaitLockAcquire(driverContext->WaitLock, NULL);
    // A mismatch is only traced. The peer is gone for the whole driver, so the capability is
    // withdrawn from the current filter device whichever device was named.
    if (Device != driverContext->FilterDevice) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "peer cleanup for another device");
    }
    if (driverContext->FilterDevice != NULL &&
        GetFilterExtension(driverContext->FilterDevice) != NULL) {
        SetProductResetCapability(driverContext->FilterDevice, FALSE);
    }
    WdfWaitLockRelease(driverContext->WaitLock);
}

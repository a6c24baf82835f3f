// The driver's own synchronous USB transfers: one URB on the stack, failure classification and
// retries, and the recovery ladder (pipe reset, port reset, port cycle, product reset).
#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>
#include <wdfusb.h>

#include "AvqStatus.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "Recovery.h"

// Sends the driver's own USB transfers one at a time and decides what a failed one leads to.
// UsbTransferWithRecovery loops over UsbSubmitUrbSync, which sends a single URB, sorts the
// failure, and calls UsbRecoverTransfer when a reset may help. A success from that ladder means
// "send again"; AVQ_STATUS_RELOAD_PENDING means the transfer is given up because the device is
// about to be reset. The attempt number doubles as the first rung, so a later retry starts higher.
// The paths share the filter extension, above all CyclePortDone, RecoveryReason and
// LastCommandOpcode.
BOOLEAN UsbTransportVerboseTracing = FALSE;

// Yields NULL for a null target or one without a device, so callers test the context alone and
// need no separate check of the target.
static tFILTER_EXTENSION* TransportContextFromTarget(WDFIOTARGET IoTarget)
{
    WDFDEVICE device;

    if (IoTarget == NULL) {
        return NULL;
    }
    device = WdfIoTargetGetDevice(IoTarget);
    if (device == NULL) {
        return NULL;
    }
    return GetFilterExtension(device);
}

// Tells whether a reset is worth trying for this USBD status. Anything not listed, including the
// zero left in a URB that was never filled in, is returned to the caller without touching the
// device.
static BOOLEAN IsEscalatingUsbdStatus(ULONG UsbdStatus)
{
    switch ((USBD_STATUS)UsbdStatus) {
    case USBD_STATUS_ENDPOINT_HALTED:
    case USBD_STATUS_DEV_NOT_RESPONDING:
    case USBD_STATUS_CANCELED:
    case USBD_STATUS_INVALID_PARAMETER:
        return TRUE;
    default:
        return FALSE;
    }
}

//
// One transfer of the given kind on the device's default target, no retry.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS UsbSubmitUrbSync(WDFIOTARGET IoTarget, WDF_USB_PIPE_TYPE PipeType,
                                                 UCHAR BulkIn, PUCHAR Buffer, PULONG64 Length,
                                                 ULONG TimeoutMs, PULONG UsbdStatus)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = TransportContextFromTarget(IoTarget);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_MEMORY_DESCRIPTOR urbDescriptor;
    // The URB can live on the stack because the send below is synchronous: the request has
    // completed, even after a time-out, before this frame goes away.
    URB urb;
    BOOLEAN isRead = FALSE;
    NTSTATUS status;
    ULONG flags;

    // Buffer is not tested here; a null one merely skips the stamps and dumps further down. Length
    // and UsbdStatus are written through, so they must be valid.
    if (ctx == NULL || UsbdStatus == NULL || Length == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "UsbSubmitUrbSync: bad parameter");
        return STATUS_INVALID_PARAMETER;
    }

    // Zeroing also fixes the control setup fields that are not assigned below, and leaves the
    // header status at 0 if the send fails before the bus driver sees the URB.
    RtlZeroMemory(&urb, sizeof(urb));
    switch (PipeType) {
    // isRead stays FALSE for a control transfer, so it is stamped as a command and leaves *Length
    // unchanged.
    case WdfUsbPipeTypeControl:
        urb.UrbControlVendorClassRequest.Hdr.Length =
            (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        urb.UrbControlVendorClassRequest.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
        urb.UrbControlVendorClassRequest.TransferFlags = USBD_SHORT_TRANSFER_OK;
        urb.UrbControlVendorClassRequest.TransferBuffer = Buffer;
        urb.UrbControlVendorClassRequest.TransferBufferLength = (ULONG)*Length;
        break;
    case WdfUsbPipeTypeBulk:
    case WdfUsbPipeTypeInterrupt:
        urb.UrbBulkOrInterruptTransfer.Hdr.Length =
            (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        urb.UrbBulkOrInterruptTransfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        // The interrupt pipe is read whatever BulkIn says. For a bulk pipe just the value 1
        // selects reading; 0 or 2 both write to the bulk-out pipe.
        if (PipeType == WdfUsbPipeTypeInterrupt) {
            urb.UrbBulkOrInterruptTransfer.PipeHandle = ctx->InterruptInPipeHandle;
            isRead = TRUE;
        } else if (BulkIn == 1) {
            urb.UrbBulkOrInterruptTransfer.PipeHandle = ctx->BulkInPipeHandle;
            isRead = TRUE;
        } else {
            urb.UrbBulkOrInterruptTransfer.PipeHandle = ctx->BulkOutPipeHandle;
        }
        // Reads accept fewer bytes than the buffer holds, since an event is often shorter than its
        // buffer. A write needs no flag, because the outward direction is the zero value.
        flags = isRead ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
        urb.UrbBulkOrInterruptTransfer.TransferFlags = flags;
        urb.UrbBulkOrInterruptTransfer.TransferBuffer = Buffer;
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = (ULONG)*Length;
        break;
    default:
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "UsbSubmitUrbSync: pipe type %d",
                 (int)PipeType);
        return STATUS_INVALID_PARAMETER;
    }

    // The stamps are taken before the send, so a command that fails or times out already appears
    // in the diagnostics built by the caller.
    if (!isRead && Buffer != NULL) {
        TIME_FIELDS now = {};
        // The opcode is little-endian: bytes 0x03 0x0C give 0x0C03. UsbTransferWithRecovery
        // compares this value with HCI_OPCODE_RESET when it chooses a time-out.
        ctx->LastCommandOpcode = (USHORT)(Buffer[0] | (Buffer[1] << 8));
        // A missing local time is traced and nothing more; the stamp then takes whatever the
        // zeroed structure holds, and the transfer goes on.
        if (!NT_SUCCESS(PlatUtilGetLocalTimeFields(&now))) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "UsbSubmitUrbSync: no local time");
        }
        ctx->HciDiag.CmdTime = now;
        HciDiagDropStamps(ctx, TRUE, FALSE);
        if (UsbTransportVerboseTracing) {
            TraceHexDump(ctx, "CMD", Buffer, (ULONG)*Length, FALSE);
        }
    }

    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT |
                                                WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // With DevicePowerState at 4 or more, or in test mode, the I/O target may not be started.
    // Without this flag the request would be held there until the time-out instead of reaching the
    // bus.
    if (ctx->DevicePowerState > 3 || ctx->TestMode != 0) {
        options.Flags |= WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE;
    }
    // The macro makes the time relative, which WDF expects as a negative value; a bare positive
    // number would be read as an absolute time.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(TimeoutMs));
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&urbDescriptor, &urb, sizeof(urb));

    status = WdfIoTargetSendInternalIoctlOthersSynchronously(
        IoTarget, NULL, IOCTL_INTERNAL_USB_SUBMIT_URB, &urbDescriptor, NULL, NULL, &options, NULL);
    // UsbdStatus is set on this path alone. The caller needs both codes, because the NTSTATUS
    // shows a time-out or a missing device while the USBD status decides on the ladder.
    if (!NT_SUCCESS(status)) {
        *UsbdStatus = (ULONG)urb.UrbHeader.Status;
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                 "UsbSubmitUrbSync: type %d failed 0x%08X usbd 0x%08X", (int)PipeType,
                 (unsigned)status, (unsigned)*UsbdStatus);
        // A failed command is dumped even with verbose tracing off, as its bytes are otherwise
        // lost.
        if (!isRead && Buffer != NULL) {
            TraceHexDump(ctx, "CMD", Buffer, (ULONG)*Length, TRUE);
        }
        return status;
    }

    // Just a successful read changes *Length. A failed one leaves the full capacity in place, so
    // the retry can use the same Length again.
    if (isRead) {
        ULONG received = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        // Guards the rule that the reported length never exceeds the capacity passed in: 70 bytes
        // reported for a 64-byte buffer fails, and *Length stays 64.
        if ((ULONG64)received > *Length) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "UsbSubmitUrbSync: %lu bytes for %llu",
                     (unsigned long)received, (unsigned long long)*Length);
            return STATUS_BUFFER_TOO_SMALL;
        }
        *Length = received;
        if (UsbTransportVerboseTracing) {
            TraceHexDump(ctx, "EVT", Buffer, received, FALSE);
        }
        if (Buffer != NULL) {
            TIME_FIELDS now = {};
            ctx->LastEventHeader = (USHORT)(Buffer[0] | (Buffer[1] << 8));
            if (!NT_SUCCESS(PlatUtilGetLocalTimeFields(&now))) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "UsbSubmitUrbSync: no local time");
            }
            ctx->HciDiag.EvtTime = now;
            HciDiagDropStamps(ctx, FALSE, TRUE);
        }
    }
    return STATUS_SUCCESS;
}

// Writes the transfer-failure event-log entry with the 52-byte diagnostic dump.
static VOID ReportTransferFailureToEventLog(tFILTER_EXTENSION* Ctx, NTSTATUS Code, PCWSTR Text)
{
    UCHAR dump[HCI_DIAG_DUMP_SIZE];

    // Just the value 1 turns the event log on; any other value returns before the dump is built.
    if (Ctx->EventLogEnabled != 1) {
        return;
    }
    // The record is settled before it is turned into bytes, so the dump shows the settled values.
    HciDiagSettle(Ctx);
    HciDiagBuildDump(&Ctx->HciDiag, dump);
    WriteErrorLogEntry(Ctx->Device, Code, dump, sizeof(dump), Text);
}

//
// The transfer with classification, retries and the ladder. A null Pipe is an HCI command on
// the control pipe. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS UsbTransferWithRecovery(WDFIOTARGET IoTarget, PUCHAR Buffer,
                                                        PULONG64 Length, UCHAR FirstAttempt,
                                                        WDFUSBPIPE Pipe, UCHAR BulkIn)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = TransportContextFromTarget(IoTarget);
    WDF_USB_PIPE_TYPE pipeType;
    // Callers may start above zero to skip attempts and low rungs. A start at or beyond
    // USB_TRANSFER_MAX_ATTEMPTS sends nothing and returns STATUS_UNSUCCESSFUL.
    UCHAR attempt = FirstAttempt;
    ULONG usbdStatus = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL; // returned if no attempt is made at all
    NTSTATUS transferStatus;
    NTSTATUS resetStatus;
    BOOLEAN recoveryBefore;
    CHAR cmdText[HCI_DIAG_TIME_TEXT_SIZE];
    CHAR evtText[HCI_DIAG_TIME_TEXT_SIZE];

    if (ctx == NULL || Length == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "UsbTransferWithRecovery: bad parameter");
        return STATUS_INVALID_PARAMETER;
    }
    // A null Pipe must not reach WdfUsbTargetPipeGetType, which needs a real pipe handle; it
    // selects the control type directly.
    pipeType = (Pipe == NULL) ? WdfUsbPipeTypeControl : WdfUsbTargetPipeGetType(Pipe);

    while (attempt < USB_TRANSFER_MAX_ATTEMPTS) {
        ULONG timeoutMs;

        // The time-out is chosen anew on each pass, as the power state can change between
        // attempts. On the first pass LastCommandOpcode still belongs to the previous write,
        // because UsbSubmitUrbSync updates it later; on a retried write it is this transfer's own.
        if (ctx->DevicePowerState < 4) {
            timeoutMs = USB_TRANSFER_TIMEOUT_MS;
        } else if (ctx->LastCommandOpcode == HCI_OPCODE_RESET) {
            timeoutMs = USB_TRANSFER_TIMEOUT_AFTER_RESET_MS;
        } else {
            timeoutMs = USB_TRANSFER_TIMEOUT_LOW_POWER_MS;
        }

        transferStatus =
            UsbSubmitUrbSync(IoTarget, pipeType, BulkIn, Buffer, Length, timeoutMs, &usbdStatus);
        if (NT_SUCCESS(transferStatus)) {
            return STATUS_SUCCESS;
        }
        // status is what the caller finally gets and may be replaced by a reset failure below;
        // transferStatus keeps the original code for the tests that follow.
        status = transferStatus;

        // The snapshot comes first because the events and the event-log dump below read their
        // opcodes and power states from this record.
        SnapshotHciDiag(ctx, &ctx->HciDiag);
        RtlZeroMemory(cmdText, sizeof(cmdText));
        RtlZeroMemory(evtText, sizeof(evtText));

        // Only the ETW event is raised here. The event-log entry waits until after the time-out
        // branch, so a time-out that returns there writes none.
        if ((USBD_STATUS)usbdStatus == USBD_STATUS_XACT_ERROR) {
            FormatHciDiagTimes(ctx, cmdText, evtText);
            if (BtFdEventEnabled(&UsbdXactErrorEvent)) {
                EtwWriteEventSD2SDSD3(&UsbdXactErrorEvent, NULL, "1840 - USBD_STATUS_XACT_ERROR",
                                      (ULONG)transferStatus, ctx->HciDiag.LastOpcode, cmdText,
                                      ctx->HciDiag.LastEvent, evtText,
                                      ctx->HciDiag.DevicePowerState, ctx->HciDiag.TargetPowerState,
                                      ctx->HciDiag.SystemPowerAction);
            }
        }
        if (transferStatus == STATUS_NO_SUCH_DEVICE) {
            FormatHciDiagTimes(ctx, cmdText, evtText);
            if (BtFdEventEnabled(&NoSuchDeviceErrorEvent)) {
                // The USBD status is sign-extended to 64 bits: 0xC0000011 is passed as
                // 0xFFFFFFFFC0000011.
                EtwWriteEventSQDSDSD3(
                    &NoSuchDeviceErrorEvent, NULL, "1841 - STATUS_NO_SUCH_DEVICE Error",
                    (ULONG64)(LONG64)(LONG)usbdStatus, ctx->HciDiag.LastOpcode, cmdText,
                    ctx->HciDiag.LastEvent, evtText, ctx->HciDiag.DevicePowerState,
                    ctx->HciDiag.TargetPowerState, ctx->HciDiag.SystemPowerAction);
            }
        }
        // A time-out bypasses the ladder if a product reset can be queued: the caller gets
        // STATUS_UNSUCCESSFUL and no retry follows. Only when queuing fails does control go on to
        // the USBD status tests.
        if (transferStatus == STATUS_IO_TIMEOUT) {
            if (BtFdEventEnabled(&IoTimeoutErrorEvent)) {
                EtwWriteEventSD(&IoTimeoutErrorEvent, NULL, "STATUS_IO_TIMEOUT Error",
                                (ULONG)transferStatus);
            }
            // With recovery off, in test mode or with retries stopped, the time-out itself is
            // returned, so the caller can tell it from one that led to a reset.
            if (ctx->RecoveryDisabled || ctx->TestMode != 0 || ctx->StopRetries) {
                TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "transfer timed out, no recovery");
                return STATUS_IO_TIMEOUT;
            }
            ctx->RecoveryReason = RECOVERY_REASON_TRANSFER_FAILURE;
            resetStatus = QueueProductReset(ctx, NULL);
            if (NT_SUCCESS(resetStatus)) {
                TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                         "transfer timed out, product reset asked");
                return STATUS_UNSUCCESSFUL;
            }
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "QueueProductReset failed 0x%08X",
                     (unsigned)resetStatus);
            // From here the reset failure replaces the time-out as the result, should the checks
            // below end the loop.
            status = resetStatus;
        }

        if ((USBD_STATUS)usbdStatus == USBD_STATUS_XACT_ERROR) {
            ReportTransferFailureToEventLog(ctx, EVTLOG_USBD_XACT_ERROR,
                                            L"USBD_STATUS_XACT_ERROR Error");
        }
        if (transferStatus == STATUS_NO_SUCH_DEVICE) {
            ReportTransferFailureToEventLog(ctx, EVTLOG_NO_SUCH_DEVICE,
                                            L"STATUS_NO_SUCH_DEVICE Error");
        }

        // Both cases are reported upward as STATUS_NO_SUCH_DEVICE, even when the bus returned
        // another NTSTATUS with the transaction error. The outcome of the product reset is traced
        // but does not alter the result.
        if (transferStatus == STATUS_NO_SUCH_DEVICE ||
            (USBD_STATUS)usbdStatus == USBD_STATUS_XACT_ERROR) {
            // The reason is stored before the reset is queued, since the queued work may start at
            // once.
            ctx->RecoveryReason = RECOVERY_REASON_DEVICE_GONE;
            if (ProductResetIsInterfaceActive()) {
                resetStatus = QueueProductReset(ctx, NULL);
                TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "device gone, product reset 0x%08X",
                         (unsigned)resetStatus);
            }
            return STATUS_NO_SUCH_DEVICE;
        }

        // Repeating the transfer is pointless without a reset, so a status outside the list ends
        // the loop at once.
        if (!IsEscalatingUsbdStatus(usbdStatus)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "transfer failed 0x%08X usbd 0x%08X",
                     (unsigned)status, (unsigned)usbdStatus);
            return status;
        }
        // No pipe or port reset is tried with DevicePowerState at 4 or 5; the failure goes
        // straight back.
        if (ctx->DevicePowerState == 4 || ctx->DevicePowerState == 5) {
            return status;
        }

        ctx->RecoveryReason = RECOVERY_REASON_TRANSFER_FAILURE;
        // Taken before the ladder runs, to tell who set the flag. If it goes from 0 to 1
        // meanwhile, the caller gets the reload status; if it was already 1, the ladder's refusal
        // is returned as it is.
        recoveryBefore = (ctx->CyclePortDone == 1) ? TRUE : FALSE;
        resetStatus = UsbRecoverTransfer(WdfIoTargetGetDevice(IoTarget), Pipe, attempt);
        // 0xC006000D is itself a failure code, so it has to be picked out before the NT_SUCCESS
        // test, which would handle it as a failed recovery.
        if (resetStatus == AVQ_STATUS_RELOAD_PENDING) {
            return AVQ_STATUS_RELOAD_PENDING;
        }
        if (!NT_SUCCESS(resetStatus)) {
            // A recovery started by another path while the ladder ran: the driver will be
            // reloaded. One started before it only refused the ladder: a plain failure.
            if (!recoveryBefore && ctx->CyclePortDone == 1) {
                TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "recovery already under way");
                return AVQ_STATUS_RELOAD_PENDING;
            }
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "recovery failed 0x%08X",
                     (unsigned)resetStatus);
            return resetStatus;
        }
        // Reached only after a rung succeeded. The next failure then enters the ladder one step
        // higher, so a reset that did not cure the fault is not repeated for ever.
        attempt++;
    }

    // Attempts exhausted: the last failure stands.
    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "transfer attempts exhausted 0x%08X",
             (unsigned)status);
    return status;
}

// The last rung: a product reset where the platform offers one (0xC006000D once queued),
// otherwise Failure stands.
static NTSTATUS UsbProductResetOr(tFILTER_EXTENSION* ctx, NTSTATUS Failure)
{
    NTSTATUS resetStatus;

    // Without the reset interface the failure of the previous rung is returned unchanged. With it,
    // a failure to queue the reset replaces that code.
    if (ctx->DeviceResetInterfacePresent != 1) {
        return Failure;
    }
    resetStatus = QueueProductReset(ctx, NULL);
    return NT_SUCCESS(resetStatus) ? AVQ_STATUS_RELOAD_PENDING : resetStatus;
}

//
// Climbs the ladder from FirstStep. STATUS_SUCCESS: retry the transfer; 0xC006000D: a port cycle
// or product reset was started. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS UsbRecoverTransfer(WDFDEVICE Device, WDFUSBPIPE Pipe,
                                                   UCHAR FirstStep)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET ioTarget;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &ioTarget, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Once the port was cycled the device is on its way out, so no further rung may run. Disabled
    // recovery and test mode refuse the ladder in the same way, and the caller sees a plain
    // STATUS_UNSUCCESSFUL.
    if (ctx->CyclePortDone || ctx->RecoveryDisabled || ctx->TestMode != 0) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                 "ladder refused (cycled %u, disabled %u, test %lu)", ctx->CyclePortDone,
                 ctx->RecoveryDisabled, (unsigned long)ctx->TestMode);
        return STATUS_UNSUCCESSFUL;
    }

    // Pipe and port resets need a device that is still attached. If it is not, they are skipped
    // and the product reset is tried at once, whatever FirstStep holds.
    status = WdfUsbTargetDeviceIsConnectedSynchronous(ctx->UsbDevice);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "device not connected 0x%08X",
                 (unsigned)status);
        return UsbProductResetOr(ctx, status);
    }

    if (FirstStep > USB_RECOVER_PORT_CYCLE) {
        return STATUS_INVALID_PARAMETER;
    }

    // A control transfer has no pipe object to reset, so its ladder begins at the port reset.
    if (FirstStep <= USB_RECOVER_PIPE_RESET && Pipe != NULL) {
        status = UsbResetPipe(ioTarget, Pipe);
        if (NT_SUCCESS(status)) {
            return STATUS_SUCCESS;
        }
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "pipe reset failed 0x%08X", (unsigned)status);
    }

    // Also reached when the pipe reset was tried and failed, so a single call can climb several
    // rungs; the first one that succeeds ends the climb.
    if (FirstStep <= USB_RECOVER_PORT_RESET) {
        status = UsbResetPort(ioTarget);
        if (NT_SUCCESS(status)) {
            return STATUS_SUCCESS;
        }
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "port reset failed 0x%08X", (unsigned)status);
    }

    // Even a successful cycle does not return STATUS_SUCCESS, because the device disappears and
    // there is nothing left to retry on.
    status = UsbCyclePort(ioTarget);
    if (status == AVQ_STATUS_RELOAD_PENDING) {
        return status;
    }
    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "port cycle failed 0x%08X", (unsigned)status);
    return UsbProductResetOr(ctx, status);
}

_Use_decl_annotations_ NTSTATUS UsbResetPipe(WDFIOTARGET IoTarget, WDFUSBPIPE Pipe)
{
    NTSTATUS status;

    if (IoTarget == NULL || Pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Outstanding transfers are aborted first, as a pipe should not be reset while requests are
    // pending on it.
    status = WdfUsbTargetPipeAbortSynchronously(Pipe, WDF_NO_HANDLE, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfUsbTargetPipeResetSynchronously(Pipe, WDF_NO_HANDLE, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The result of the start is the result of the whole step: the retry makes sense only if the
    // target accepts requests again.
    return WdfIoTargetStart(IoTarget);
}

_Use_decl_annotations_ NTSTATUS UsbResetPort(WDFIOTARGET IoTarget)
{
    tFILTER_EXTENSION* ctx = TransportContextFromTarget(IoTarget);
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Sent requests are cancelled and new ones held back while the port resets. From here on each
    // exit has to start the target again.
    WdfIoTargetStop(IoTarget, WdfIoTargetCancelSentIo);
    status = WdfUsbTargetDeviceResetPortSynchronously(ctx->UsbDevice);
    if (!NT_SUCCESS(status)) {
        // A stopped target would keep every later send until its time-out: restart it.
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "port reset failed 0x%08X", (unsigned)status);
        (VOID) WdfIoTargetStart(IoTarget);
        return status;
    }
    // A port that was reset but whose target does not start counts as a failure, so the ladder
    // moves on to the port cycle.
    return WdfIoTargetStart(IoTarget);
}

//
// Cycles the port once in the device's life; the bus re-enumerates the device and the driver is
// loaded again, so the target is not restarted.
//
_Use_decl_annotations_ NTSTATUS UsbCyclePort(WDFIOTARGET IoTarget)
{
    tFILTER_EXTENSION* ctx = TransportContextFromTarget(IoTarget);
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A cycle or product reset already started: the transfer is abandoned all the same.
    if (ctx->CyclePortDone == 1) {
        return AVQ_STATUS_RELOAD_PENDING;
    }

    // Cancels what is in flight before the device is taken off the bus. Only the failure path
    // starts the target again.
    WdfIoTargetStop(IoTarget, WdfIoTargetCancelSentIo);
    status = WdfUsbTargetDeviceCyclePortSynchronously(ctx->UsbDevice);
    if (!NT_SUCCESS(status)) {
        // The device stays: so must the target, or later sends wait for their time-out.
        (VOID) WdfIoTargetStart(IoTarget);
        return status;
    }

    // Set only after the cycle succeeded, so a failed one may be tried again later. From now on
    // the ladder refuses to run and a second call returns early.
    ctx->CyclePortDone = 1;
    if (BtFdEventEnabled(&CoreResetTriggeredEvent)) {
        EtwWriteEventSD(&CoreResetTriggeredEvent, NULL,
                        "BT Core Cycle Port attempted. Driver will reload ",
                        (ULONG)AVQ_STATUS_RELOAD_PENDING);
    }
    // The event-log entry carries no dump, unlike those for transfer failures.
    if (ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(ctx->Device, EVTLOG_CORE_RESET_TRIGGERED, NULL, 0,
                           L"BT Core Cycle Port attempted. Driver will reload ");
    }
    return AVQ_STATUS_RELOAD_PENDING;
}

// HCI command and event I/O of the driver: polled sends with the command timer, event reads
// with the vendor and Hardware Error diversions, the asynchronous send, the bulk-OUT write, and
// the debug interface's chunked ACL write and URB command path.
#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>
#include <wdfusb.h>

#include "AvqStatus.h"
#include "AvqTrace.h"
#include "DbgDevIfc.h"
#include "DiagRecord.h"
#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "Recovery.h"
#include "VendorCmdHelpers.h"

// Moves HCI commands out over the USB control pipe, reads events back and writes bulk-OUT data. In
// a polled exchange a successful send arms the command timer, HciPollForReply then reads events
// and shows them to a judge callback, and the timer is stopped as the loop is left.
// CmdTimerExpired in the device extension is the state that arming, stopping and polling share.
// The asynchronous paths hand a request to the USB target and finish in a completion routine,
// which deletes the request, completes it or sends its next chunk. A successful send gives the
// request away, so failures before that are cleaned up by the sender.
#define URB_CONTROL_SIZE ((ULONG)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))

// Finds the device extension through the device that owns the I/O target. A NULL target or a
// target without a device gives NULL, which the callers turn into STATUS_INVALID_PARAMETER.
static tFILTER_EXTENSION* HciContextFromTarget(WDFIOTARGET IoTarget)
{
    WDFDEVICE device;

    if (IoTarget == NULL) {
        return NULL;
    }
    device = WdfIoTargetGetDevice(IoTarget);
    return (device != NULL) ? GetFilterExtension(device) : NULL;
}

_Use_decl_annotations_ VOID HciArmCmdTimer(tFILTER_EXTENSION* Context)
{
    if (Context == NULL || Context->CmdTimer == NULL) {
        return;
    }
    // Cleared before the timer starts, so that an expiry left from the previous command cannot end
    // the new wait at once. Clearing it after the start could wipe out an expiry of this very
    // command.
    Context->CmdTimerExpired = 0;
    WdfTimerStart(Context->CmdTimer, WDF_REL_TIMEOUT_IN_MS(HCI_CMD_TIMER_MS));
}

// Stops the timer only while it has not expired, and leaves CmdTimerExpired as it is;
// HciArmCmdTimer clears the flag for the next command.
_Use_decl_annotations_ VOID HciStopCmdTimer(tFILTER_EXTENSION* Context)
{
    if (Context == NULL || Context->CmdTimer == NULL) {
        return;
    }
    if (Context->CmdTimerExpired == 0) {
        // FALSE means the call does not wait for a timer callback that is already running, so that
        // callback may still finish after this function returns.
        WdfTimerStop(Context->CmdTimer, FALSE);
    }
}

//
// Sends one command on the control pipe with the transport's retries (two tries) and, when
// asked, arms the command timer. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS HciSendCommandWithRetry(WDFIOTARGET IoTarget,
                                                        PHCI_PACKET_BUFFER Command, ULONG64 Length,
                                                        BOOLEAN ArmTimer)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = HciContextFromTarget(IoTarget);
    // A local copy goes to the transfer by address, so the caller does not learn the transferred
    // count, only the status.
    ULONG64 length = Length;
    NTSTATUS status;

    if (ctx == NULL || Command == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = UsbTransferWithRecovery(IoTarget, Command->Bytes, &length, 1, NULL, 0);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "command 0x%04X failed 0x%08X",
                 (unsigned)(Command->Bytes[0] | (Command->Bytes[1] << 8)), (unsigned)status);
        return status;
    }
    // The timer starts after the send has succeeded, so the time spent on retries does not count
    // against the controller's reply. Only the exact STATUS_SUCCESS arms it; another success code
    // is returned with no timer running.
    if (status == STATUS_SUCCESS && ArmTimer) {
        HciArmCmdTimer(ctx);
    }
    return status;
}

//
// One send without retry or recovery (the way to sleep). IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS HciSendCommandOnce(WDFIOTARGET IoTarget, PHCI_PACKET_BUFFER Command,
                                                   ULONG64 Length, ULONG TimeoutMs,
                                                   BOOLEAN ArmTimer)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = HciContextFromTarget(IoTarget);
    ULONG64 length = Length;
    ULONG usbdStatus = 0;
    NTSTATUS status;

    if (ctx == NULL || Command == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // One submission to the control pipe, bounded by TimeoutMs. The USBD status is fetched
    // separately because the NTSTATUS alone does not carry the bus-level reason, and it goes into
    // the trace below.
    status = UsbSubmitUrbSync(IoTarget, WdfUsbPipeTypeControl, 0, Command->Bytes, &length,
                              TimeoutMs, &usbdStatus);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "single send failed 0x%08X usbd 0x%08X",
                 (unsigned)status, (unsigned)usbdStatus);
        return status;
    }
    // As in HciSendCommandWithRetry, a send that failed leaves the timer unarmed, since no reply
    // is to be awaited.
    if (status == STATUS_SUCCESS && ArmTimer) {
        HciArmCmdTimer(ctx);
    }
    return status;
}

//
// Reads one event, hands vendor events to the vendor-event handler and diverts a Hardware
// Error to the stack (0xC0060012). IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS HciReadEventWithRetry(WDFIOTARGET IoTarget,
                                                      PHCI_PACKET_BUFFER Buffer, PULONG64 Length,
                                                      WDFUSBPIPE Pipe)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = HciContextFromTarget(IoTarget);
    NTSTATUS status;
    NTSTATUS queueStatus;

    if (ctx == NULL || Buffer == NULL || Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    // Length is in-out: it goes in as the room in the buffer and comes back as the bytes read,
    // which the tests below rely on. A caller that reads in a loop has to set it again before each
    // call.
    status = UsbTransferWithRecovery(IoTarget, Buffer->Bytes, Length, 0, Pipe, 1);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "event read failed 0x%08X", (unsigned)status);
        // Whatever the buffer holds is left from an earlier read: never judged here.
        return status;
    }

    // The vendor handler gets a look at the event but does not consume it: the function carries on
    // and returns the read's status, so the caller's judge sees the same event too.
    if (*Length != 0 && IsVendorEvent(ctx->Device, Buffer->Bytes)) {
        HandleVendorEvent(ctx, Buffer->Bytes, (USHORT)*Length);
    }

    // Three bytes are the event code, the parameter length and the hardware code, so Bytes[2] in
    // the trace below is known to have been read.
    if (*Length >= 3 && CaptureHardwareErrorEvent(ctx->Device, Buffer->Bytes)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                 "Hardware Error 0x%02X read, kept for the stack", Buffer->Bytes[2]);
        queueStatus = QueuePendingHciEvent(ctx->Device, Buffer->Bytes, (SIZE_T)*Length);
        // If the event cannot be queued, the caller gets the queue's error in place of the
        // Hardware Error status, because the stack will not find the event waiting.
        if (!NT_SUCCESS(queueStatus)) {
            return queueStatus;
        }
        // The value 0xC0060012 has error severity, so NT_SUCCESS is false for it and
        // HciPollForReply leaves its loop instead of judging the event as a reply.
        return AVQ_STATUS_HARDWARE_ERROR_EVENT;
    }
    return status;
}

//
// The one reply loop of the polled exchanges. Each caller's judge says whether an event is
// its reply, another sender's (kept for the stack) or nothing (dropped); vendor events and a
// Hardware Error are handled inside the read. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS HciPollForReply(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                                WDFIOTARGET Target, HCI_REPLY_JUDGE* Judge,
                                                PVOID JudgeContext, ULONG Flags,
                                                PHCI_PACKET_BUFFER Event, PULONG64 EventLength)
{
    PAGED_CODE();
    ULONG64 capacity;
    SIZE_T clear;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Judge == NULL || Event == NULL || EventLength == NULL) {
        status = STATUS_INVALID_PARAMETER;
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "reply poll refused: 0x%08X",
                 (unsigned)status);
        goto Exit;
    }
    // EventLength carries the buffer's room in and the reply's length out. The room is saved here
    // and the caller's value set to 0, so every exit other than HciReplyDone reports no event.
    capacity = *EventLength;
    // The clearing is limited to the smaller of the caller's room and the packet type. With a room
    // of 64 bytes, 64 are cleared even if the type is larger; with a room beyond the type's size,
    // only the type's size is.
    clear = (capacity < sizeof(*Event)) ? (SIZE_T)capacity : sizeof(*Event);
    *EventLength = 0;

    for (;;) {
        // Set again in each round, because the read replaces it with the event's length. Without
        // this, a 6-byte event would leave room for only 6 bytes in the next read.
        ULONG64 length = capacity;
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        HCI_REPLY_ACTION action;

        // Checked before each read, so a stream of unrelated events cannot keep the loop going
        // past the command's time. A read already under way is not cut short here; the flag is
        // seen in the next round.
        if (Context->CmdTimerExpired) {
            status = STATUS_UNSUCCESSFUL;
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                     "no reply before the command timer: 0x%08X", (unsigned)status);
            break;
        }
        // Removes the previous event's bytes, so a shorter event is not followed by leftovers of a
        // longer one when the judge looks at it.
        RtlZeroMemory(Event, clear);
        status = HciReadEventWithRetry(Target, Event, &length, Context->InterruptInPipe);
        if (!NT_SUCCESS(status)) {
            // Three things must hold before a timeout is reported as a firmware lockdown: the
            // caller asked for it by flag, the read ended in STATUS_IO_TIMEOUT, and StopRetries is
            // set in the extension. Otherwise the read's own status is returned.
            if ((Flags & HCI_POLL_TIMEOUT_IS_LOCKDOWN) != 0 && status == STATUS_IO_TIMEOUT &&
                Context->StopRetries) {
                status = AVQ_STATUS_FW_LOCKDOWN;
            }
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "reply read failed: 0x%08X",
                     (unsigned)status);
            break;
        }

        // The judge sets result only for a reply it accepts; the preset STATUS_UNSUCCESSFUL stands
        // if it reports HciReplyDone without setting one.
        action = Judge(Device, Context, Event->Bytes, length, status, JudgeContext, &result);
        if (action == HciReplyDone) {
            *EventLength = length;
            status = result;
            break;
        }
        // An event meant for another sender is queued and the loop goes on to the next read.
        // HciReplyDrop matches neither test, so that event is simply overwritten in the next
        // round.
        if (action == HciReplyQueue) {
            status = QueuePendingHciEvent(Device, Event->Bytes, (SIZE_T)length);
            if (!NT_SUCCESS(status)) {
                TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE,
                         "event not kept for the stack: 0x%08X", (unsigned)status);
                break;
            }
        }
    }

Exit:
    // Reached by success, failure and expiry alike, and by refused parameters once Context is
    // known, so callers that armed the timer need not stop it after this call.
    HciStopCmdTimer(Context);
    return status;
}

// Judge for HciPollForReply that waits for the Command Complete of one opcode. JudgeContext must
// point to that opcode as a USHORT and may not be NULL. A failing status in the event still ends
// the wait, but with STATUS_UNSUCCESSFUL; all other events are dropped.
HCI_REPLY_ACTION HciJudgeCommandComplete(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                         const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                         PVOID JudgeContext, NTSTATUS* Result)
{
    USHORT opcode = *(const USHORT*)JudgeContext;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    // Six bytes reach up to the status: code, length, packet count, two opcode bytes and status.
    // For opcode 0x0C03 the event 0E 04 01 03 0C 00 matches, as 0x03 | (0x0C << 8) is 0x0C03, and
    // its last byte 0 gives STATUS_SUCCESS.
    if (Length >= 6 && Event[0] == HCI_EVENT_COMMAND_COMPLETE &&
        (USHORT)(Event[3] | (Event[4] << 8)) == opcode) {
        *Result = (Event[5] == 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        return HciReplyDone;
    }
    return HciReplyDrop;
}

// Passed through JudgeContext from HciSendCommandWaitEvent to HciJudgeEventCode. Matched tells a
// wait that found its event from one that ended on an event without parameters, which the status
// alone cannot do.
typedef struct _HCI_EVENT_CODE_WAIT {
    UCHAR EventCode;
    BOOLEAN Matched;
} HCI_EVENT_CODE_WAIT;

// Compares the event code alone, so a Command Complete for a different opcode also ends the wait.
// The length test comes first: an event of two bytes or fewer ends it unmatched even when its code
// is the awaited one.
static HCI_REPLY_ACTION HciJudgeEventCode(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                          const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                          PVOID JudgeContext, NTSTATUS* Result)
{
    HCI_EVENT_CODE_WAIT* wait = (HCI_EVENT_CODE_WAIT*)JudgeContext;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    // An event with no parameters ends the wait with nothing to show.
    if (Length <= 2) {
        *Result = ReadStatus;
        return HciReplyDone;
    }
    if (Event[0] == wait->EventCode) {
        wait->Matched = TRUE;
        *Result = STATUS_SUCCESS;
        return HciReplyDone;
    }
    // Another event: dropped (vendor events already reached their handler).
    return HciReplyDrop;
}

//
// Sends a command with the timer armed and reads events until one whose code is EventCode.
// The caller judges the opcode and status of the event. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS HciSendCommandWaitEvent(WDFDEVICE Device,
                                                        PHCI_PACKET_BUFFER Command,
                                                        ULONG64 CommandLength,
                                                        PHCI_PACKET_BUFFER Event,
                                                        PULONG64 EventLength, UCHAR EventCode)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFIOTARGET ioTarget = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    HCI_EVENT_CODE_WAIT wait;
    NTSTATUS status;

    if (ctx == NULL || ioTarget == NULL || Command == NULL || Event == NULL ||
        EventLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    status = HciSendCommandWithRetry(ioTarget, Command, CommandLength, TRUE);
    // No reply can be expected without a clean send, and the timer was not armed by it, so there
    // is nothing to stop. The zero length keeps the caller from reading its input size as an
    // event's.
    if (status != STATUS_SUCCESS) {
        *EventLength = 0;
        return status;
    }

    wait.EventCode = EventCode;
    wait.Matched = FALSE;
    status =
        HciPollForReply(Device, ctx, ioTarget, HciJudgeEventCode, &wait, 0, Event, EventLength);
    // The loop reports a length for an event without parameters as well. Such a 2-byte event comes
    // back with the read's success status, so it is the length of 0 set here that tells the caller
    // no matching event arrived.
    if (!wait.Matched) {
        *EventLength = 0;
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "no event 0x%02X: 0x%08X", EventCode,
                 (unsigned)status);
    }
    return status;
}

//
// Fire-and-forget command: request and memory are freed by the completion routine.
// IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ NTSTATUS HciSendCommandAsync(WDFIOTARGET IoTarget, const UCHAR* Command,
                                                    ULONG64 Length)
{
    tFILTER_EXTENSION* ctx = HciContextFromTarget(IoTarget);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_REQUEST_SEND_OPTIONS options;
    WDFREQUEST request = NULL;
    WDFMEMORY memory = NULL;
    PUCHAR buffer = NULL;
    PURB urb;
    NTSTATUS status;

    // The upper limit also keeps the sum of URB header and command, and the later casts to ULONG,
    // within range.
    if (ctx == NULL || Command == NULL || Length == 0 || Length > HCI_PACKET_BUFFER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }

    if (ctx->Removed) {
        // The device is going: nothing new goes out to it.
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "async send: device removed");
        return STATUS_DEVICE_REMOVED;
    }

    // Parented to the driver, not the device: a device deleted while the request is out must not
    // take the request with it before its completion has run. The completion's context is the
    // device context, so the device is referenced until then.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    status = WdfRequestCreate(&attributes, IoTarget, &request);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "async send: request 0x%08X",
                 (unsigned)status);
        return status;
    }

    // The memory dies with its request, so one delete in the completion frees both.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    // One nonpaged block holds the URB followed by a copy of the command. A 5-byte command takes
    // URB_CONTROL_SIZE + 5 bytes and starts at offset URB_CONTROL_SIZE. The caller's buffer is
    // therefore free for reuse as soon as this function returns.
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, HCI_ASYNC_POOL_TAG,
                             (size_t)Length + URB_CONTROL_SIZE, &memory, (PVOID*)&buffer);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "async send: memory 0x%08X",
                 (unsigned)status);
        goto Exit;
    }

    RtlZeroMemory(buffer, URB_CONTROL_SIZE);
    RtlCopyMemory(buffer + URB_CONTROL_SIZE, Command, (size_t)Length);
    urb = (PURB)buffer;
    urb->UrbControlVendorClassRequest.Hdr.Length = (USHORT)URB_CONTROL_SIZE;
    urb->UrbControlVendorClassRequest.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
    urb->UrbControlVendorClassRequest.TransferFlags = USBD_SHORT_TRANSFER_OK;
    urb->UrbControlVendorClassRequest.TransferBuffer = buffer + URB_CONTROL_SIZE;
    urb->UrbControlVendorClassRequest.TransferBufferLength = (ULONG)Length;

    {
        TIME_FIELDS now = {};
        // HCI sends the opcode low byte first, so 03 0C is recorded as 0x0C03. A one-byte command
        // has no high byte to read and records the low byte alone.
        ctx->LastCommandOpcode = (USHORT)(Command[0] | (Length > 1 ? (Command[1] << 8) : 0));
        if (!NT_SUCCESS(PlatUtilGetLocalTimeFields(&now))) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "async send: no local time");
        }
        // The diagnostic stamp is taken before the request is sent, so it is there even if the
        // send is refused. Failing to get the local time is traced and does not stop the command.
        ctx->HciDiag.CmdTime = now;
        HciDiagDropStamps(ctx, TRUE, FALSE);
    }
    if (UsbTransportVerboseTracing) {
        TraceHexDump(ctx, "CMD", Command, (ULONG)Length, FALSE);
    }

    status = WdfIoTargetFormatRequestForInternalIoctlOthers(
        IoTarget, request, IOCTL_INTERNAL_USB_SUBMIT_URB, memory, NULL, NULL, NULL, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "async send: format 0x%08X",
                 (unsigned)status);
        goto Exit;
    }
    // Allocated ahead so that the send with a timeout below does not have to find memory for its
    // timer, which could make it fail at that point.
    status = WdfRequestAllocateTimer(request);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "async send: timer 0x%08X", (unsigned)status);
        goto Exit;
    }
    WdfRequestSetCompletionRoutine(request, HciSendCommandAsyncCompletion, ctx);

    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options,
                                         WDF_REL_TIMEOUT_IN_MS(HCI_ASYNC_SEND_TIMEOUT_MS));
    // Taken before the send, because the completion routine may run, and drop this reference,
    // before WdfRequestSend has returned.
    WdfObjectReference(ctx->Device);
    // A refused request does not reach its completion routine, so both of that routine's duties
    // are done here: the reference is dropped and the request is deleted at Exit.
    if (!WdfRequestSend(request, IoTarget, &options)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "async send refused 0x%08X",
                 (unsigned)WdfRequestGetStatus(request));
        WdfObjectDereference(ctx->Device);
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    return STATUS_SUCCESS;

Exit:
    if (request != NULL) {
        WdfObjectDelete(request); // the memory goes with it
    }
    return status;
}

// Ends what HciSendCommandAsync began. The result is only traced, since no caller is waiting for
// it.
_Use_decl_annotations_ VOID HciSendCommandAsyncCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                          PWDF_REQUEST_COMPLETION_PARAMS Params,
                                                          WDFCONTEXT Context)
{
    tFILTER_EXTENSION* ctx = (tFILTER_EXTENSION*)Context;
    NTSTATUS status = (Params != NULL) ? Params->IoStatus.Status : WdfRequestGetStatus(Request);

    UNREFERENCED_PARAMETER(Target);
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "async command completed 0x%08X",
             (unsigned)status);
    WdfObjectDelete(Request);
    // Comes last because the extension belongs to the device: once the reference is gone, ctx may
    // no longer be touched.
    WdfObjectDereference(ctx->Device); // taken when the request was sent
}

//
// Bulk-OUT write of the secure download, three tries with the ladder. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS UsbBulkOutWriteWithRetry(WDFIOTARGET IoTarget, PUCHAR Buffer,
                                                         ULONG64 Length, WDFUSBPIPE Pipe)
{
    PAGED_CODE();
    // Whatever the transfer leaves in the length stays local; the caller has only the status to go
    // by.
    ULONG64 length = Length;

    if (HciContextFromTarget(IoTarget) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return UsbTransferWithRecovery(IoTarget, Buffer, &length, 0, Pipe, 0);
}

// Returns the request's chunk bookkeeping, adding the context on first use when the request does
// not carry one yet. The context lives as long as the request, so AclOutChunkCompletion finds the
// same one after each chunk. NULL means the allocation failed.
static PREQUEST_CONTEXT AclRequestContext(WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    WDF_OBJECT_ATTRIBUTES attributes;

    if (requestContext == NULL) {
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
        if (!NT_SUCCESS(WdfObjectAllocateContext(Request, &attributes, (PVOID*)&requestContext))) {
            return NULL;
        }
    }
    return requestContext;
}

// Formats the request for one chunk of the packet and sends it to the bulk-OUT pipe.
static NTSTATUS AclSendChunk(tFILTER_EXTENSION* Ctx, WDFREQUEST Request, WDFMEMORY Memory,
                             ULONG64 Offset, ULONG64 Chunk)
{
    WDFMEMORY_OFFSET range;
    NTSTATUS status;

    range.BufferOffset = (size_t)Offset;
    range.BufferLength = (size_t)Chunk;
    status = WdfUsbTargetPipeFormatRequestForWrite(Ctx->BulkOutPipe, Request, Memory, &range);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Set for each chunk, so that every write comes back to AclOutChunkCompletion, which decides
    // whether another follows.
    WdfRequestSetCompletionRoutine(Request, AclOutChunkCompletion, NULL);
    if (!WdfRequestSend(Request, WdfUsbTargetPipeGetIoTarget(Ctx->BulkOutPipe),
                        WDF_NO_SEND_OPTIONS)) {
        status = WdfRequestGetStatus(Request);
        // Callers complete the request when they see a failure. A refused send that still showed a
        // success status would leave the request pending for good, so it is turned into an error.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return STATUS_SUCCESS;
}

//
// Writes an ACL packet of up to 2048 bytes to bulk-OUT in chunks of 512, straight from the
// request's buffer. The request is always completed. IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID AclOutWrite(WDFDEVICE Device, WDFREQUEST Request, PUCHAR Packet,
                                        ULONG Length)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PREQUEST_CONTEXT requestContext;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFMEMORY memory = NULL;
    ULONG64 chunk;
    NTSTATUS status;

    if (ctx == NULL || Packet == NULL || Length == 0 || Length > ACL_OUT_MAX_BYTES ||
        ctx->BulkOutPipe == NULL) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ACL write of %lu bytes refused",
                 (unsigned long)Length);
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    chunk = (Length < ACL_OUT_CHUNK_BYTES) ? Length : ACL_OUT_CHUNK_BYTES;

    requestContext = AclRequestContext(Request);
    if (requestContext == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Fail;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Request;
    // Wraps the caller's bytes without copying them, so Packet has to stay valid until the request
    // is completed. The memory object's size is the whole packet length, which the completion
    // routine uses as its total.
    status = WdfMemoryCreatePreallocated(&attributes, Packet, Length, &memory);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }

    // RemainingLength counts bytes not yet handed to the pipe, and Offset the bytes confirmed as
    // written; the total minus both is the chunk in flight. Both are set before the send, since
    // the completion may run before it returns.
    requestContext->RemainingLength = Length - chunk;
    requestContext->Offset = 0;
    TraceHexDump(ctx, "ACL OUT", Packet, Length, FALSE);

    status = AclSendChunk(ctx, Request, memory, 0, chunk);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // From here on the request belongs to the completion routine and must not be touched.
    return;

Fail:
    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ACL write failed 0x%08X", (unsigned)status);
    WdfRequestCompleteWithInformation(Request, status, 0);
}

// Checks one finished chunk and sends the next or completes the request. A packet of 1200 bytes
// goes out as 512, 512 and 176: Offset moves from 0 to 512, 1024 and 1200, while RemainingLength
// is 688, 176 and 0 during the three writes.
_Use_decl_annotations_ VOID AclOutChunkCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                  PWDF_REQUEST_COMPLETION_PARAMS Params,
                                                  WDFCONTEXT Context)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    PWDF_USB_REQUEST_COMPLETION_PARAMS usbParams;
    WDFDEVICE device = WdfIoTargetGetDevice(Target);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    NTSTATUS status = Params->IoStatus.Status;
    WDFMEMORY memory;
    size_t total = 0;
    ULONG64 requested;
    ULONG64 written;
    ULONG64 chunk;

    UNREFERENCED_PARAMETER(Context);

    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ACL chunk failed 0x%08X", (unsigned)status);
        // The information tells the sender how many bytes earlier chunks delivered; the failed
        // chunk is not counted.
        WdfRequestCompleteWithInformation(Request, status,
                                          requestContext != NULL ? requestContext->Offset : 0);
        return;
    }

    usbParams = Params->Parameters.Usb.Completion;
    memory = usbParams->Parameters.PipeWrite.Buffer;
    written = usbParams->Parameters.PipeWrite.Length;
    WdfMemoryGetBuffer(memory, &total);
    // Works out the size of the chunk just written without storing it. For the last chunk of a
    // 1200-byte packet this is 1200 - 1024 - 0 = 176.
    requested = (ULONG64)total - requestContext->Offset - requestContext->RemainingLength;

    // A short write would leave a hole in the packet: the request fails.
    if (written != requested) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ACL chunk short: %llu of %llu",
                 (unsigned long long)written, (unsigned long long)requested);
        WdfRequestCompleteWithInformation(Request, STATUS_UNSUCCESSFUL,
                                          requestContext->Offset + written);
        return;
    }
    requestContext->Offset += written;

    if (requestContext->RemainingLength == 0) {
        WdfRequestCompleteWithInformation(Request, status, (ULONG_PTR)requestContext->Offset);
        return;
    }

    chunk = (requestContext->RemainingLength < ACL_OUT_CHUNK_BYTES)
                ? requestContext->RemainingLength
                : ACL_OUT_CHUNK_BYTES;
    // Lowered before the send, because the next completion may run at once and derives its
    // expected size from this value.
    requestContext->RemainingLength -= chunk;
    status = (ctx != NULL) ? AclSendChunk(ctx, Request, memory, requestContext->Offset, chunk)
                           : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ACL next chunk failed 0x%08X",
                 (unsigned)status);
        WdfRequestCompleteWithInformation(Request, status, (ULONG_PTR)requestContext->Offset);
    }
}

//
// Sends a tool's command through the device's one preallocated URB. The request is completed
// here on failure (information = Length) or later by HciCmdUrbCompletion.
//
_Use_decl_annotations_ NTSTATUS HciSendCommandUrbAsync(WDFDEVICE Device, WDFREQUEST Request,
                                                       PUCHAR Command, ULONG Length)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    // Every failure in this function completes the request, this one included, so a caller must
    // not complete it again when it gets an error back.
    if (ctx == NULL || Command == NULL || ctx->UsbDevice == NULL || ctx->CommandUrbMemory == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Fail;
    }

    // The URB is part of the device extension and is rebuilt in place, so the previous command
    // must have finished before this point.
    RtlZeroMemory(&ctx->CommandUrb, URB_CONTROL_SIZE);
    ctx->CommandUrb.UrbControlVendorClassRequest.Hdr.Length = (USHORT)URB_CONTROL_SIZE;
    ctx->CommandUrb.UrbControlVendorClassRequest.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
    ctx->CommandUrb.UrbControlVendorClassRequest.TransferFlags = 0;
    // The URB points straight at the caller's bytes; they have to stay valid until
    // HciCmdUrbCompletion runs.
    ctx->CommandUrb.UrbControlVendorClassRequest.TransferBuffer = Command;
    ctx->CommandUrb.UrbControlVendorClassRequest.TransferBufferLength = Length;

    status =
        WdfUsbTargetDeviceFormatRequestForUrb(ctx->UsbDevice, Request, ctx->CommandUrbMemory, NULL);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    WdfRequestSetCompletionRoutine(Request, HciCmdUrbCompletion, NULL);
    TraceHexDump(ctx, "CMD", Command, Length, FALSE);
    if (!WdfRequestSend(Request, WdfUsbTargetDeviceGetIoTarget(ctx->UsbDevice),
                        WDF_NO_SEND_OPTIONS)) {
        status = WdfRequestGetStatus(Request);
        // A refused send must not complete the request as a success, so a success status is
        // replaced before the common failure path.
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        goto Fail;
    }
    return STATUS_SUCCESS;

Fail:
    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "URB command failed 0x%08X", (unsigned)status);
    WdfRequestCompleteWithInformation(Request, status, Length);
    return status;
}

_Use_decl_annotations_ VOID HciCmdUrbCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                PWDF_REQUEST_COMPLETION_PARAMS Params,
                                                WDFCONTEXT Context)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDFDEVICE device = WdfIoTargetGetDevice(Target);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;

    UNREFERENCED_PARAMETER(Context);
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    // The information is the length of the tool's own write request, not the count from the URB,
    // so the tool sees its full length even when the transfer failed.
    WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status,
                                      parameters.Parameters.Write.Length);
    // The command URB is free again; a failed transfer releases the tool's ownership.
    if (ctx != NULL && ctx->DbgDevice != NULL) {
        DbgDevIfcCommandCompleted(ctx->DbgDevice, Params->IoStatus.Status);
    }
}

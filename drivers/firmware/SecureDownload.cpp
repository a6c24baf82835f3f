// Secure firmware download engines: the loader turns the image into secure-send commands; the
// engines send them in order (bulk-OUT with a reply per command, bulk-OUT streamed, or the
// control pipe for an image the running controller asked for), then confirm the result and
// boot the new firmware. The image bytes stay opaque. All run at PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqStatus.h"
#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "FwLoader.h"
#include "HciTransport.h"
#include "VendorCmdHelpers.h"

// Drives a secure image from the loader to the controller and turns the outcome into one status.
// The two bulk-OUT engines share their opening step, send loop, result wait and boot step, and
// differ in whether each command's reply is read and in the DDC write before the stream. The
// requested-image engine only sends, and leaves the result to its caller. Controller state such as
// ImageType, CyclePortDone and the stored version replies comes from the filter extension. Each
// engine owns its loader context and closes it on every exit.
#define SECURE_KEY_OFFSET 6
#define HCI_STATUS_COMMAND_DISALLOWED 0x0C

// One DDC entry (length 3, 16-bit id, one value) written before a streamed download.
static const UCHAR DdcWritePreLoadCmd[DDC_WRITE_PRE_LOAD_LENGTH] = {0x8B, 0xFC, 0x04, 0x03,
                                                                    0x1E, 0x02, 0x01};

// A failed read is a lockdown on the controllers that know it, unless a device reset is the
// reason the read failed.
static BOOLEAN SecureReadFailureIsLockdown(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    // CyclePortDone set means a reset explains the failed read, so the caller keeps its ordinary
    // error instead of reporting a lockdown.
    return (IsTlvHwIdOrMode2(Device) && Context->CyclePortDone == 0) ? TRUE : FALSE;
}

//
// Opens the loader with the key of the last version reply (its bytes from 6 on).
//
static NTSTATUS SecureOpenLoader(tFILTER_EXTENSION* Context, UCHAR Flags,
                                 PFW_LOADER_CONTEXT* Loader)
{
    FwLoaderStatus loaderStatus;
    SIZE_T keyLength;

    *Loader = NULL;
    // A reply of exactly 6 bytes is refused too, since it would leave no key. A 20-byte reply
    // gives a 14-byte key.
    if (Context->RawVersionLength <= SECURE_KEY_OFFSET) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "no version key (%u bytes): 0x%08X",
                 (unsigned)Context->RawVersionLength, (unsigned)STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    keyLength = (SIZE_T)Context->RawVersionLength - SECURE_KEY_OFFSET;
    loaderStatus =
        FwLoaderOpen(Context->RawVersionResponse + SECURE_KEY_OFFSET, keyLength, Flags, Loader);
    // Only FW_LOADER_OK counts as success. The loader may still hand back a context with a warning
    // or patch status, which is why callers must close *Loader even after a failure.
    if (loaderStatus == FW_LOADER_OK && *Loader != NULL) {
        return STATUS_SUCCESS;
    }
    TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "loader open failed with %u",
             (unsigned)loaderStatus);
    // Both a missing image and a read error are reported as image not found; the remaining loader
    // errors share the general failure status.
    if (loaderStatus == FW_LOADER_NOT_FOUND || loaderStatus == FW_LOADER_IO_ERROR) {
        return AVQ_STATUS_FW_IMAGE_NOT_FOUND;
    }
    return STATUS_UNSUCCESSFUL;
}

// The boot parameters are only logged, but the read is not optional: its failure goes out through
// *Status and ends the download.
static VOID SecureLogBootParams(WDFDEVICE Device, tFILTER_EXTENSION* Context, NTSTATUS* Status)
{
    UCHAR params[BOOT_PARAMS_LENGTH];

    RtlZeroMemory(params, sizeof(params));
    *Status = ReadBootParams(Device, params);
    if (!NT_SUCCESS(*Status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "boot parameters failed: 0x%08X",
                 (unsigned)*Status);
        return;
    }
    TraceHexDump(Context, "BOOT_PARAMS", params, sizeof(params), TRUE);
}

//
// Reads and judges the reply of one secure-send command (bulk-IN). Sets *StopSending when
// the controller refused the command: its verdict then comes with the result event.
//
static NTSTATUS SecureCheckReply(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                                 USHORT Opcode, BOOLEAN* StopSending)
{
    HCI_PACKET_BUFFER reply;
    ULONG64 length = sizeof(reply);
    NTSTATUS status;

    *StopSending = FALSE;
    RtlZeroMemory(&reply, sizeof(reply));
    // Replies to secure-send commands are read from the bulk-IN pipe, while the final result event
    // is read from the interrupt pipe by WaitSecureSendResult.
    status = HciReadEventWithRetry(Target, &reply, &length, Context->BulkInPipe);
    if (!NT_SUCCESS(status)) {
        if (SecureReadFailureIsLockdown(Device, Context)) {
            status = AVQ_STATUS_FW_LOCKDOWN;
        }
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "secure-send reply failed: 0x%08X",
                 (unsigned)status);
        return status;
    }
    // The status byte is read only from a reply that holds it.
    if (length < SECURE_SEND_REPLY_MIN || reply.Bytes[0] != HCI_EVENT_COMMAND_COMPLETE) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE,
                 "secure-send reply malformed (%u bytes, code 0x%02X)", (unsigned)length,
                 reply.Bytes[0]);
        return STATUS_UNSUCCESSFUL;
    }
    // This is tested before the opcode is compared, so a disallowed status is reported as a
    // lockdown even when the reply names another command. On other controllers the same status
    // falls through to the general refusal below.
    if (IsTlvHwIdOrMode2(Device) && reply.Bytes[5] == HCI_STATUS_COMMAND_DISALLOWED) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "secure send disallowed: lockdown");
        return AVQ_STATUS_FW_LOCKDOWN;
    }
    // The opcode must be the one just sent; a mismatch means commands and replies are out of step,
    // and the status byte would then belong to another command.
    if ((USHORT)(reply.Bytes[3] | (reply.Bytes[4] << 8)) != Opcode) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "reply for 0x%04X, sent 0x%04X",
                 (unsigned)(reply.Bytes[3] | (reply.Bytes[4] << 8)), (unsigned)Opcode);
        return STATUS_UNSUCCESSFUL;
    }
    // A refusal returns success together with *StopSending, so the engine stops streaming but
    // still goes on to read the result event, which holds the reason.
    if (reply.Bytes[5] != 0) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "secure send refused: 0x%02X",
                 reply.Bytes[5]);
        *StopSending = TRUE;
        return STATUS_SUCCESS;
    }
    // Even an accepted command ends the stream if a device reset has begun, because the commands
    // after it would not reach the same session.
    if (Context->CyclePortDone) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "device reset under way");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

//
// Sends the loader's command stream on bulk-OUT, with a reply per command or streamed.
//
static NTSTATUS SecureSendStream(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                                 PFW_LOADER_CONTEXT Loader, BOOLEAN WithReply)
{
    HCI_PACKET_BUFFER command;
    NTSTATUS status = STATUS_SUCCESS;

    for (;;) {
        // The loader overwrites the length with that of the command, so the full capacity is set
        // again on each pass.
        ULONG length = sizeof(command);
        FwLoaderStatus loaderStatus;
        BOOLEAN stop = FALSE;
        USHORT opcode;

        RtlZeroMemory(&command, sizeof(command));
        loaderStatus = FwLoaderGetNextCommand(Loader, command.Bytes, &length);
        if (loaderStatus == FW_LOADER_END) {
            return STATUS_SUCCESS;
        }
        if (loaderStatus != FW_LOADER_OK) {
            // Only the streamed engine reports a badly formed image with its own status; with
            // replies, each loader error becomes STATUS_UNSUCCESSFUL.
            status = (!WithReply && loaderStatus == FW_LOADER_BAD_FORMAT)
                         ? AVQ_STATUS_INVALID_IMAGE_DATA
                         : STATUS_UNSUCCESSFUL;
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "loader stream error %u: 0x%08X",
                     (unsigned)loaderStatus, (unsigned)status);
            return status;
        }
        // Kept for the reply check; the first two bytes hold the opcode, low byte first.
        opcode = (USHORT)(command.Bytes[0] | (command.Bytes[1] << 8));

        status = UsbBulkOutWriteWithRetry(Target, command.Bytes, length, Context->BulkOutPipe);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "bulk-OUT write failed: 0x%08X",
                     (unsigned)status);
            return status;
        }
        if (!WithReply) {
            // With replies, SecureCheckReply looks for a device reset. A streamed download has no
            // such step, so the flag is tested after each write.
            if (Context->CyclePortDone) {
                TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "device reset under way");
                return STATUS_UNSUCCESSFUL;
            }
            continue;
        }
        status = SecureCheckReply(Device, Context, Target, opcode, &stop);
        // When stop is set the status is still STATUS_SUCCESS, so the caller cannot tell an early
        // stop from a finished stream and continues to WaitSecureSendResult in both cases.
        if (!NT_SUCCESS(status) || stop) {
            return status;
        }
    }
}

//
// After an accepted image: boots it and, for listed controllers, sends the DSBR setting.
//
static NTSTATUS SecureBootAndConfigure(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    UCHAR flagged = 0;
    NTSTATUS status;

    status = BootOperationalFirmware(Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "boot failed: 0x%08X", (unsigned)status);
        // On the listed controllers a failed boot is looked at more closely: if the status query
        // works and sets the flag, the failure is reported as a lockdown. A failed query leaves
        // the ordinary boot failure.
        if (IsHwIdInList7b(Context)) {
            NTSTATUS query = QueryFirmwareStatusWord(Device, &flagged);
            if (NT_SUCCESS(query) && flagged) {
                return AVQ_STATUS_FW_LOCKDOWN;
            }
        }
        return AVQ_STATUS_BOOT_FAILED;
    }

    // The setting is sent only if the version stored at boot names a bootloader image and the
    // hardware id is on the list. The id is read as a little-endian 32-bit value from that same
    // stored reply.
    if (Context->BootVersionTlv[TLV_BOOT_POS_IMAGE_TYPE] == TLV_IMAGE_TYPE_BOOTLOADER &&
        IsHwIdInList9(HciReadLe32(Context->BootVersionTlv + TLV_POS_HWID_A))) {
        status = SendVendorCmdFC0A(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "DSBR config failed: 0x%08X",
                     (unsigned)status);
            // By now the firmware has booted, yet the failure is both reported and returned, so
            // the whole download ends with this status.
            BringUpReport(Context, &DriveStrengthConfigFailedEvent,
                          "1857 - BRI Drive Strength configuration failed", status,
                          DSBR_FAILED_EVTLOG, L"DSBR config Failed");
        }
    }
    return status;
}

//
// The start both engines share: opens the loader and, on a legacy controller, logs its boot
// parameters first (not for the unlock image). The caller closes *Loader whatever this returns.
//
static NTSTATUS SecureOpenDownload(WDFDEVICE Device, tFILTER_EXTENSION* Context, UCHAR Flags,
                                   PFW_LOADER_CONTEXT* Loader)
{
    NTSTATUS status;

    // A failed open returns before any command is sent by this helper.
    status = SecureOpenLoader(Context, Flags, Loader);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // SecureLogBootParams overwrites status, so a failed read of the boot parameters stops the
    // engine before the first command.
    if (Context->TlvVersion == 0 && Flags != FW_LOAD_UNLOCKER) {
        SecureLogBootParams(Device, Context, &status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS FwDownloadSFIWithReply(WDFDEVICE Device, UCHAR Flags)
{
    PAGED_CODE();
    PFW_LOADER_CONTEXT loader = NULL;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    // A failure here returns directly instead of going to Exit, since the trace there uses ctx and
    // no loader has been opened yet.
    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SecureOpenDownload(Device, ctx, Flags, &loader);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // Success covers both a completed stream and one that the controller refused part way; the
    // result event read next tells them apart.
    status = SecureSendStream(Device, ctx, target, loader, TRUE);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = WaitSecureSendResult(Device);
    // An unlock image ends with its result: it is not followed by a boot or the DSBR setting.
    if (!NT_SUCCESS(status) || Flags == FW_LOAD_UNLOCKER) {
        goto Exit;
    }
    status = SecureBootAndConfigure(Device, ctx);

Exit:
    if (loader != NULL) {
        (VOID) FwLoaderClose(loader);
    }
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_DEVICE,
             "download with reply: 0x%08X", (unsigned)status);
    return status;
}

_Use_decl_annotations_ NTSTATUS FwDownloadSFIStreamed(WDFDEVICE Device, UCHAR Flags)
{
    PAGED_CODE();
    PFW_LOADER_CONTEXT loader = NULL;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    UCHAR flagged = 0;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SecureOpenDownload(Device, ctx, Flags, &loader);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // A locked bootloader that the unlock image has not opened yet takes no DDC write.
    if (!(ctx->EnableFwApiUnlocker == 1 && ctx->VersionTlv60 == 0 && Flags != FW_LOAD_UNLOCKER &&
          ctx->ImageType != 2)) {
        // The write is skipped only if all four conditions hold together. With EnableFwApiUnlocker
        // 1, VersionTlv60 0 and an ImageType of 1 an ordinary download skips it, while the same
        // controller with ImageType 2, or with the unlock flag, gets it. A failed write ends the
        // download before any image byte is sent.
        status = SendPreDownloadDdcWrite(Device);
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    }
    // No reply is read between commands, so a refusal by the controller shows up only in the
    // result event below.
    status = SecureSendStream(Device, ctx, target, loader, FALSE);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = WaitSecureSendResult(Device);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (IsHwIdInList7(ctx)) {
        // Only refreshes FirmwareStatusFlag.
        (VOID) QueryFirmwareStatusWord(Device, &flagged);
    }
    // This test comes after the status query, so the flag is refreshed for an unlock image as
    // well.
    if (Flags == FW_LOAD_UNLOCKER) {
        goto Exit;
    }
    status = SecureBootAndConfigure(Device, ctx);

Exit:
    if (loader != NULL) {
        (VOID) FwLoaderClose(loader);
    }
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_DEVICE,
             "streamed download: 0x%08X", (unsigned)status);
    return status;
}

// Sends with one command of look-ahead, because the load result can follow the last command at
// once and the state must change before that command leaves. The caller has to set DownloadState
// to 2 and clear the event first. Success means that the stream was sent, not that the controller
// accepted the image.
_Use_decl_annotations_ NTSTATUS FwDownloadRequestedImage(WDFDEVICE Device, UCHAR FlavourFlags)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER next;
    PFW_LOADER_CONTEXT loader = NULL;
    FwLoaderStatus loaderStatus;
    FwLoaderStatus nextStatus;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    ULONG length = sizeof(command);
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ctx->TlvVersion == 0) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "requested image needs a TLV controller");
        return STATUS_UNSUCCESSFUL;
    }
    // The key comes from the stored version of the running firmware and not from the last raw
    // reply. Its length is fixed at the shortest the loader accepts for a TLV key, so the loader
    // sees no bytes beyond that.
    loaderStatus = FwLoaderOpen(ctx->OperationalVersionTlv + SECURE_KEY_OFFSET,
                                FW_TLV_KEY_MIN_LENGTH, FlavourFlags, &loader);
    if (loaderStatus != FW_LOADER_OK || loader == NULL) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "requested image not opened: %u",
                 (unsigned)loaderStatus);
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    RtlZeroMemory(&command, sizeof(command));
    // The first command is fetched outside the loop; inside it, each pass sends the command in
    // hand and fetches the one after it.
    loaderStatus = FwLoaderGetNextCommand(loader, command.Bytes, &length);
    for (;;) {
        ULONG nextLength = sizeof(next);

        // The abort flag is tested once per command, so an abort takes effect before the next send
        // and does not recall a command already sent.
        if (ctx->ImageLoadAbort == 1) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "image load aborted");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (loaderStatus == FW_LOADER_END) {
            status = STATUS_SUCCESS;
            break;
        }
        if (loaderStatus != FW_LOADER_OK) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "loader stream error %u",
                     (unsigned)loaderStatus);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        RtlZeroMemory(&next, sizeof(next));
        // Its status is only stored here and is judged on the next pass, so the valid command in
        // hand is still sent when the one after it is faulty.
        nextStatus = FwLoaderGetNextCommand(loader, next.Bytes, &nextLength);
        // The last command draws the load result: await it before the command goes out.
        if (nextStatus == FW_LOADER_END && ctx->DownloadState == 2) {
            // With commands A, B and C, fetching beyond C gives FW_LOADER_END while C is still in
            // hand, so the state changes just before C is sent. If it changed after the send, a
            // quick result could arrive while the state is still 2.
            ctx->DownloadState = 3;
        }
        status = HciSendCommandWithRetry(target, &command, length, FALSE);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "requested image send failed: 0x%08X",
                     (unsigned)status);
            break;
        }
        // The command, its length and its status move up together; leaving one behind would send a
        // command with another one's length or end the loop at the wrong place.
        RtlCopyMemory(&command, &next, sizeof(command));
        length = nextLength;
        loaderStatus = nextStatus;
    }

Exit:
    if (loader != NULL) {
        (VOID) FwLoaderClose(loader);
    }
    return status;
}

// Reads exactly one event from the interrupt pipe and returns success only for a whole result
// event whose result byte is 0. It does not wait past unrelated events, so nothing else may be
// pending on that pipe when an engine calls it.
_Use_decl_annotations_ NTSTATUS WaitSecureSendResult(WDFDEVICE Device)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER event;
    ULONG64 length = sizeof(event);
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlZeroMemory(&event, sizeof(event));
    status = HciReadEventWithRetry(target, &event, &length, ctx->InterruptInPipe);
    if (!NT_SUCCESS(status)) {
        if (SecureReadFailureIsLockdown(Device, ctx)) {
            status = AVQ_STATUS_FW_LOCKDOWN;
        }
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "result event read failed: 0x%08X",
                 (unsigned)status);
        return status;
    }
    // Byte 2 holds the subcode, so an event of up to 2 bytes cannot be judged. It is treated like
    // a failed read, with the same choice between lockdown and general failure.
    if (length <= 2) {
        status =
            SecureReadFailureIsLockdown(Device, ctx) ? AVQ_STATUS_FW_LOCKDOWN : STATUS_UNSUCCESSFUL;
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "result event empty: 0x%08X",
                 (unsigned)status);
        return status;
    }
    // These controllers can answer with a Command Complete instead of a result event. The length
    // is tested before byte 5 is looked at, so that the status is one actually received.
    if (IsTlvHwIdOrMode2(Device) && length >= SECURE_SEND_REPLY_MIN &&
        event.Bytes[0] == HCI_EVENT_COMMAND_COMPLETE &&
        event.Bytes[5] == HCI_STATUS_COMMAND_DISALLOWED) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "download disallowed: lockdown");
        return AVQ_STATUS_FW_LOCKDOWN;
    }
    // Only the first event counts, and only a whole result event.
    if (event.Bytes[0] != HCI_EVENT_VENDOR || event.Bytes[2] != SECURE_RESULT_SUBCODE ||
        length < SECURE_RESULT_EVENT_MIN) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE,
                 "not a secure-send result (code 0x%02X, %u bytes)", event.Bytes[0],
                 (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    // Byte 3 is the result: 0 means accepted, and any other value is traced and treated as a
    // rejected image.
    if (event.Bytes[3] == 0) {
        return STATUS_SUCCESS;
    }

    status = AVQ_STATUS_FW_VALIDATION_FAILED;
    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image rejected with 0x%02X: 0x%08X",
             event.Bytes[3], (unsigned)status);
    // The report goes out with the validation status before that status is replaced, so the log
    // names the failed validation while the caller sees a lockdown. Other controllers return the
    // validation failure itself.
    if (IsTlvHwIdOrMode2(Device)) {
        BringUpReport(ctx, &FwValidationFailedEvent, "1851 - FW Validation failed", status,
                      FW_VALIDATION_FAILED_EVTLOG, L"FW Validation failed");
        status = AVQ_STATUS_FW_LOCKDOWN;
    }
    return status;
}

// Judges one event for HciPollForReply. HciReplyDone comes with *Result set, while HciReplyDrop
// leaves *Result unwritten because the event belongs to something else.
static HCI_REPLY_ACTION SecureJudgePreDownloadDdc(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                                  const UCHAR* Event, ULONG64 Length,
                                                  NTSTATUS ReadStatus, PVOID JudgeContext,
                                                  NTSTATUS* Result)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    // An event of 0 or 1 bytes ends the exchange as a failure instead of being dropped like an
    // unrelated event.
    if (Length <= 1) {
        *Result = STATUS_UNSUCCESSFUL;
        return HciReplyDone;
    }
    // The opcode is compared byte by byte, 0x8B in byte 3 and 0xFC in byte 4, so a completion for
    // another command is dropped. Only after that match does byte 5 decide the outcome.
    if (Length >= SECURE_SEND_REPLY_MIN && Event[0] == HCI_EVENT_COMMAND_COMPLETE &&
        Event[3] == (DDC_WRITE_OPCODE_FC8B & 0xFF) && Event[4] == (DDC_WRITE_OPCODE_FC8B >> 8)) {
        *Result = (Event[5] == 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        return HciReplyDone;
    }
    // Anything else is not this exchange's answer.
    return HciReplyDrop;
}

// A failed send, a missing reply and a refusal all return AVQ_STATUS_PRE_DOWNLOAD_DDC_FAILED; the
// underlying status appears only in the trace. The exception is a failure to get the target, which
// is returned unchanged.
_Use_decl_annotations_ NTSTATUS SendPreDownloadDdcWrite(WDFDEVICE Device)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    ULONG64 length = sizeof(event);
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlZeroMemory(&command, sizeof(command));
    RtlCopyMemory(command.Bytes, DdcWritePreLoadCmd, sizeof(DdcWritePreLoadCmd));
    status = HciSendCommandWithRetry(target, &command, sizeof(DdcWritePreLoadCmd), TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "pre-download DDC not sent: 0x%08X",
                 (unsigned)status);
        return AVQ_STATUS_PRE_DOWNLOAD_DDC_FAILED;
    }

    // The judge picks the matching completion out of whatever events arrive, so unrelated ones do
    // not fail the write.
    status =
        HciPollForReply(Device, ctx, target, SecureJudgePreDownloadDdc, NULL, 0, &event, &length);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "pre-download DDC failed: 0x%08X",
                 (unsigned)status);
        return AVQ_STATUS_PRE_DOWNLOAD_DDC_FAILED;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ BOOLEAN FwUseReplyEngine(tFILTER_EXTENSION* Context)
{
    // For the listed controllers CceEnable is a bit mask chosen by image type: bit 0 for ImageType
    // 1 and bit 1 for ImageType 2. With CceEnable 2 and ImageType 1, 2 & 1 is 0 and the result is
    // FALSE, while on any other controller the same value gives TRUE. Other image types on a
    // listed controller give FALSE.
    if (IsHwIdInList7b(Context)) {
        return ((Context->ImageType == 1 && (Context->CceEnable & 1)) ||
                (Context->ImageType == 2 && (Context->CceEnable & 2)))
                   ? TRUE
                   : FALSE;
    }
    return (Context->CceEnable != 0) ? TRUE : FALSE;
}

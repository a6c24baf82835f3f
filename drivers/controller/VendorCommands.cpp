// The small vendor command senders: each sends one command, waits for its
// reply and returns a status. All run at PASSIVE_LEVEL.
#include "CtlInternal.h"
#include "AvqStatus.h"
#include "EventReport.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "VendorCmdHelpers.h"

// Opcodes go on the wire low byte first, so 0xFC8B leaves as 8B FC. The templates below carry
// their opcode as literal bytes, so a change here alters what a judge matches but not what a
// template sends; both must change together.
#define DSBR_CONFIG_OPCODE 0xFC0A
#define DDC_WRITE_OPCODE 0xFC8B
#define FSEQ_ERROR_INFO_OPCODE 0xFCA4
#define FSEQ_ERROR_INFO_EXT_OPCODE 0xFCB3
#define SAR_APPLY_OPCODE 0xFE25
#define PPAG_OPCODE 0xFE0B
#define VENDOR_RESET_OPCODE 0xFC01

// Parameter lengths as found in byte 1 of the reply. The event is two bytes longer: 17 gives 19
// bytes and 77 gives 79, so even the shorter one reaches the last report word at bytes 15..18.
#define FSEQ_ERROR_INFO_PLEN 17
#define FSEQ_ERROR_INFO_EXT_PLEN 77
#define EVTLOG_FSEQ_ERROR ((NTSTATUS)0xC006073FL)

#define LOW_POWER_SEND_TIMEOUT_MS 200
#define SAR_APPLY_TRIES 3
// Counted in units of 100 ns, so 10,000,000 is one second for each attempt. The wait negates it to
// make the time-out relative.
#define SAR_APPLY_WAIT_100NS (10 * 1000 * 1000)
#define HCI_STATUS_COMMAND_DISALLOWED 0x0C
// Compared with the mode shifted right by 8, so modes 0xFFFFFE00 to 0xFFFFFEFF all match and the
// low byte stays free for flag bits.
#define PPAG_REGISTRY_FORM 0xFFFFFEu

// Fixed command templates, sent as they are.
static const UCHAR DdcWriteTemplateFirst[7] = {0x8B, 0xFC, 0x04, 0x03, 0x0E, 0x02, 0x01};
// The two DDC entries differ in the last byte alone and must keep the same size, because the
// sender uses the size of the first for either one.
static const UCHAR DdcWriteTemplateSecond[7] = {0x8B, 0xFC, 0x04, 0x03, 0x0E, 0x02, 0x00};
static const UCHAR FseqErrorInfoCmd[3] = {0xA4, 0xFC, 0x00};
static const UCHAR FseqErrorInfoExtCmd[3] = {0xB3, 0xFC, 0x00};
static const UCHAR SarApplyTemplateA[4] = {0x25, 0xFE, 0x01, 0x01};
static const UCHAR SarApplyTemplateB[4] = {0x25, 0xFE, 0x01, 0x00};
// Byte 2 is the parameter length: 8 parameters after 3 header bytes make 11. The two reset
// templates share this size, which the sender relies on, and differ in their last byte.
static const UCHAR VendorResetTemplateBoot[11] = {0x01, 0xFC, 0x08, 0x00, 0x01, 0x00,
                                                  0x01, 0x00, 0x00, 0x00, 0x00};
static const UCHAR VendorResetTemplateMode2[11] = {0x01, 0xFC, 0x08, 0x00, 0x01, 0x00,
                                                   0x01, 0x00, 0x00, 0x00, 0x01};

// A controller judge as the transport's reply loop calls it; Done records that the exchange
// ended on an event, so Reply gets it whatever the verdict.
typedef struct _CTL_POLL_JUDGE {
    CTL_REPLY_JUDGE* Judge;
    // Rewritten at each judged event, so it describes the last one. It stays FALSE when the
    // exchange ends without the judge having closed it.
    BOOLEAN Done;
} CTL_POLL_JUDGE;

// Adapts a CTL_REPLY_JUDGE, which has no context argument, to the signature the transport expects.
// The wrapped judge travels in judgeContext, and its action is passed back unchanged.
static HCI_REPLY_ACTION CtlJudgeForPoll(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                                        ULONG64 len, NTSTATUS readStatus, PVOID judgeContext,
                                        NTSTATUS* result)
{
    CTL_POLL_JUDGE* poll = (CTL_POLL_JUDGE*)judgeContext;
    CTL_REPLY_ACTION action;

    *result = STATUS_SUCCESS;
    // The result is preset to success, so a judge that returns without writing it leaves
    // STATUS_SUCCESS.
    action = poll->Judge(Device, ctx, ev, len, readStatus, result);
    poll->Done = (action == CtlReplyDone) ? TRUE : FALSE;
    return action;
}

// Reads events after a send made with the command timer armed, until the judge
// ends the exchange, a read fails or the timer fires. Every read offers the
// whole packet buffer; the event that ended the exchange goes to Reply when given.
_Use_decl_annotations_ NTSTATUS CtlPollForReply(WDFDEVICE Device, tFILTER_EXTENSION* ctx,
                                                WDFIOTARGET target, CTL_REPLY_JUDGE* judge,
                                                HCI_PACKET_BUFFER* Reply)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER packet;
    ULONG64 length = sizeof(packet);
    CTL_POLL_JUDGE poll = {judge, FALSE};
    NTSTATUS status;

    status = HciPollForReply(Device, ctx, target, CtlJudgeForPoll, &poll, 0, &packet, &length);
    // The verdict may still be a failure here, so a caller can inspect the event that carried a
    // bad status. The whole buffer is copied without its received length, and on a time-out Reply
    // keeps its old contents.
    if (poll.Done && Reply != NULL) {
        RtlCopyMemory(Reply, &packet, sizeof(packet));
    }
    return status;
}

// Sends a command once with the low-power time-out, then polls for its reply.
static NTSTATUS CtlSendOnceAndPoll(WDFDEVICE Device, tFILTER_EXTENSION* ctx, WDFIOTARGET target,
                                   HCI_PACKET_BUFFER* command, ULONG length, PCSTR name,
                                   CTL_REPLY_JUDGE* judge)
{
    NTSTATUS status;

    status = HciSendCommandOnce(target, command, length, LOW_POWER_SEND_TIMEOUT_MS, TRUE);
    // Without this return the poll would wait for the reply to a command that failed to go out.
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "%s send failed: %#x", name, status);
        return status;
    }
    return CtlPollForReply(Device, ctx, target, judge, NULL);
}

// Sends a command with the usual retries and the command timer armed, then polls for its reply.
_Use_decl_annotations_ NTSTATUS CtlSendAndPoll(WDFDEVICE Device, tFILTER_EXTENSION* ctx,
                                               WDFIOTARGET target, HCI_PACKET_BUFFER* command,
                                               ULONG length, PCSTR name, CTL_REPLY_JUDGE* judge,
                                               HCI_PACKET_BUFFER* Reply)
{
    PAGED_CODE();
    NTSTATUS status;

    status = HciSendCommandWithRetry(target, command, length, TRUE);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "%s send failed: %#x", name, status);
        return status;
    }
    return CtlPollForReply(Device, ctx, target, judge, Reply);
}

// Of the events longer than two bytes, a Command Complete or Command Status ends the exchange and
// other event codes are dropped. Two failures are kept apart: AVQ_STATUS_RETRY_FROM_BOOTLOADER for
// an answer that is not a plain acceptance, STATUS_UNSUCCESSFUL for a Command Complete that is too
// short or bears another opcode.
static CTL_REPLY_ACTION CtlJudgeDsbr(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                                     ULONG64 len, NTSTATUS readStatus, NTSTATUS* result)
{
    UNREFERENCED_PARAMETER(Device);

    // Guards the reads of ev[0] and ev[2] below. An event this short carries no verdict, so the
    // outcome is that of the read itself.
    if (len <= 2) {
        *result = readStatus;
        return CtlReplyDone;
    }
    if (ev[0] == HCI_EVENT_COMMAND_STATUS) {
        *result = AVQ_STATUS_RETRY_FROM_BOOTLOADER;
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "DSBR_CONFIG_CMD answered by Command Status %#x",
                    ev[2]);
        return CtlReplyDone;
    }
    if (ev[0] != HCI_EVENT_COMMAND_COMPLETE) {
        return CtlReplyDrop;
    }
    // Six bytes are needed to reach the status at ev[5]. In 0E 04 01 0A FC 00, bytes 3 and 4 give
    // 0xFC0A and the zero status gives success; with a last byte of 01 the result is
    // AVQ_STATUS_RETRY_FROM_BOOTLOADER.
    if (len < 6 || CtlReadLe16(ev + 3) != DSBR_CONFIG_OPCODE) {
        *result = STATUS_UNSUCCESSFUL;
    } else if (ev[5] != 0) {
        *result = AVQ_STATUS_RETRY_FROM_BOOTLOADER;
    } else {
        *result = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(*result)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "DSBR_CONFIG_CMD reply bad: %#x", *result);
    }
    return CtlReplyDone;
}

// Sends the drive-strength setting taken from the DSBR record.
_Use_decl_annotations_ NTSTATUS SendVendorCmdFC0A(WDFDEVICE Device)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command = {};
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Bit 0 and bits 4..7 are used and the rest are discarded. A value of 0x31 gives parameters 01
    // and 03, so the command goes out as 0A FC 02 01 03.
    ULONG value = (ULONG)ctx->Dsbr.Value;
    command.Bytes[0] = (UCHAR)(DSBR_CONFIG_OPCODE & 0xFF);
    command.Bytes[1] = (UCHAR)(DSBR_CONFIG_OPCODE >> 8);
    command.Bytes[2] = 2;
    command.Bytes[3] = (UCHAR)(value & 1);
    command.Bytes[4] = (UCHAR)((value >> 4) & 0x0F);

    return CtlSendAndPoll(Device, ctx, target, &command, 5, "DSBR_CONFIG_CMD", CtlJudgeDsbr, NULL);
}

static CTL_REPLY_ACTION CtlJudgeDdcWrite(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                                         ULONG64 len, NTSTATUS readStatus, NTSTATUS* result)
{
    UCHAR code = 0;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(readStatus);
    // The helper also reports which event form matched. The form decides where the status lies:
    // ev[5] in a Command Complete, ev[2] in a Command Status.
    if (!IsCmdResponseForOpcode(ev, len, DDC_WRITE_OPCODE, &code)) {
        return CtlReplyDrop;
    }
    // A Command Status, even with a non-zero status, does not end the exchange; the poll goes on
    // for the Command Complete until the timer fires.
    if (code == HCI_EVENT_COMMAND_STATUS) {
        CtlTraceDev(ctx, TRACE_LEVEL_INFORMATION, "DDC_WRITE_CMD Command Status %#x", ev[2]);
        return CtlReplyDrop;
    }
    // A refused write is traced and still returned as success, so a failure from
    // DdcWriteFixedTemplate points to the target, the send or the wait, not to the controller's
    // status.
    if (ev[5] != 0) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "DDC_WRITE_CMD status %#x", ev[5]);
    }
    *result = STATUS_SUCCESS;
    return CtlReplyDone;
}

// Sends one of the two fixed DDC entries.
_Use_decl_annotations_ NTSTATUS DdcWriteFixedTemplate(WDFDEVICE Device, BOOLEAN First)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CtlBuildCommand(&command, First ? DdcWriteTemplateFirst : DdcWriteTemplateSecond,
                    sizeof(DdcWriteTemplateFirst));
    return CtlSendOnceAndPoll(Device, ctx, target, &command, sizeof(DdcWriteTemplateFirst),
                              "DDC_WRITE_CMD", CtlJudgeDdcWrite);
}

// Reads up to byte 18 and dumps dumpLength bytes without checking either against the event, so the
// caller must have verified the length first. The trace event and the error log are separate
// outlets, each with its own switch.
static VOID CtlReportFseqError(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                               ULONG type, ULONG dumpLength)
{
    if (BtFdEventEnabled(&FseqErrorInfoEvent)) {
        (VOID)
            EtwWriteEventSD4(&FseqErrorInfoEvent, NULL, "1855 - FSEQ Execution Error Info: ", type,
                             HciReadLe32(ev + 7), HciReadLe32(ev + 11), HciReadLe32(ev + 15));
    }
    if (ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(Device, EVTLOG_FSEQ_ERROR, ev, dumpLength, L"BT FW FSEQ ERROR");
    }
}

// Each verdict it gives is success: a refusal is only traced, and a recorded error is reported
// through CtlReportFseqError rather than returned.
static CTL_REPLY_ACTION CtlJudgeFseq(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                                     ULONG64 len, NTSTATUS readStatus, NTSTATUS* result)
{
    // Must make the same choice as ReadFseqErrorInfo, which picks the command from the same flag.
    // If PpagSendEnabled changed between send and reply, the real answer would carry the other
    // opcode and be queued as foreign.
    USHORT opcode = ctx->PpagSendEnabled ? FSEQ_ERROR_INFO_EXT_OPCODE : FSEQ_ERROR_INFO_OPCODE;
    UCHAR plen =
        (opcode == FSEQ_ERROR_INFO_EXT_OPCODE) ? FSEQ_ERROR_INFO_EXT_PLEN : FSEQ_ERROR_INFO_PLEN;
    UCHAR code = 0;
    ULONG type = 0;

    UNREFERENCED_PARAMETER(readStatus);
    if (!IsCmdResponseForOpcode(ev, len, opcode, &code)) {
        return CtlReplyQueue;
    }
    *result = STATUS_SUCCESS;
    if (code == HCI_EVENT_COMMAND_STATUS) {
        // Zero means the command was accepted and its Command Complete is still to come. After a
        // non-zero status none will follow, so waiting longer would only run into the time-out.
        if (ev[2] == 0) {
            return CtlReplyDrop;
        }
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "FSEQ query Command Status %#x", ev[2]);
        return CtlReplyDone;
    }
    if (ev[5] != 0) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "FSEQ query status %#x", ev[5]);
        return CtlReplyDone;
    }

    (VOID) ParseFseqErrorInfo(ev, &type);
    // Only a reply of the opcode's own size carries the four words.
    if (type != 0 && ev[1] == plen && len >= (ULONG64)plen + 2) {
        // For the short form the check requires ev[1] to be 17 and at least 19 bytes, so the reads
        // at 7, 11 and 15, the last ending at byte 18, stay inside the event. The long form is
        // dumped as 79 bytes.
        CtlReportFseqError(Device, ctx, ev, type, (ULONG)plen + 2);
    }
    return CtlReplyDone;
}

// Reads the controller's FSEQ error report and reports a recorded error.
_Use_decl_annotations_ NTSTATUS ReadFseqErrorInfo(WDFDEVICE Device)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CtlBuildCommand(&command, ctx->PpagSendEnabled ? FseqErrorInfoExtCmd : FseqErrorInfoCmd,
                    sizeof(FseqErrorInfoCmd));
    return CtlSendOnceAndPoll(Device, ctx, target, &command, sizeof(FseqErrorInfoCmd),
                              "FSEQ_ERROR_INFO_CMD", CtlJudgeFseq);
}

// Polled replies whose non-zero status is only traced.
static CTL_REPLY_ACTION CtlJudgeTracedReply(tFILTER_EXTENSION* ctx, const UCHAR* ev, ULONG64 len,
                                            USHORT opcode, NTSTATUS* result, UCHAR* code)
{
    if (!IsCmdResponseForOpcode(ev, len, opcode, code)) {
        return CtlReplyQueue;
    }
    // The form is tested before ev[5] is read as a status, because in a Command Status that byte
    // is the high half of the opcode.
    if (*code == HCI_EVENT_COMMAND_STATUS) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "%#x answered by Command Status %#x", opcode, ev[2]);
    } else if (ev[5] != 0) {
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "%#x status %#x", opcode, ev[5]);
    }
    *result = STATUS_SUCCESS;
    // Either form ends the wait as success, so a refusal shows in the trace and not in the
    // returned status.
    return CtlReplyDone;
}

static CTL_REPLY_ACTION CtlJudgeSarApply(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                                         ULONG64 len, NTSTATUS readStatus, NTSTATUS* result)
{
    UCHAR code = 0;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(readStatus);
    return CtlJudgeTracedReply(ctx, ev, len, SAR_APPLY_OPCODE, result, &code);
}

// The event-wait form: the stack's event reads carry the reply to the SAR
// matcher, which stores its status and signals the wait block.
static NTSTATUS CtlSarApplyEventWait(WDFIOTARGET target, tFILTER_EXTENSION* ctx,
                                     HCI_PACKET_BUFFER* command)
{
    POWER_SENSOR_CONTEXT* sensor = &ctx->PowerSensor;
    LARGE_INTEGER timeout;
    BOOLEAN waitFailed = FALSE;
    NTSTATUS status;

    // Opens the gate of MatchSensorSarCommandComplete, which accepts a reply only while SendState
    // is 1 and PendingOpcode equals the reply's opcode. It then stores the status byte, clears
    // PendingOpcode and signals Event.
    sensor->SendState = 1;
    for (int attempt = 0; attempt < SAR_APPLY_TRIES; ++attempt) {
        // Armed before every send, so a retry after Command Disallowed is matched too.
        sensor->Status = 0;
        sensor->PendingOpcode = SAR_APPLY_OPCODE;
        // Cleared before the send: a signal left from an earlier reply would end the wait at once,
        // and clearing after the send could erase the signal of a fast reply.
        KeClearEvent(&sensor->Event);

        // FALSE leaves the command timer unarmed; the time limit for the reply is that of the wait
        // below.
        status = HciSendCommandWithRetry(target, command, sizeof(SarApplyTemplateA), FALSE);
        if (!NT_SUCCESS(status)) {
            // Nothing was sent: no reply may be matched to this sender.
            sensor->PendingOpcode = 0;
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "SAR_APPLY_CMD send failed: %#x", status);
            return status;
        }

        timeout.QuadPart = -(LONGLONG)SAR_APPLY_WAIT_100NS;
        status = KeWaitForSingleObject(&sensor->Event, Executive, KernelMode, FALSE, &timeout);
        // A time-out returns STATUS_TIMEOUT, which NT_SUCCESS would accept, so the comparison is
        // with STATUS_SUCCESS itself.
        if (status != STATUS_SUCCESS) {
            // Needed because Status was preset to 0 before the send and would otherwise read as
            // success when no reply came.
            waitFailed = TRUE;
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "no SAR_APPLY_CMD reply: %#x", status);
            break;
        }
        // Only 0x0C leads to another try; success and other statuses leave the loop. After a third
        // 0x0C the loop runs out with Status still 0x0C, which becomes STATUS_UNSUCCESSFUL below.
        if (sensor->Status != HCI_STATUS_COMMAND_DISALLOWED) {
            break;
        }
        CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "SAR_APPLY_CMD disallowed, try %d", attempt + 1);
    }

    // A reply after this point belongs to no sender.
    sensor->PendingOpcode = 0;
    status = (waitFailed || sensor->Status != 0) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    sensor->SendState = 2;
    HciStopCmdTimer(ctx);
    return status;
}

// Applies the SAR tables just written.
_Use_decl_annotations_ NTSTATUS SendVendorCmdFE25(WDFDEVICE Device, BOOLEAN TemplateA,
                                                  BOOLEAN EventWait)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CtlBuildCommand(&command, TemplateA ? SarApplyTemplateA : SarApplyTemplateB,
                    sizeof(SarApplyTemplateA));
    // While the stack reads the event pipe, a poll here would compete with it for the reply, so
    // the caller has to pick the form that fits. The forms also judge differently: the event wait
    // turns a non-zero status into STATUS_UNSUCCESSFUL, while the polled form traces it and
    // succeeds.
    if (EventWait) {
        return CtlSarApplyEventWait(target, ctx, &command);
    }

    return CtlSendOnceAndPoll(Device, ctx, target, &command, sizeof(SarApplyTemplateA),
                              "SAR_APPLY_CMD", CtlJudgeSarApply);
}

// Bits 0, 2, 3 and 5 come from the flags; bit 1 from the flags too, unless the
// mode is the registry form, where the controller decides.
_Use_decl_annotations_ ULONG BuildPpagFlagWord(ULONG Flags, ULONG PpagMode,
                                               BOOLEAN SecondHwId410Or502)
{
    // Bits outside the mask are dropped, so Flags of 0x3F become 0x2D here. With mode 0xFFFFFE00,
    // bit 1 is added to give 0x2F unless SecondHwId410Or502 is set, whatever bit 1 of Flags says.
    // With mode 0 the bit is copied from Flags, again giving 0x2F.
    ULONG word = Flags & (0x01 | 0x04 | 0x08 | 0x20);

    if ((PpagMode >> 8) == PPAG_REGISTRY_FORM) {
        if (!SecondHwId410Or502) {
            word |= 0x02;
        }
    } else {
        word |= Flags & 0x02;
    }
    return word;
}

static CTL_REPLY_ACTION CtlJudgePpag(WDFDEVICE Device, tFILTER_EXTENSION* ctx, const UCHAR* ev,
                                     ULONG64 len, NTSTATUS readStatus, NTSTATUS* result)
{
    UCHAR code = 0;
    CTL_REPLY_ACTION action;

    UNREFERENCED_PARAMETER(readStatus);
    action = CtlJudgeTracedReply(ctx, ev, len, PPAG_OPCODE, result, &code);
    // Repeats the two tests by which BuildPpagFlagWord adds bit 1 in the registry form, so the
    // stored mode follows the word that was sent. An exchange ended by a Command Status leaves the
    // mode alone.
    if (action == CtlReplyDone && code == HCI_EVENT_COMMAND_COMPLETE &&
        (ctx->PpagMode >> 8) == PPAG_REGISTRY_FORM && !IsSecondHwId410Or502(Device)) {
        // Bit 1 lies in the low byte, so PpagMode >> 8 still equals the registry form on the next
        // call.
        ctx->PpagMode |= 0x02;
    }
    return action;
}

// Sends the PPAG flag word.
_Use_decl_annotations_ NTSTATUS SendVendorCmdFE0B(WDFDEVICE Device, ULONG Flags)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command = {};
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG word = BuildPpagFlagWord(Flags, ctx->PpagMode, IsSecondHwId410Or502(Device));
    command.Bytes[0] = (UCHAR)(PPAG_OPCODE & 0xFF);
    command.Bytes[1] = (UCHAR)(PPAG_OPCODE >> 8);
    command.Bytes[2] = 4;
    // Little-endian: a word of 0x2F gives 0B FE 04 2F 00 00 00, the 7 bytes sent below.
    CtlWriteLe32(&command.Bytes[3], word);

    return CtlSendOnceAndPoll(Device, ctx, target, &command, 7, "PPAG_CMD", CtlJudgePpag);
}

// A Command Status for the reset is dropped: in 0F 04 00 01 01 FC, bytes 3..4 read as 0x0101,
// since its opcode starts one byte later. The wait then goes on for a matching event.
static CTL_REPLY_ACTION CtlJudgeVendorReset(WDFDEVICE Device, tFILTER_EXTENSION* ctx,
                                            const UCHAR* ev, ULONG64 len, NTSTATUS readStatus,
                                            NTSTATUS* result)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(readStatus);

    // Any event whose bytes 3..4 carry the opcode, as the reset's reply is matched.
    if (len < 6 || CtlReadLe16(ev + 3) != VENDOR_RESET_OPCODE) {
        return CtlReplyDrop;
    }
    *result = (ev[5] == 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*result)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "VENDOR_RESET_CMD status %#x", ev[5]);
    }
    return CtlReplyDone;
}

// Resets a controller in its bootloader; the template follows the bootloader's
// image type.
_Use_decl_annotations_ NTSTATUS SendVendorTemplateCmd11(WDFDEVICE Device)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command;
    const UCHAR* bytes;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Image types other than 1 and 2 have no template, so nothing is sent and the caller gets
    // STATUS_UNSUCCESSFUL.
    switch (CtlBootCopy(ctx)[TLV_BOOT_POS_IMAGE_TYPE]) {
    case 1:
        bytes = VendorResetTemplateBoot;
        break;
    case 2:
        bytes = VendorResetTemplateMode2;
        break;
    default:
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "no reset template for image type %u: %#x",
                    CtlBootCopy(ctx)[TLV_BOOT_POS_IMAGE_TYPE], STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    CtlBuildCommand(&command, bytes, sizeof(VendorResetTemplateBoot));
    return CtlSendAndPoll(Device, ctx, target, &command, sizeof(VendorResetTemplateBoot),
                          "VENDOR_RESET_CMD", CtlJudgeVendorReset, NULL);
}

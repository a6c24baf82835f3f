// Host-state commands of the ETW control channel: the preset and control-disabled notices, the
// local time, and the S5 entry and exit notices that D0 exit and D0 entry send. PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "Filter.h"
#include "HciTransport.h"
#include "VendorCmdHelpers.h"

// Builds the vendor commands that tell the controller about the host's state and local time, and
// sends them on the control pipe. Each sender first gets the I/O target and extension from the
// device, then fills a zeroed packet with the opcode low byte first and the parameter length in
// byte 2. The host notify and the local time are sent with retries and do not wait for a reply.
// The S5 notice is sent once with a short timeout, and then polls for its reply through
// S5JudgeReply.
#define HOST_NOTIFY_OPCODE 0xFCDA
#define LOCAL_TIME_OPCODE 0xFCD4
// The whole packet: two opcode bytes, the length byte and eleven bytes of time.
#define LOCAL_TIME_CMD_LENGTH 14
#define S5_NOTICE_LENGTH 6
#define S5_NOTICE_SEND_TIMEOUT_MS 200

// The two fixed notices: opcode 0xFCDA, parameter length 3, the host-state sub-command (9) with
// a value, S5 entered (1) or left (0).
static const UCHAR S5EntryNotice[S5_NOTICE_LENGTH] = {0xDA, 0xFC, 0x03, 0x09, 0x01, 0x01};
static const UCHAR S5ExitNotice[S5_NOTICE_LENGTH] = {0xDA, 0xFC, 0x03, 0x09, 0x01, 0x00};

// Sends opcode 0xFCDA in one of two forms. Sub-command 9 with value 1 gives DA FC 03 09 01 01, the
// same bytes as S5EntryNotice; without a value it gives DA FC 02 09 00.
NTSTATUS SendHostNotifyCommand(WDFDEVICE Device, UCHAR SubCommand, UCHAR Value, ULONG WithValue)
{
    HCI_PACKET_BUFFER command;
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    ULONG64 length;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&command, sizeof(command));
    command.Bytes[0] = (UCHAR)(HOST_NOTIFY_OPCODE & 0xFF);
    command.Bytes[1] = (UCHAR)(HOST_NOTIFY_OPCODE >> 8);
    command.Bytes[3] = SubCommand;
    // Only exactly 1 selects the form with a value. Any other number, such as 2, takes the short
    // form and Value is then used in the trace alone.
    if (WithValue == 1) {
        command.Bytes[2] = 3;
        command.Bytes[4] = 1;
        command.Bytes[5] = Value;
        length = 6;
    } else {
        command.Bytes[2] = 2;
        command.Bytes[4] = 0;
        length = 5;
    }
    // The reply travels up the event path like any other.
    status = HciSendCommandWithRetry(target, &command, length, FALSE);
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ETW,
             "host notify %u (%u): 0x%08X", SubCommand, Value, (unsigned)status);
    return status;
}

NTSTATUS SendLocalTimeCommand(WDFDEVICE Device)
{
    HCI_PACKET_BUFFER command;
    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;
    TIME_FIELDS fields;
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The system time is UTC, so it is converted to local time before it is split into fields.
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, &fields);

    RtlZeroMemory(&command, sizeof(command));
    command.Bytes[0] = (UCHAR)(LOCAL_TIME_OPCODE & 0xFF);
    command.Bytes[1] = (UCHAR)(LOCAL_TIME_OPCODE >> 8);
    // Byte 2 counts the parameters only: 14 less the three header bytes is 11.
    command.Bytes[2] = LOCAL_TIME_CMD_LENGTH - 3;
    // Year and milliseconds take two bytes each, low byte first. The year 2025 is 0x07E9 and goes
    // out as E9 07; 999 milliseconds is 0x03E7 and goes out as E7 03.
    command.Bytes[3] = (UCHAR)((USHORT)fields.Year & 0xFF);
    command.Bytes[4] = (UCHAR)((USHORT)fields.Year >> 8);
    command.Bytes[5] = (UCHAR)fields.Month;
    command.Bytes[6] = (UCHAR)fields.Day;
    command.Bytes[7] = (UCHAR)fields.Hour;
    command.Bytes[8] = (UCHAR)fields.Minute;
    command.Bytes[9] = (UCHAR)fields.Second;
    command.Bytes[10] = (UCHAR)((USHORT)fields.Milliseconds & 0xFF);
    command.Bytes[11] = (UCHAR)((USHORT)fields.Milliseconds >> 8);
    // The packet is already filled, but nothing has been sent yet, so a time outside these limits
    // is refused without reaching the controller.
    if (fields.Month < 1 || fields.Month > 12 || fields.Day < 1 || fields.Day > 31 ||
        fields.Hour > 23 || fields.Minute > 59 || fields.Second > 59 || fields.Milliseconds > 999) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_ETW, "local time out of range");
        return STATUS_INVALID_PARAMETER;
    }
    status = HciSendCommandWithRetry(target, &command, LOCAL_TIME_CMD_LENGTH, FALSE);
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ETW,
             "local time: 0x%08X", (unsigned)status);
    return status;
}

// Any reply naming 0xFCDA ends the wait: a Command Complete is success whatever its status,
// a Command Status is not. Other events are discarded.
static HCI_REPLY_ACTION S5JudgeReply(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                     const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                     PVOID JudgeContext, NTSTATUS* Result)
{
    UCHAR code = 0;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    // The opcode to look for is fixed, which is why the caller passes NULL as JudgeContext. The
    // helper also reports the event code, which decides the result below.
    if (!IsCmdResponseForOpcode(Event, Length, HOST_NOTIFY_OPCODE, &code)) {
        return HciReplyDrop;
    }
    *Result = (code == HCI_EVENT_COMMAND_COMPLETE) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    return HciReplyDone;
}

// Any nonzero Entry sends the entry notice and 0 the exit notice. The call blocks until a reply is
// judged, a read fails or the command timer runs out.
NTSTATUS SendS5Notification(WDFDEVICE Device, ULONG Entry)
{
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    // Goes in as the room in the event buffer; HciPollForReply replaces it with the reply's
    // length.
    ULONG64 length = sizeof(event);
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&command, sizeof(command));
    RtlCopyMemory(command.Bytes, Entry ? S5EntryNotice : S5ExitNotice, S5_NOTICE_LENGTH);
    // A single try of at most 200 ms, so a controller that does not answer cannot hold up the
    // power transition with retries. The timer is armed on success and limits the wait for the
    // reply.
    status =
        HciSendCommandOnce(target, &command, S5_NOTICE_LENGTH, S5_NOTICE_SEND_TIMEOUT_MS, TRUE);
    if (!NT_SUCCESS(status)) {
        // This path returns without entering HciPollForReply, which otherwise stops the timer.
        HciStopCmdTimer(ctx);
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_ETW, "S5 notice not sent: 0x%08X", (unsigned)status);
        return status;
    }
    status = HciPollForReply(Device, ctx, target, S5JudgeReply, NULL, 0, &event, &length);
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_ETW,
             "S5 %s notice: 0x%08X", Entry ? "entry" : "exit", (unsigned)status);
    return status;
}

// The CFA advertising, scanning and monitor commands, polled and with the CFA wait block.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvcCfa.h"
#include "AvqTrace.h"
#include "CommandCompleteMatch.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "HciTransport.h"
#include "UrbRouter.h"
#include "VendorCmdHelpers.h"

#define CFA_OP_SET_RANDOM_ADDRESS 0x2035
#define CFA_OP_SET_ADV_PARAMS 0x2036
#define CFA_OP_SET_ADV_DATA 0x2037
#define CFA_OP_SET_SCAN_RESP 0x2038
#define CFA_OP_SET_ADV_ENABLE 0x2039
#define CFA_OP_REMOVE_ADV_SET 0x203C
#define CFA_OP_SET_SCAN_PARAMS 0x2041
#define CFA_OP_SET_SCAN_ENABLE 0x2042
#define CFA_OP_ADV_CMD 0xFCB4

// Counts the sends in total, the first one included, not the repeats after it.
#define CFA_WAIT_ATTEMPTS 3
// Negative means relative to now, in units of 100 ns: 10,000,000 units make one second.
#define CFA_WAIT_100NS (-10LL * 1000 * 1000)
#define CFA_LOW_POWER_SEND_MS 200
#define CFA_STATUS_DISALLOWED 0x0C
// At 50 entries the parameters take 3 + 250 = 253 bytes. At 51 they would take 258, which a byte
// stores as 2.
#define CFA_SCAN_ENTRIES_MAX 50   // 3 + 5n must fit the parameter length byte
// 249 condition bytes and the 6 ahead of them make exactly 255, the largest length the byte can
// hold.
#define CFA_MONITOR_BYTES_MAX 249 // N + 6 likewise
#define MSFT_LE_CANCEL_MONITOR_ADVERTISEMENT 0x04
#define MSFT_LE_SET_ADVERTISEMENT_FILTER_ENABLE 0x05

// The leading digit holds the severity: 4 is informational and 8 is a warning. CfaLogStop picks
// between the two by the status of the stop.
#define EVTLOG_CFA_STOP_OK ((NTSTATUS)0x4006076FL)
#define EVTLOG_CFA_STOP_FAILED ((NTSTATUS)0x80060756L)

// The two fixed monitor packets: the advertisement filter on and off.
static const UCHAR CfaFixedPacketOn[5] = {0x1E, 0xFC, 0x02, MSFT_LE_SET_ADVERTISEMENT_FILTER_ENABLE,
                                          0x01};
// Both packets are complete commands: opcode 0xFC1E low byte first, a parameter length of 2, the
// subcommand and the filter switch. They are therefore copied whole, without CfaPutHeader.
static const UCHAR CfaFixedPacketOff[5] = {0x1E, 0xFC, 0x02,
                                           MSFT_LE_SET_ADVERTISEMENT_FILTER_ENABLE, 0x00};

// Writes the three-byte HCI command header with the opcode low byte first: 0x2036 becomes 36 20.
// Parameters start at Command[3], so a command's total length is its parameter length plus 3.
static VOID CfaPutHeader(PUCHAR Command, USHORT Opcode, UCHAR ParameterLength)
{
    Command[0] = (UCHAR)Opcode;
    Command[1] = (UCHAR)(Opcode >> 8);
    Command[2] = ParameterLength;
}

// Builds an advertising data or scan response command; the two differ only in opcode. Block holds
// two leading bytes, a length byte and then the data. Returns the total length, or 0 when the data
// is too long. With 10 data bytes the parameter length is 14 and the total 17.
ULONG CfaBuildAdvDataCmd(PUCHAR Command, USHORT Opcode, USHORT Fid, const UCHAR* Block)
{
    UCHAR length = Block[2];

    // Checked before anything is written, so a refused block leaves Command untouched, and neither
    // the copy nor the length byte sees an oversized value.
    if (length > CFA_ADV_DATA_MAX) {
        return 0;
    }
    CfaPutHeader(Command, Opcode, (UCHAR)(length + 4));
    Command[3] = (UCHAR)Fid;
    Command[4] = Block[0];
    Command[5] = Block[1];
    Command[6] = length;
    RtlCopyMemory(Command + 7, Block + 3, length);
    return (ULONG)length + 7;
}

// Packs the tail of a large Body into a fixed 47-byte command. The highest byte read is b[317], so
// Body must hold at least 318 bytes.
ULONG CfaBuildAdvCmd(PUCHAR Command, USHORT Fid, const UCHAR* Body, USHORT Delay)
{
    const UCHAR* b = Body;

    CfaPutHeader(Command, CFA_OP_ADV_CMD, 44);
    Command[3] = (UCHAR)Fid;
    Command[4] = b[278];
    Command[5] = b[279];
    // These two bytes change places: b[281] goes first and b[280] second, unlike the pair before
    // them.
    Command[6] = b[281];
    Command[7] = b[280];
    RtlCopyMemory(Command + 8, b + 282, 16);
    RtlCopyMemory(Command + 24, b + 298, 16);
    RtlCopyMemory(Command + 40, b + 314, 4);
    Command[44] = (UCHAR)Delay;
    Command[45] = (UCHAR)(Delay >> 8);
    // The last parameter depends on the Fid alone: 0 for CFA_FID_SMART and 1 for any other.
    Command[46] = (Fid == CFA_FID_SMART) ? 0 : 1;
    return 47;
}

// The shared entry check of the senders. Both outputs are written even on failure, and a NULL
// Device gives two NULLs and STATUS_INVALID_PARAMETER, so callers need no test of their own.
static NTSTATUS CfaCommonStart(WDFDEVICE Device, tFILTER_EXTENSION** Context, WDFIOTARGET* Target)
{
    *Context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    *Target = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    return (*Context == NULL || *Target == NULL) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

//
// Event-wait form: up to three sends, each armed with its opcode and followed by a 1-second
// wait for the matcher; only Command Disallowed is sent again.
//
static NTSTATUS CfaSendAndWait(tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                               PHCI_PACKET_BUFFER Command, ULONG Length)
{
    // Taken back from the built packet, so the opcode waited for is the one actually sent: bytes
    // 36 20 give 0x2036.
    USHORT opcode = (USHORT)(Command->Bytes[0] | (Command->Bytes[1] << 8));
    // The device context has a single wait block, so two exchanges must not overlap: the second
    // would overwrite the expected opcode and clear the event of the first.
    PHCI_CMD_WAIT_CFA wait = &Context->CfaWait;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    for (ULONG attempt = 0; attempt < CFA_WAIT_ATTEMPTS; attempt++) {
        LARGE_INTEGER timeout;

        // The opcode is set and the event cleared before the send, because the reply can arrive
        // before the wait begins. Clearing afterwards could erase that reply's signal and turn a
        // good exchange into a timeout.
        wait->ExpectedOpcode = opcode;
        KeClearEvent(&wait->Event);
        status = HciSendCommandWithRetry(Target, Command, Length, FALSE);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "CFA %#06x send failed %#x",
                     (unsigned)opcode, (unsigned)status);
            // Nothing is awaited once the send has failed, so the expected opcode is withdrawn
            // before returning; the timeout path does the same.
            wait->ExpectedOpcode = 0;
            return status;
        }
        timeout.QuadPart = CFA_WAIT_100NS;
        // The wait is in kernel mode and not alertable, so it ends either by the event or by the
        // timeout. A timeout is final and the command is not sent again.
        if (KeWaitForSingleObject(&wait->Event, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "CFA %#06x: no reply",
                     (unsigned)opcode);
            wait->ExpectedOpcode = 0;
            return STATUS_UNSUCCESSFUL;
        }
        if (wait->Status == CFA_STATUS_DISALLOWED) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE, "CFA %#06x disallowed (%u)",
                     (unsigned)opcode, (unsigned)attempt + 1);
            // Sets the result for the case where this was the last attempt: after three Command
            // Disallowed replies the loop ends and this status is returned. Otherwise the next
            // pass arms the wait block afresh.
            status = STATUS_UNSUCCESSFUL;
            continue;
        }
        if (wait->Status != 0) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "CFA %#06x status %#x",
                     (unsigned)opcode, (unsigned)wait->Status);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    return status;
}

// A standalone operation: the advertising lock, State 1, the exchange, State 3 and the release
// of the stack's held commands.
static NTSTATUS CfaStandalone(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                              PHCI_PACKET_BUFFER Command, ULONG Length)
{
    NTSTATUS status;
    NTSTATUS release;

    AdvLockAcquire(Context);
    Context->CfaWait.State = CFA_ADV_CONFIG_IN_PROGRESS;
    // A NULL Command stands for a failed allocation. It still goes through both states and the
    // release, so the caller gets the error and commands held for this operation are not left
    // waiting.
    status = (Command != NULL) ? CfaSendAndWait(Context, Target, Command, Length)
                               : STATUS_INSUFFICIENT_RESOURCES;
    // Set whether or not the exchange succeeded, and before the release, so the held requests are
    // let go with the operation already marked as completed.
    Context->CfaWait.State = CFA_ADV_CONFIG_COMPLETED;
    release = ReleaseHeldRequests(Device);
    AdvLockRelease(Context);
    // A failed release is only traced. The caller's status speaks for the command itself, which
    // may well have succeeded.
    if (!NT_SUCCESS(release)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x",
                 (unsigned)release);
    }
    return status;
}

// Polled form, for the way out of D0: one short send while the target is D3, no retry on 0x0C.
static NTSTATUS CfaSendPolled(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                              PHCI_PACKET_BUFFER Command, ULONG Length)
{
    USHORT opcode = (USHORT)(Command->Bytes[0] | (Command->Bytes[1] << 8));
    HCI_PACKET_BUFFER event;
    // Passed by address together with the event buffer, so it must start as the buffer's full
    // capacity.
    ULONG64 eventLength = sizeof(event);
    NTSTATUS status;

    // In these two states a single send with a 200 ms limit replaces the retrying one, so the
    // power transition is not held up by repeated sends.
    if (Context->DevicePowerState == 4 || Context->DevicePowerState == 5) {
        status = HciSendCommandOnce(Target, Command, Length, CFA_LOW_POWER_SEND_MS, TRUE);
    } else {
        status = HciSendCommandWithRetry(Target, Command, Length, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "CFA %#06x send failed %#x",
                 (unsigned)opcode, (unsigned)status);
        return status;
    }
    // The reply is judged against the opcode passed here by address. The CFA wait block is not
    // used in this form, so nothing needs arming before the send.
    return HciPollForReply(Device, Context, Target, HciJudgeCommandComplete, &opcode, 0, &event,
                           &eventLength);
}

// Either form of one send, for the senders that have both.
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    CfaSendEither(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                  PHCI_PACKET_BUFFER Command, ULONG Length, BOOLEAN Polled)
{
    // Neither branch takes the advertising lock or changes CfaWait.State. That is done by
    // CfaStandalone, so callers of this path have to provide any ordering against other CFA
    // operations.
    return Polled ? CfaSendPolled(Device, Context, Target, Command, Length)
                  : CfaSendAndWait(Context, Target, Command, Length);
}

// The parameters are the Fid and 24 bytes copied as they stand, 25 in all, and the header brings
// the command to 28. AdvParams must therefore supply 24 readable bytes.
static ULONG CfaBuildParams(PHCI_PACKET_BUFFER Command, USHORT Fid, const UCHAR* AdvParams)
{
    CfaPutHeader(Command->Bytes, CFA_OP_SET_ADV_PARAMS, 25);
    Command->Bytes[3] = (UCHAR)Fid;
    RtlCopyMemory(Command->Bytes + 4, AdvParams, 24);
    return 28;
}

// Switches one advertising set on or off; the 1 is the number of sets in the command. Bytes 6 to
// 8, the duration and the event limit, are not written here, so the caller must pass a zeroed
// buffer for them to mean no limit.
static ULONG CfaBuildEnable(PHCI_PACKET_BUFFER Command, USHORT Fid, UCHAR Enable)
{
    CfaPutHeader(Command->Bytes, CFA_OP_SET_ADV_ENABLE, 6);
    Command->Bytes[3] = Enable;
    Command->Bytes[4] = 1;
    Command->Bytes[5] = (UCHAR)Fid;
    return 9;
}

// The builders of the steps sent in both forms; each returns the command's length.
typedef ULONG CFA_BUILD_STEP(WDFDEVICE Device, PHCI_PACKET_BUFFER Command, USHORT Fid,
                             const UCHAR* Body);

static ULONG CfaBuildParamsStep(WDFDEVICE Device, PHCI_PACKET_BUFFER Command, USHORT Fid,
                                const UCHAR* Body)
{
    UNREFERENCED_PARAMETER(Device);
    return CfaBuildParams(Command, Fid, Body);
}

// Always builds the enabling form and ignores Body, which lets the callers pass NULL. Disabling
// goes through CfaDisableAdv.
static ULONG CfaBuildEnableStep(WDFDEVICE Device, PHCI_PACKET_BUFFER Command, USHORT Fid,
                                const UCHAR* Body)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Body);
    return CfaBuildEnable(Command, Fid, 1);
}

// Only CFA_FID_SMART has its delay looked up, which is why the builders receive Device at all.
// Other Fids are sent with a delay of 0.
static ULONG CfaBuildAdvCmdStep(WDFDEVICE Device, PHCI_PACKET_BUFFER Command, USHORT Fid,
                                const UCHAR* Body)
{
    USHORT delay = (Fid == CFA_FID_SMART) ? CfaGetFidDelay(Device, Fid) : 0;

    return CfaBuildAdvCmd(Command->Bytes, Fid, Body, delay);
}

// Common path of the steps that exist in both forms: checks the device, lets Build fill a zeroed
// command, then sends it polled or with the wait block. Body is passed to Build unchecked, so
// whether NULL is allowed depends on the builder.
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    CfaSendStep(WDFDEVICE Device, USHORT Fid, const UCHAR* Body, CFA_BUILD_STEP* Build,
                BOOLEAN Polled)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    // Build runs while the arguments are evaluated, so the command is filled and its length known
    // before CfaSendEither starts.
    return CfaSendEither(Device, ctx, target, &command, Build(Device, &command, Fid, Body), Polled);
}

NTSTATUS CfaSetAdvParams(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvParams)
{
    // The dump comes before the device check, so a NULL Device has to be turned into a NULL
    // context here. The polled variant sends the same command without the dump.
    TraceHexDump((Device != NULL) ? GetFilterExtension(Device) : NULL, "AdvParams", AdvParams, 24,
                 FALSE);
    return CfaSendStep(Device, Fid, AdvParams, CfaBuildParamsStep, FALSE);
}

NTSTATUS CfaSetAdvParamsPolled(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvParams)
{
    return CfaSendStep(Device, Fid, AdvParams, CfaBuildParamsStep, TRUE);
}

// Sends a data block in either form. An oversized block is refused before anything reaches the
// controller, and the refusal comes back as STATUS_UNSUCCESSFUL, the same value a rejected command
// gives.
static NTSTATUS CfaSendDataBlock(WDFDEVICE Device, USHORT Opcode, USHORT Fid, const UCHAR* Block,
                                 BOOLEAN Polled)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};
    ULONG length;

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    length = CfaBuildAdvDataCmd(command.Bytes, Opcode, Fid, Block);
    if (length == 0) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "CFA %#06x: data length %u refused",
                 (unsigned)Opcode, (unsigned)Block[2]);
        return STATUS_UNSUCCESSFUL;
    }
    // Only scan responses are dumped here, since CfaSetAdvData dumps its own block. The dump
    // covers 254 bytes whatever the length byte says, so the block must be that large even when it
    // holds little data.
    if (Opcode == CFA_OP_SET_SCAN_RESP) {
        TraceHexDump(ctx, "ScanRespData", Block, 254, FALSE);
    }
    return CfaSendEither(Device, ctx, target, &command, length, Polled);
}

NTSTATUS CfaSetAdvData(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvData)
{
    TraceHexDump((Device != NULL) ? GetFilterExtension(Device) : NULL, "AdvData", AdvData, 254,
                 FALSE);
    return CfaSendDataBlock(Device, CFA_OP_SET_ADV_DATA, Fid, AdvData, FALSE);
}

NTSTATUS CfaSetAdvDataPolled(WDFDEVICE Device, USHORT Fid, const UCHAR* AdvData)
{
    return CfaSendDataBlock(Device, CFA_OP_SET_ADV_DATA, Fid, AdvData, TRUE);
}

NTSTATUS CfaSetScanRespData(WDFDEVICE Device, USHORT Fid, const UCHAR* ScanRespData)
{
    return CfaSendDataBlock(Device, CFA_OP_SET_SCAN_RESP, Fid, ScanRespData, FALSE);
}

NTSTATUS CfaSetAdvRandomAddress(WDFDEVICE Device, USHORT Fid, const UCHAR* Bda)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};

    TraceHexDump((Device != NULL) ? GetFilterExtension(Device) : NULL, "BDA", Bda, 6, FALSE);
    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    // Seven parameter bytes: the Fid and the six address bytes, copied in the order given. With
    // the header the command is 10 bytes long.
    CfaPutHeader(command.Bytes, CFA_OP_SET_RANDOM_ADDRESS, 7);
    command.Bytes[3] = (UCHAR)Fid;
    RtlCopyMemory(command.Bytes + 4, Bda, 6);
    return CfaSendAndWait(ctx, target, &command, 10);
}

// Sends the enabling command without the advertising lock or the release of held commands, unlike
// CfaDisableAdv, which is a standalone operation.
NTSTATUS CfaEnableAdv(WDFDEVICE Device, USHORT Fid)
{
    return CfaSendStep(Device, Fid, NULL, CfaBuildEnableStep, FALSE);
}

NTSTATUS CfaEnableAdvPolled(WDFDEVICE Device, USHORT Fid)
{
    return CfaSendStep(Device, Fid, NULL, CfaBuildEnableStep, TRUE);
}

NTSTATUS CfaSendAdvCmd(WDFDEVICE Device, USHORT Fid, const UCHAR* Body)
{
    return CfaSendStep(Device, Fid, Body, CfaBuildAdvCmdStep, FALSE);
}

NTSTATUS CfaSendAdvCmdPolled(WDFDEVICE Device, USHORT Fid, const UCHAR* Body)
{
    return CfaSendStep(Device, Fid, Body, CfaBuildAdvCmdStep, TRUE);
}

// Writes one error log entry for a finished stop, and only when event logging is enabled. The
// status selects both the event code and the text, so the two cannot disagree.
static VOID CfaLogStop(WDFDEVICE Device, tFILTER_EXTENSION* Context, NTSTATUS Status,
                       PCWSTR Success, PCWSTR Failure)
{
    if (Context->EventLogEnabled) {
        WriteErrorLogEntry(Device, NT_SUCCESS(Status) ? EVTLOG_CFA_STOP_OK : EVTLOG_CFA_STOP_FAILED,
                           NULL, 0, NT_SUCCESS(Status) ? Success : Failure);
    }
}

// Stops advertising for one Fid as a standalone operation: it takes the lock itself, waits for the
// reply and releases the held commands. The outcome is logged after the lock is released, and the
// command's status is returned.
NTSTATUS CfaDisableAdv(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};
    NTSTATUS status;

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The last argument 0 makes the builder write the disabling form. The command is complete
    // before CfaStandalone takes the lock.
    status = CfaStandalone(Device, ctx, target, &command, CfaBuildEnable(&command, Fid, 0));
    CfaLogStop(Device, ctx, status, L"CFA adv stopped for S0 successfully",
               L"CFA stop adv for S0 failed");
    return status;
}

// Removes the advertising set by the same route as CfaDisableAdv. The command's only parameter is
// the Fid, so it is 4 bytes long.
NTSTATUS CfaRemoveAdvSet(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};
    NTSTATUS status;

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    CfaPutHeader(command.Bytes, CFA_OP_REMOVE_ADV_SET, 1);
    command.Bytes[3] = (UCHAR)Fid;
    status = CfaStandalone(Device, ctx, target, &command, 4);
    CfaLogStop(Device, ctx, status, L"CFA adv removed for S0 successfully",
               L"CFA remove adv for S0 failed");
    return status;
}

// ExAllocatePool2 returns zeroed memory, or NULL on failure. The buffer belongs to the caller, who
// must free it with the same tag.
static PHCI_PACKET_BUFFER CfaAllocCommand(VOID)
{
    return (PHCI_PACKET_BUFFER)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(HCI_PACKET_BUFFER),
                                               CFA_NODE_POOL_TAG);
}

// The start of a request that carries its own count: the count is bounded so that the
// parameter length byte cannot wrap.
static NTSTATUS CfaStartCounted(WDFDEVICE Device, const UCHAR* Request, ULONG CountAt,
                                ULONG CountMax, PCSTR What, PCSTR Unit, tFILTER_EXTENSION** Context,
                                WDFIOTARGET* Target, PULONG Count)
{
    // The device is checked first and Request before its count byte is read. On this failure
    // *Count stays unwritten, so callers must test the status before using it.
    if (!NT_SUCCESS(CfaCommonStart(Device, Context, Target)) || Request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = Request[CountAt];
    // Too large a count refuses the whole request rather than shortening it, so the controller is
    // not sent a partial list.
    if (*Count > CountMax) {
        TraceDev(*Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s: %u %s refused", What,
                 (unsigned)*Count, Unit);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// A standalone command too long for the stack: a head and a tail in a pool buffer.
_IRQL_requires_(PASSIVE_LEVEL) static NTSTATUS
    CfaStandalonePooled(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                        USHORT Opcode, const UCHAR* Head, ULONG HeadLength, const UCHAR* Tail,
                        ULONG TailLength)
{
    // The command length is HeadLength + TailLength + 3. The callers must have bounded the first
    // two to 255 together, because the sum is narrowed to a byte below.
    PHCI_PACKET_BUFFER command = CfaAllocCommand();
    NTSTATUS status;

    if (command != NULL) {
        CfaPutHeader(command->Bytes, Opcode, (UCHAR)(HeadLength + TailLength));
        RtlCopyMemory(command->Bytes + 3, Head, HeadLength);
        RtlCopyMemory(command->Bytes + 3 + HeadLength, Tail, TailLength);
    }
    // Called even when the allocation failed. CfaStandalone turns the NULL into
    // STATUS_INSUFFICIENT_RESOURCES and still releases the held commands.
    status = CfaStandalone(Device, Context, Target, command, 3 + HeadLength + TailLength);
    if (command != NULL) {
        ExFreePoolWithTag(command, CFA_NODE_POOL_TAG);
    }
    return status;
}

// Request holds 3 fixed bytes, an entry count and then 5 bytes for each entry. The count only sets
// the size and is not sent. Two entries give 3 + 10 = 13 parameter bytes and a 16-byte command.
NTSTATUS CfaSetExtScanParams(WDFDEVICE Device, const UCHAR* Request)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    ULONG entries;
    NTSTATUS status;

    status = CfaStartCounted(Device, Request, 3, CFA_SCAN_ENTRIES_MAX, "scan parameters", "entries",
                             &ctx, &target, &entries);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CfaStandalonePooled(Device, ctx, target, CFA_OP_SET_SCAN_PARAMS, Request, 3, Request + 4,
                               5 * entries);
}

// The six parameter bytes are passed on exactly as given. Their number is fixed, so this request
// needs no count check and its command fits on the stack.
NTSTATUS CfaSetExtScanEnable(WDFDEVICE Device, const UCHAR* Request)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target)) || Request == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CfaPutHeader(command.Bytes, CFA_OP_SET_SCAN_ENABLE, 6);
    RtlCopyMemory(command.Bytes + 3, Request, 6);
    return CfaStandalone(Device, ctx, target, &command, 9);
}

// Request has 5 fixed bytes, a count of condition bytes at offset 5 and the conditions from offset
// 6. The subcommand takes the first place in the head and the count is left out. With 20 condition
// bytes the parameter length is 26 and the command 29 bytes.
NTSTATUS CfaMsftMonitorAdv(WDFDEVICE Device, const UCHAR* Request)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    UCHAR head[6];
    ULONG conditions;
    NTSTATUS status;

    status = CfaStartCounted(Device, Request, 5, CFA_MONITOR_BYTES_MAX, "monitor",
                             "condition bytes", &ctx, &target, &conditions);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    head[0] = MSFT_LE_MONITOR_ADVERTISEMENT;
    RtlCopyMemory(head + 1, Request, 5);
    return CfaStandalonePooled(Device, ctx, target, HCI_OPCODE_MSFT_EXTENSION, head, sizeof(head),
                               Request + 6, conditions);
}

// Cancels one monitor by its handle. The handle is sent unchecked, so an unknown one is left for
// the controller to reject, and its error status comes back as STATUS_UNSUCCESSFUL.
NTSTATUS CfaMsftCancelMonitorAdv(WDFDEVICE Device, UCHAR MonitorHandle)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    CfaPutHeader(command.Bytes, HCI_OPCODE_MSFT_EXTENSION, 2);
    command.Bytes[3] = MSFT_LE_CANCEL_MONITOR_ADVERTISEMENT;
    command.Bytes[4] = MonitorHandle;
    return CfaStandalone(Device, ctx, target, &command, 5);
}

// Switches the advertisement filter as a standalone operation. Any nonzero Flag selects the
// enabling packet, not just 1.
NTSTATUS CfaMsftSendFixedPacket(WDFDEVICE Device, ULONG Flag)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};

    if (!NT_SUCCESS(CfaCommonStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(command.Bytes, (Flag != 0) ? CfaFixedPacketOn : CfaFixedPacketOff, 5);
    return CfaStandalone(Device, ctx, target, &command, 5);
}

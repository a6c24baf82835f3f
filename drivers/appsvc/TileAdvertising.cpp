// Tile advertising commands, polled and with the Tile wait block; the Tile state word, the
// pending start or stop of the raw device's requests, the S0 re-configuration's Tile step and
// the post-reset work item that re-arms Tile before the host's HCI_Reset.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "AppSvcTile.h"
#include "AvqTrace.h"
#include "CommandCompleteMatch.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "HciTransport.h"
#include "UrbRouter.h"
#include "VendorCmdHelpers.h"

// Builds Tile advertising commands from TileConfig and sends them one by one, each having to be
// answered before the next goes out. TileSendStep zeroes a buffer, lets a builder fill it and
// passes it to the polled form or to the armed form, which sleeps on TileWait until the reply is
// signalled. TileRunStart chains four such steps; TileApplyPendingState, TileS0Reconfigure and the
// work item decide when a start, stop or re-arm runs. TileWait holds a single expected opcode, so
// armed sends must not overlap; TileS0Reconfigure and the work item hold the advertising lock for
// theirs.
#define TILE_OP_SET_ADV_PARAMS 0x2036
#define TILE_OP_SET_ADV_DATA 0x2037
#define TILE_OP_SET_ADV_ENABLE 0x2039
#define TILE_OP_PAYLOAD 0xFCB0
#define TILE_OP_REARM HCI_OPCODE_TILE_REARM

#define TILE_WAIT_ATTEMPTS 3
// Negative means relative to now: 10,000,000 units of 100 ns make one second for each wait.
#define TILE_WAIT_100NS (-10LL * 1000 * 1000)
#define TILE_LOW_POWER_SEND_MS 200
#define TILE_STATUS_DISALLOWED 0x0C
// 3 header bytes and 49 parameter bytes, the same whether or not the LED tail is filled.
#define TILE_PAYLOAD_CMD_LENGTH 52
// The payload starts at byte 4, after the 3 header bytes and the handle, hence 4 + 22 = 26.
#define TILE_PAYLOAD_LED_BYTE 26 // payload byte 22
#define TILE_PAYLOAD_TAIL 44
#define HCI_OPCODE_RESET 0x0C03

// HCI sends the opcode low byte first, so 0x2036 goes out as 36 20. ParameterLength leaves out
// these three header bytes.
static VOID TilePutHeader(PUCHAR Command, USHORT Opcode, UCHAR ParameterLength)
{
    Command[0] = (UCHAR)Opcode;
    Command[1] = (UCHAR)(Opcode >> 8);
    Command[2] = ParameterLength;
}

static NTSTATUS TileCommonStart(WDFDEVICE Device, tFILTER_EXTENSION** Context, WDFIOTARGET* Target)
{
    *Context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    *Target = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    // On failure either output may be NULL, so callers return before using them.
    return (*Context == NULL || *Target == NULL) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Builders. Each fills a zeroed command and returns its length; 0 refuses it.

static ULONG TileBuildParams(WDFDEVICE Device, const TILE_CONFIG* Config, PUCHAR Command)
{
    UNREFERENCED_PARAMETER(Device);
    // 25 parameter bytes are the handle and 24 bytes of AdvParams; with the header that makes 28.
    // AdvParams must keep that size for both counts to hold.
    TilePutHeader(Command, TILE_OP_SET_ADV_PARAMS, 25);
    Command[3] = Config->AdvHandle;
    RtlCopyMemory(Command + 4, Config->AdvParams, sizeof(Config->AdvParams));
    return 28;
}

ULONG TileBuildAdvDataCmd(const TILE_CONFIG* Config, PUCHAR Command)
{
    UCHAR length = Config->AdvDataLength;

    // Checked before anything is copied, so an oversized length cannot run past the data.
    // TileSendStep turns the 0 into STATUS_INVALID_PARAMETER.
    if (length > TILE_ADV_DATA_MAX) {
        return 0;
    }
    // The 4 extra bytes are handle, operation, fragment preference and the length itself: 20 data
    // bytes give a parameter length of 24 and a command of 27. A length of 0 still gives a valid
    // 7-byte command.
    TilePutHeader(Command, TILE_OP_SET_ADV_DATA, (UCHAR)(length + 4));
    Command[3] = Config->AdvHandle;
    Command[4] = Config->Operation;
    Command[5] = Config->FragmentPreference;
    Command[6] = length;
    RtlCopyMemory(Command + 7, Config->AdvData, length);
    return (ULONG)length + 7;
}

static ULONG TileBuildData(WDFDEVICE Device, const TILE_CONFIG* Config, PUCHAR Command)
{
    UNREFERENCED_PARAMETER(Device);
    return TileBuildAdvDataCmd(Config, Command);
}

// The LED tail (bytes 44..51) of the payload command.
static VOID TileFillLedTail(const tFILTER_EXTENSION* Context, PUCHAR Command, UCHAR LedActive)
{
    const TILE_CONFIG* config = &Context->TileConfig;
    const TILE_BTLC_BLOCK* policy = &Context->TileBtlc;

    Command[44] = LedActive;
    // Both LED words go out low byte first.
    Command[45] = (UCHAR)config->LedWord1;
    Command[46] = (UCHAR)(config->LedWord1 >> 8);
    Command[47] = (UCHAR)config->LedWord2;
    Command[48] = (UCHAR)(config->LedWord2 >> 8);
    Command[49] = policy->Led.Pulse.PulseDuration; // the low byte of LedDuration at revision 0
    // Revision 0 has no separate pulse interval to send, so the byte is 0.
    Command[50] = (policy->Revision != 0) ? policy->Led.Pulse.PulseInterval : 0;
    Command[51] = policy->LedConfig;
}

// Takes the LED decision as an argument and only reads the context. Command must come in zeroed,
// because the tail is not always written.
ULONG TileBuildPayloadCmdOf(const tFILTER_EXTENSION* Context, UCHAR LedActive, PUCHAR Command)
{
    const TILE_CONFIG* config = &Context->TileConfig;

    TilePutHeader(Command, TILE_OP_PAYLOAD, TILE_PAYLOAD_CMD_LENGTH - 3);
    Command[3] = config->AdvHandle;
    RtlCopyMemory(Command + 4, config->TilePayload, sizeof(config->TilePayload));
    // LedActive is 0 or 1 when it comes from TileBuildPayloadCmd: 0 clears the byte and 1 keeps
    // only bit 0, so 0x03 becomes 0x01 and 0x02 becomes 0.
    Command[TILE_PAYLOAD_LED_BYTE] &= LedActive;
    // Tested after the masking, so an inactive LED leaves bytes 44 to 51 as the zeroes they came
    // in with.
    if (TileLedModeBit(Context) && Command[TILE_PAYLOAD_LED_BYTE] != 0) {
        TileFillLedTail(Context, Command, LedActive);
    }
    return TILE_PAYLOAD_CMD_LENGTH;
}

// Device must be valid, as its extension is not tested here; on the way through TileSendStep,
// TileCommonStart has checked it.
ULONG TileBuildPayloadCmd(WDFDEVICE Device, PUCHAR Command)
{
    // TileIsLedActive is computed once per command.
    return TileBuildPayloadCmdOf(GetFilterExtension(Device), TileIsLedActive(Device) ? 1 : 0,
                                 Command);
}

static ULONG TileBuildPayload(WDFDEVICE Device, const TILE_CONFIG* Config, PUCHAR Command)
{
    // The payload also depends on TileBtlc and the LED state, which are reached through the device
    // rather than through Config.
    UNREFERENCED_PARAMETER(Config);
    return TileBuildPayloadCmd(Device, Command);
}

static ULONG TileBuildEnableCmd(const TILE_CONFIG* Config, PUCHAR Command, UCHAR Enable)
{
    TilePutHeader(Command, TILE_OP_SET_ADV_ENABLE, 6);
    // One set is listed, by its handle. Bytes 6 to 8, duration and maximum event count, stay 0
    // from the zeroed buffer, which means advertising without a limit.
    Command[3] = Enable;
    Command[4] = 1;
    Command[5] = Config->AdvHandle;
    return 9;
}

static ULONG TileBuildEnable(WDFDEVICE Device, const TILE_CONFIG* Config, PUCHAR Command)
{
    UNREFERENCED_PARAMETER(Device);
    return TileBuildEnableCmd(Config, Command, 1);
}

static ULONG TileBuildDisable(WDFDEVICE Device, const TILE_CONFIG* Config, PUCHAR Command)
{
    UNREFERENCED_PARAMETER(Device);
    return TileBuildEnableCmd(Config, Command, 0);
}

// The shared signature lets TileRunStart keep its steps in a table and TileSendStep handle them
// all alike; builders mark the arguments they do not need.
typedef ULONG TILE_BUILD(WDFDEVICE Device, const TILE_CONFIG* Config, PUCHAR Command);

// ---------------------------------------------------------------------------------------------
// The two sending forms.

// Polled: the driver reads the event pipe itself (the stack no longer does on the way down).
static NTSTATUS TileSendPolled(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                               PHCI_PACKET_BUFFER Command, ULONG Length)
{
    // Read back from the command itself, so the reply awaited belongs to what was really sent.
    USHORT opcode = (USHORT)(Command->Bytes[0] | (Command->Bytes[1] << 8));
    HCI_PACKET_BUFFER event;
    ULONG64 eventLength = sizeof(event);
    NTSTATUS status;

    // In D3 a single send limited to 200 ms replaces the retrying one, which keeps the power
    // transition from being held up.
    if (Context->DevicePowerState == WdfPowerDeviceD3 ||
        Context->DevicePowerState == WdfPowerDeviceD3Final) {
        status = HciSendCommandOnce(Target, Command, Length, TILE_LOW_POWER_SEND_MS, TRUE);
    } else {
        status = HciSendCommandWithRetry(Target, Command, Length, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile %#06x send failed %#x",
                 (unsigned)opcode, (unsigned)status);
        return status;
    }
    // The judge looks for the Command Complete of this opcode. The event bytes are not used
    // afterwards; only the returned status counts.
    status = HciPollForReply(Device, Context, Target, HciJudgeCommandComplete, &opcode, 0, &event,
                             &eventLength);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile %#06x polled %#x", (unsigned)opcode,
                 (unsigned)status);
    }
    return status;
}

// Arms the wait block for one send of Command; clears it again when the send fails.
static NTSTATUS TileSendArmed(tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                              PHCI_PACKET_BUFFER Command, ULONG Length, USHORT Opcode)
{
    NTSTATUS status;

    // Opcode and event are prepared before the send: a reply may arrive before the send call
    // returns, and clearing the event afterwards would erase its signal.
    Context->TileWait.ExpectedOpcode = Opcode;
    KeClearEvent(&Context->TileWait.Event);
    status = HciSendCommandWithRetry(Target, Command, Length, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile %#06x send failed %#x",
                 (unsigned)Opcode, (unsigned)status);
        // Nothing went out, so no later event may be taken for the reply.
        Context->TileWait.ExpectedOpcode = 0;
    }
    return status;
}

// One second for the matcher; a time-out leaves nothing awaited.
static BOOLEAN TileWaitForReply(tFILTER_EXTENSION* Context, USHORT Opcode)
{
    LARGE_INTEGER timeout;

    timeout.QuadPart = TILE_WAIT_100NS;
    // The wait is neither alertable nor in user mode, so any result other than STATUS_TIMEOUT
    // means the event was signalled.
    if (KeWaitForSingleObject(&Context->TileWait.Event, Executive, KernelMode, FALSE, &timeout) ==
        STATUS_TIMEOUT) {
        Context->TileWait.ExpectedOpcode = 0;
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile %#06x: no reply", (unsigned)Opcode);
        return FALSE;
    }
    return TRUE;
}

// Event-wait: up to three sends; only Command Disallowed is sent again.
static NTSTATUS TileSendAndWait(tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                                PHCI_PACKET_BUFFER Command, ULONG Length)
{
    USHORT opcode = (USHORT)(Command->Bytes[0] | (Command->Bytes[1] << 8));
    NTSTATUS status;

    for (ULONG attempt = 0; attempt < TILE_WAIT_ATTEMPTS; attempt++) {
        // Every attempt arms the wait block again, so the signal of the previous reply cannot end
        // the new wait at once.
        status = TileSendArmed(Context, Target, Command, Length, opcode);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!TileWaitForReply(Context, opcode)) {
            return STATUS_UNSUCCESSFUL;
        }
        // Command Disallowed depends on what the controller is doing at that moment, so the same
        // bytes may be accepted next time. Other errors would only repeat and end the attempts.
        if (Context->TileWait.Status == TILE_STATUS_DISALLOWED) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Tile %#06x disallowed (%u)",
                     (unsigned)opcode, (unsigned)attempt + 1);
            continue;
        }
        if (Context->TileWait.Status != 0) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile %#06x status %#x",
                     (unsigned)opcode, (unsigned)Context->TileWait.Status);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    // Reached only after three Disallowed answers in a row.
    return STATUS_UNSUCCESSFUL;
}

static NTSTATUS TileSendStep(WDFDEVICE Device, TILE_BUILD* Build, BOOLEAN Polled)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command;
    ULONG length;
    NTSTATUS status;

    status = TileCommonStart(Device, &ctx, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Builders leave some bytes unwritten, such as 6 to 8 of the enable command and an unused LED
    // tail; without the zeroing, stack contents would go out in them.
    RtlZeroMemory(&command, sizeof(command));
    length = Build(Device, &ctx->TileConfig, command.Bytes);
    if (length == 0) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile command refused: data length %u",
                 (unsigned)ctx->TileConfig.AdvDataLength);
        return STATUS_INVALID_PARAMETER;
    }
    // Both forms return only after a reply, a failure or a time-out, so the command can live on
    // this stack frame.
    return Polled ? TileSendPolled(Device, ctx, target, &command, length)
                  : TileSendAndWait(ctx, target, &command, length);
}

// This and the other single steps send one command without touching TileStatus or telling the
// platform; both belong to the full start and stop.
NTSTATUS TileSetAdvParams(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildParams, FALSE);
}

// The polled variants build the same bytes and differ only in how the reply is fetched. They suit
// the times when the stack no longer reads events.
NTSTATUS TileSetAdvParamsPolled(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildParams, TRUE);
}

NTSTATUS TileSetAdvData(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildData, FALSE);
}

NTSTATUS TileSetAdvDataPolled(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildData, TRUE);
}

// The LED state is worked out when the command is built, so each call sends the state of that
// moment.
NTSTATUS TileSendPayload(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildPayload, FALSE);
}

NTSTATUS TileSendPayloadPolled(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildPayload, TRUE);
}

// Switches on whatever parameters, data and payload the controller holds for the handle, so it
// belongs after those steps.
NTSTATUS TileEnableAdv(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildEnable, FALSE);
}

NTSTATUS TileEnableAdvPolled(WDFDEVICE Device)
{
    return TileSendStep(Device, TileBuildEnable, TRUE);
}

// The four steps of a start in one form; the first failure ends it.
static NTSTATUS TileRunStart(WDFDEVICE Device, tFILTER_EXTENSION* Context, BOOLEAN Polled)
{
    // The parameters come first because they create the advertising set that the other commands
    // name by its handle; the enable comes last, once the content is in place.
    static TILE_BUILD* const steps[] = {TileBuildParams, TileBuildData, TileBuildPayload,
                                        TileBuildEnable};
    NTSTATUS status = STATUS_SUCCESS;

    for (ULONG i = 0; i < ARRAYSIZE(steps); i++) {
        status = TileSendStep(Device, steps[i], Polled);
        if (!NT_SUCCESS(status)) {
            // Steps are traced counting from 1, so step 3 is the payload.
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile start step %u %#x",
                     (unsigned)i + 1, (unsigned)status);
            break;
        }
    }
    return status;
}

// An event-wait start or stop: TileStatus 1 while it runs, 3 after; the platform is told of a
// started (1) or stopped (0) advertisement, a failure of that only traced.
static NTSTATUS TileRunNotified(WDFDEVICE Device, BOOLEAN Start)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;
    NTSTATUS notify;

    status = TileCommonStart(Device, &ctx, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // During a stop this replaces the DECONFIG_IN_PROGRESS value that led TileApplyPendingState
    // here, so that function must not rely on finding it afterwards.
    ctx->TileStatus = TILE_ADV_CONFIG_IN_PROGRESS;
    status =
        Start ? TileRunStart(Device, ctx, FALSE) : TileSendStep(Device, TileBuildDisable, FALSE);
    if (NT_SUCCESS(status)) {
        notify = TileNotifyPlatformDsm(Device, Start ? TILE_DSM_STARTED : TILE_DSM_STOPPED);
        if (!NT_SUCCESS(notify)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "Tile %s notice %#x",
                     Start ? "start" : "stop", (unsigned)notify);
        }
    }
    // Set after a failure too: it says the run has ended, not that Tile is advertising. Success
    // shows in the return value, which callers use to set TileConfigured.
    ctx->TileStatus = TILE_ADV_CONFIG_COMPLETED;
    return status;
}

NTSTATUS TileStartAdv(WDFDEVICE Device)
{
    return TileRunNotified(Device, TRUE);
}

NTSTATUS TileStartAdvPolled(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = TileCommonStart(Device, &ctx, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = TileRunStart(Device, ctx, TRUE);
    // Unlike TileStartAdv, this form sets the report itself, leaves TileStatus alone and does not
    // tell the platform.
    if (NT_SUCCESS(status)) {
        ctx->ConfigReport.TileConfigured = 1;
    }
    return status;
}

// Only disables the set. TileConfig stays, so a later start can use it again;
// TileApplyPendingState is what wipes it.
NTSTATUS TileStopAdv(WDFDEVICE Device)
{
    return TileRunNotified(Device, FALSE);
}

// No retry: any answer ends it; a non-zero status only leaves the payload bytes as they were.
NTSTATUS TileSendRearm(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command;
    ULONG previousStatus;
    NTSTATUS status;

    status = TileCommonStart(Device, &ctx, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(&command, sizeof(command));
    // The command has no parameters, so the three header bytes are all that is sent.
    TilePutHeader(command.Bytes, TILE_OP_REARM, 0);
    // Kept for a failed send, where the controller saw nothing and the old state still holds.
    // After a reply or a time-out the state becomes completed instead.
    previousStatus = ctx->TileStatus;
    ctx->TileStatus = TILE_ADV_CONFIG_IN_PROGRESS;
    status = TileSendArmed(ctx, target, &command, 3, TILE_OP_REARM);
    if (!NT_SUCCESS(status)) {
        ctx->TileStatus = previousStatus;
        return status;
    }
    status = TileWaitForReply(ctx, TILE_OP_REARM) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    ctx->TileStatus = TILE_ADV_CONFIG_COMPLETED;
    return status;
}

// ---------------------------------------------------------------------------------------------
// State and post-reset handling.

NTSTATUS TileApplyPendingState(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status = STATUS_SUCCESS;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (ctx->TileStatus) {
    case TILE_ADV_CONFIG_IN_PROGRESS:
        // Leaves the state word at in progress and returns success, so a later call can still make
        // the start once the condition holds.
        if (!TileS0Condition(ctx)) {
            break;
        }
        // TileStartAdv ends with the state completed even when it fails, so the next call falls to
        // the default case and does not start again by itself.
        status = TileStartAdv(Device);
        if (NT_SUCCESS(status)) {
            ctx->ConfigReport.TileConfigured = 1;
        } else {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile start %#x", (unsigned)status);
        }
        break;
    case TILE_ADV_DECONFIG_IN_PROGRESS:
        // Must come before the wipe, because the disable command takes its handle from TileConfig.
        // The save below then runs on the zeroed configuration.
        status = TileStopAdv(Device);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile stop %#x", (unsigned)status);
        }
        // Whatever the controller did, the configuration goes.
        RtlZeroMemory(&ctx->TileConfig, sizeof(ctx->TileConfig));
        (VOID) TileSaveConfigToRegistry(Device);
        ctx->ConfigReport.TileConfigured = 0;
        // Written last, over the completed value that TileStopAdv left. A failed stop is still
        // returned to the caller, although the state is now not configured.
        ctx->TileStatus = TILE_NOT_CONFIGURED;
        break;
    default:
        break;
    }
    return status;
}

// Releases the stack's held requests at the end of a Tile sequence; a failure is only traced.
static VOID TileReleaseHeld(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    // A command traced as failed does not stop this from running; callers use it after good and
    // bad sequences alike.
    NTSTATUS status = ReleaseHeldRequests(Device);

    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x",
                 (unsigned)status);
    }
}

VOID TileS0Reconfigure(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    // These tests need no lock and spare devices without Tile the wait for it. Valid must be
    // exactly 1; any other value counts as no policy.
    if (ctx == NULL || !IsFeatureSupported(Device, FEATURE_TILE) || ctx->TileBtlc.Valid != 1) {
        return;
    }
    AdvLockAcquire(ctx);
    // Tested under the lock, so no other lock holder can act between the answer and the start.
    // TileStatus is not consulted here, unlike in TileApplyPendingState.
    if (TileS0Condition(ctx)) {
        status = TileStartAdv(Device);
        if (NT_SUCCESS(status)) {
            ctx->ConfigReport.TileConfigured = 1;
        } else {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "Tile S0 re-configuration %#x",
                     (unsigned)status);
        }
        // Runs whether or not the start succeeded, but not when the condition was false and no
        // sequence ran.
        TileReleaseHeld(Device, ctx);
    }
    AdvLockRelease(ctx);
}

//
// One item at a time: the slot is taken with a compare-exchange, and an item that lost the
// race is deleted again. IRQL <= DISPATCH_LEVEL.
//
NTSTATUS TileQueueResetWorkItem(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM item = NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a shortcut that avoids creating an object for nothing. Two callers may both pass it,
    // and the exchange below decides between them.
    if (ctx->TileWorkItem != NULL) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "Tile re-arm already pending");
        return STATUS_UNSUCCESSFUL;
    }
    WDF_WORKITEM_CONFIG_INIT(&config, TileResetWorkItemCallback);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The callback finds its device through this parent, and the framework deletes a leftover item
    // together with the device.
    attributes.ParentObject = Device;
    status = WdfWorkItemCreate(&config, &attributes, &item);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile re-arm work item %#x",
                 (unsigned)status);
        return status;
    }
    // The slot is filled before the enqueue. The other way round, the callback could clear it
    // first and this store would then leave a deleted item in it, blocking later re-arms.
    if (InterlockedCompareExchangePointer((PVOID volatile*)&ctx->TileWorkItem, item, NULL) !=
        NULL) {
        // The losing item was never enqueued, so no callback can be using it.
        WdfObjectDelete(item);
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "Tile re-arm already pending");
        return STATUS_UNSUCCESSFUL;
    }
    WdfWorkItemEnqueue(item);
    return STATUS_SUCCESS;
}

//
// The re-arm goes to the controller before the host's held HCI_Reset. The slot is cleared
// before the release, so a request held meanwhile queues an item of its own instead of waiting
// for this one; the release runs on every path.
//
_Use_decl_annotations_ VOID TileResetWorkItemCallback(WDFWORKITEM WorkItem)
{
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return;
    }
    // Held until the end of the callback, which keeps the armed wait apart from other Tile and CFA
    // sequences; TileDrainResetWorkItem relies on it as well.
    AdvLockAcquire(ctx);
    status = TileSendRearm(device);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Tile re-arm %#x", (unsigned)status);
    } else {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "Tile re-armed %#x", (unsigned)status);
    }
    // Recorded whether or not the re-arm succeeded, and before the release, so it is in place when
    // the held HCI_Reset moves on.
    ctx->LastCommandOpcode = HCI_OPCODE_RESET;
    (VOID) InterlockedExchangePointer((PVOID volatile*)&ctx->TileWorkItem, NULL);
    TileReleaseHeld(device, ctx);
    // Deleted before the lock goes: a D0 exit waiting on the lock finds the item done.
    WdfObjectDelete(WorkItem);
    AdvLockRelease(ctx);
}

//
// A pending post-reset work item touches the device until it ends: D0 exit lets it finish
// (the re-arm waits 1 s at most) before the device may go. PASSIVE_LEVEL.
//
#define TILE_DRAIN_STEP_100NS (-10LL * 1000 * 10) // 10 ms
// 500 steps of 10 ms give about 5 s, enough for the 1 s reply wait plus some time for the item to
// get the lock.
#define TILE_DRAIN_STEPS 500
// The caller must not hold the advertising lock: the callback takes it before clearing the slot,
// so the loop would use up all its steps for nothing.
VOID TileDrainResetWorkItem(tFILTER_EXTENSION* Context)
{
    LARGE_INTEGER delay;

    PAGED_CODE();
    delay.QuadPart = TILE_DRAIN_STEP_100NS;
    // An empty slot ends the loop before the first delay, so the usual exit costs no time here.
    for (ULONG i = 0; Context->TileWorkItem != NULL && i < TILE_DRAIN_STEPS; i++) {
        (VOID) KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    // Running out of steps is only traced; the lock below is still taken, and it waits for a
    // callback that is already inside.
    if (Context->TileWorkItem != NULL) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "Tile re-arm still pending at D0 exit");
    }
    // Past its slot, the item still releases under the lock.
    AdvLockAcquire(Context);
    // Nothing is done under the lock. Getting it is the point, since the callback clears the slot
    // while holding it and lets go only after its last use of the device.
    AdvLockRelease(Context);
}

// Command Complete matching for the driver's own commands sent while the stack owns the event
// pipe, and the copy of events for the debug interface.
//
// Command Complete: [0] 0x0E, [1] parameter length, [2] packets, [3..4] opcode, [5] status,
// return parameters from [6]. Command Status: [0] 0x0F, [2] status, [3] packets, [4..5] opcode.
#include <ntddk.h>
#include <wdf.h>

#include "AppServiceInternal.h"
#include "AvqTrace.h"
#include "CommandCompleteMatch.h"
#include "DbgDevIfc.h"
#include "DiagRecord.h"
#include "VendorCmdHelpers.h"

// Opcode and status of a Command Complete.
#define MATCH_MIN_BYTES 6
// The Tile re-arm reply carries its value in bytes 7..8.
#define MATCH_TILE_CAPTURE_BYTES 9
// The MSFT LE monitor reply carries its handle in byte 7.
#define MATCH_CFA_CAPTURE_BYTES 8

#define HCI_EVENT_COMMAND_STATUS_MIN_BYTES 6

static USHORT MatchOpcodeOf(const UCHAR* Event)
{
    return (USHORT)(Event[3] | (Event[4] << 8));
}

static VOID MatchNeutralise(PUCHAR Event)
{
    Event[3] = 0;
    Event[4] = 0;
}

//
// The first steps every waiting instance shares: a whole Command Complete header was received,
// the gate says the sender waits, it awaits a real opcode and this is it.
//
static BOOLEAN MatchIsAwaitedReply(tFILTER_EXTENSION* Ctx, const UCHAR* Event, USHORT Length,
                                   BOOLEAN GateOpen, PCSTR GateName, ULONG GateState,
                                   USHORT ExpectedOpcode)
{
    if (Ctx == NULL || Event == NULL || Length < MATCH_MIN_BYTES) {
        return FALSE;
    }
    if (!GateOpen) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%s gate %u: not waiting", GateName,
                    (unsigned)GateState);
        return FALSE;
    }
    // Nothing awaited: a credit-only reply (opcode 0) belongs to nobody.
    if (ExpectedOpcode == 0 || MatchOpcodeOf(Event) != ExpectedOpcode) {
        return FALSE;
    }
    return TRUE;
}

_Use_decl_annotations_ VOID MatchReadVersionWakeComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                         USHORT Length)
{
    if (Ctx == NULL || Event == NULL || Length < MATCH_MIN_BYTES) {
        return;
    }
    if (MatchOpcodeOf(Event) != HCI_OPCODE_READ_VERSION) {
        return;
    }
    // The stack sent this Read Version on the driver's behalf and expects its reply: the opcode
    // stays and no status is taken.
    Ctx->ReadVersionWait.ReceivedOpcode = HCI_OPCODE_READ_VERSION;
    KeSetEvent(&Ctx->ReadVersionWait.Event, IO_NO_INCREMENT, FALSE);
}

_Use_decl_annotations_ BOOLEAN MatchSensorSarCommandComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                             PUSHORT Length)
{
    PPOWER_SENSOR_CONTEXT sensor;

    if (Ctx == NULL || Length == NULL) {
        return FALSE;
    }
    sensor = &Ctx->PowerSensor;
    if (!MatchIsAwaitedReply(Ctx, Event, *Length, sensor->SendState == 1, "SENSOR",
                             sensor->SendState, sensor->PendingOpcode)) {
        return FALSE;
    }

    TraceHexDump(Ctx, "TX_PWR_DYN_PWR_MODE_SAR_DDC_RSP", Event, *Length, TRUE);
    sensor->Status = Event[5];
    // Taken and awaited opcode are both cleared as the sender is signalled.
    sensor->ReceivedOpcode = 0;
    sensor->PendingOpcode = 0;
    KeSetEvent(&sensor->Event, IO_NO_INCREMENT, FALSE);
    MatchNeutralise(Event);
    return TRUE;
}

_Use_decl_annotations_ VOID MatchTileCommandComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                     PUSHORT Length)
{
    PHCI_CMD_WAIT_TILE wait;
    USHORT opcode;

    if (Ctx == NULL || Length == NULL) {
        return;
    }
    wait = &Ctx->TileWait;
    if (!MatchIsAwaitedReply(Ctx, Event, *Length, Ctx->TileStatus == 1, "TILE", Ctx->TileStatus,
                             wait->ExpectedOpcode)) {
        return;
    }

    opcode = MatchOpcodeOf(Event);
    wait->Status = Event[5];
    if (wait->Status == 0 && opcode == HCI_OPCODE_TILE_REARM &&
        *Length >= MATCH_TILE_CAPTURE_BYTES) {
        Ctx->TileConfig.TilePayload[TILE_PAYLOAD_REARM_OFFSET] = Event[7];
        Ctx->TileConfig.TilePayload[TILE_PAYLOAD_REARM_OFFSET + 1] = Event[8];
    }
    wait->ReceivedOpcode = 0;
    wait->ExpectedOpcode = 0;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    MatchNeutralise(Event);
}

_Use_decl_annotations_ VOID MatchCfaCommandComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                    PUSHORT Length)
{
    PHCI_CMD_WAIT_CFA wait;
    USHORT opcode;

    if (Ctx == NULL || Length == NULL) {
        return;
    }
    wait = &Ctx->CfaWait;
    if (!MatchIsAwaitedReply(Ctx, Event, *Length, wait->State == 1, "CFA", wait->State,
                             wait->ExpectedOpcode)) {
        return;
    }

    opcode = MatchOpcodeOf(Event);
    wait->Status = Event[5];
    if (opcode == HCI_OPCODE_MSFT_EXTENSION && *Length >= MATCH_CFA_CAPTURE_BYTES &&
        Event[6] == MSFT_LE_MONITOR_ADVERTISEMENT) {
        Ctx->CfaMonitorHandle = Event[7];
        AppServiceNoteMonitorHandle(Ctx);
        TraceHexDump(Ctx, "MSFT LE MON ADV RESP", Event, MATCH_CFA_CAPTURE_BYTES, TRUE);
    }
    wait->ReceivedOpcode = 0;
    wait->ExpectedOpcode = 0;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    MatchNeutralise(Event);
}

_Use_decl_annotations_ VOID MatchImageLoadDdcComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                      USHORT Length)
{
    PHCI_CMD_WAIT_DOWNLOAD wait;
    USHORT opcode;

    if (Ctx == NULL || Event == NULL || Length < MATCH_MIN_BYTES) {
        return;
    }
    opcode = MatchOpcodeOf(Event);
    if (opcode != HCI_OPCODE_DDC_WRITE) {
        return;
    }
    if (Ctx->DownloadState != 4) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "DDC write reply in download state %u",
                    (unsigned)Ctx->DownloadState);
        return;
    }
    wait = &Ctx->DownloadWait;
    if (wait->ExpectedOpcode == 0 || opcode != wait->ExpectedOpcode) {
        return;
    }

    wait->ReceivedOpcode = opcode;
    Ctx->DownloadStatus = Event[5];
    MatchNeutralise(Event);
    if (Ctx->TestMode != 0) {
        wait->ReceivedOpcode = 0;
        wait->ExpectedOpcode = 0;
        KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    }
    // Outside test mode the completion routine signals once the stack's read is completed.
}

_Use_decl_annotations_ VOID MatchDockCommandComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                     USHORT Length)
{
    PHCI_CMD_WAIT_DOCK wait;

    if (Ctx == NULL) {
        return;
    }
    wait = &Ctx->DockWait;
    if (!MatchIsAwaitedReply(Ctx, Event, Length, Ctx->DockFlagD49 == 1, "DOCK", Ctx->DockFlagD49,
                             wait->ExpectedOpcode)) {
        return;
    }

    wait->Status = Event[5];
    wait->Opcode2 = 0;
    wait->ExpectedOpcode = 0;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    MatchNeutralise(Event);
}

_Use_decl_annotations_ VOID MirrorEventToDebugInterface(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                        USHORT Length)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFMEMORY memory = NULL;
    PVOID copy = NULL;
    NTSTATUS status;

    if (Ctx == NULL || Event == NULL || Length == 0) {
        return;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Ctx->Device;
    status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, DBG_MIRROR_POOL_TAG, Length, &memory, &copy);
    if (!NT_SUCCESS(status) || copy == NULL) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "event not mirrored: memory %#x",
                 (unsigned)status);
        if (NT_SUCCESS(status)) {
            WdfObjectDelete(memory);
        }
        return;
    }
    RtlCopyMemory(copy, Event, Length);
    DbgMirrorHciPacket(Ctx->Device, 4, memory, Length);
    WdfObjectDelete(memory);

    if (Event[0] == HCI_EVENT_COMMAND_COMPLETE && Length >= 5) {
        Event[3] = 0;
        Event[4] = 0;
    } else if (Event[0] == HCI_EVENT_COMMAND_STATUS &&
               Length >= HCI_EVENT_COMMAND_STATUS_MIN_BYTES) {
        Event[4] = 0;
        Event[5] = 0;
    }
}

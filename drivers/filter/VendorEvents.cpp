// Vendor events and Hardware Error handling.
#include <ntddk.h>
#include <wdf.h>

#include "CommandCompleteMatch.h"
#include "ControllerAccess.h"
#include "DbgDevIfc.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "Recovery.h"
#include "TrafficInspection.h"
#include "VendorCmdHelpers.h"
#include "VendorEvents.h"

// Handles the controller's vendor events and Hardware Error events, and ties both to a running
// image load. HandleVendorEvent and FilterDownloadModePacket strip the two header bytes and offer
// the payload to HandleImageLoadVendorEvent, whose TRUE means the event is used up. What remains
// goes to the legacy handlers or to the WEV report. DownloadState decides which load events count,
// and a waiting load step is woken through DownloadWait after DownloadStatus is stored. A Hardware
// Error aborts a load under way and then asks for a product reset.
#define VENDOR_HEADER_BYTES 2
// Counts the type byte, so a load result needs that byte and four more.
#define VENDOR_RESULT_MIN_PAYLOAD 5
// Legacy lengths are counted after the type byte. Four covers Params[0] to Params[3], the highest
// index the handlers using this limit read themselves.
#define LEGACY_MIN_PARAMS 4
// One more than the common minimum, because this sub-event is judged by Params[4].
#define LEGACY_SUB_02_MIN_PARAMS 5

// Gates all image-load handling here: with no load pending or a device outside the list, vendor
// events take the ordinary path and DownloadState is not consulted.
static BOOLEAN VendorImageLoadFeatureActive(tFILTER_EXTENSION* Ctx)
{
    return (Ctx->DclPending != 0 && IsHwIdPairInList4x6(Ctx->Device)) ? TRUE : FALSE;
}

// The waiting image-load step wakes to the failure status, stored first.
static VOID VendorAbortImageLoad(tFILTER_EXTENSION* Ctx)
{
    // The flag is raised in every state, but only states 3 and 4 are woken through the event. An
    // abort in state 2 therefore leaves just the flag to be noticed.
    Ctx->ImageLoadAbort = 1;
    if (Ctx->DownloadState == 3 || Ctx->DownloadState == 4) {
        Ctx->DownloadStatus = (ULONG)STATUS_UNSUCCESSFUL;
        KeSetEvent(&Ctx->DownloadWait.Event, IO_NO_INCREMENT, FALSE);
    }
}

static VOID VendorImageLoadRequest(tFILTER_EXTENSION* Ctx, UCHAR Flavour)
{
    NTSTATUS status;

    if (Flavour != 0 && Flavour != 1) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "image reload: flavour %u ignored",
                 (unsigned)Flavour);
        return;
    }
    // One load at a time: a request during a running load is dropped, not queued for later.
    if (Ctx->DownloadState != 0) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "image reload: load in state %lu",
                 (unsigned long)Ctx->DownloadState);
        return;
    }
    if (Ctx->TestMode != 0) {
        DbgDevIfcSetHold(Ctx->DbgDevice, TRUE);
    }
    Ctx->ImageLoadFlavour = Flavour;
    // Set before queuing because the work item may run at once, and so that a second request is
    // already refused. The flavour is stored earlier for the same reason.
    Ctx->DownloadState = 1;
    status = QueueImageLoadWorkItem(Ctx->Device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "image reload not queued: 0x%08X",
                 (unsigned)status);
        // Back to idle, otherwise the check above would turn down each later reload request.
        Ctx->DownloadState = 0;
        // Nothing will end the hold the request set: end it here.
        if (Ctx->TestMode != 0) {
            DbgDevIfcSetHold(Ctx->DbgDevice, FALSE);
            DbgDevIfcKickCommandQueue(Ctx->DbgDevice);
        }
    }
}

// TRUE means the event is consumed and the caller must do nothing more with it. FALSE leaves it to
// normal handling, even where this function has already acted on it.
_Use_decl_annotations_ BOOLEAN HandleImageLoadVendorEvent(tFILTER_EXTENSION* Ctx, PUCHAR Payload,
                                                          USHORT Length)
{
    if (Ctx == NULL || Payload == NULL || Length < 2 || !VendorImageLoadFeatureActive(Ctx)) {
        return FALSE;
    }

    switch (Payload[0]) {
    case VS_EVT_IMAGE_RELOAD:
        VendorImageLoadRequest(Ctx, Payload[1]);
        return TRUE;

    case VS_EVT_SECURE_SEND_RESULT:
        // A result is taken only in state 3; a late or short one changes nothing and is passed on
        // as an ordinary vendor event.
        if (Ctx->DownloadState != 3 || Length < VENDOR_RESULT_MIN_PAYLOAD) {
            TraceDev(Ctx, TRACE_LEVEL_VERBOSE, TRACE_QUEUE,
                     "load result of %u bytes in state %lu not taken", (unsigned)Length,
                     (unsigned long)Ctx->DownloadState);
            return FALSE;
        }
        // Stored before the event is set, so the woken step reads the new value. The one-byte
        // result lies between 0 and 255 and cannot be mistaken for the STATUS_UNSUCCESSFUL of an
        // abort.
        Ctx->DownloadStatus = Payload[1];
        KeSetEvent(&Ctx->DownloadWait.Event, IO_NO_INCREMENT, FALSE);
        return TRUE;

    case VS_EVT_BOOT_UP:
        // A boot with no load running is ordinary news and is left to the caller.
        if (Ctx->DownloadState == 0) {
            return FALSE;
        }
        // In test mode the boot event is swallowed and the load is not aborted.
        if (Ctx->TestMode != 0) {
            return TRUE;
        }
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "controller booted in load state %lu",
                 (unsigned long)Ctx->DownloadState);
        // The boot means the load cannot finish as planned, so its waiter is released. FALSE
        // follows so that the event is still reported like any other.
        VendorAbortImageLoad(Ctx);
        return FALSE;

    default:
        return FALSE;
    }
}

_Use_decl_annotations_ BOOLEAN FilterDownloadModePacket(tFILTER_EXTENSION* Ctx, PUCHAR Packet,
                                                        USHORT Length)
{
    USHORT opcode;

    if (Ctx == NULL || Packet == NULL || Length < 2 || !VendorImageLoadFeatureActive(Ctx)) {
        return FALSE;
    }
    if (Packet[0] == HCI_EVENT_COMMAND_COMPLETE) {
        // Command Complete matters only in state 4; in other states it belongs to someone else and
        // passes through.
        if (Ctx->DownloadState != 4) {
            return FALSE;
        }
        // Six bytes cover the event code, length, packet count, two opcode bytes and the status.
        if (Length < 6) {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "short Command Complete (%u)",
                     (unsigned)Length);
            return FALSE;
        }
        // The opcode follows the packet count in little-endian order: 0x34 0x12 at offsets 3 and 4
        // gives 0x1234.
        opcode = (USHORT)(Packet[3] | (Packet[4] << 8));
        if (opcode != 0x0000 && opcode != HCI_OPCODE_DDC_WRITE) {
            return FALSE;
        }
        // The packet counts as consumed whatever the matcher makes of it.
        MatchImageLoadDdcComplete(Ctx, Packet, Length);
        return TRUE;
    }
    if (Packet[0] == HCI_EVENT_VENDOR) {
        // Length is at least 2 here, so the difference cannot be negative; zero means there is no
        // type byte to look at.
        if (Length - VENDOR_HEADER_BYTES == 0) {
            return FALSE;
        }
        return HandleImageLoadVendorEvent(Ctx, Packet + VENDOR_HEADER_BYTES,
                                          (USHORT)(Length - VENDOR_HEADER_BYTES));
    }
    return FALSE;
}

// Trace, ETW and event log of a legacy exception event.
static VOID VendorReportLegacyException(tFILTER_EXTENSION* Ctx, PCEVENT_DESCRIPTOR Etw, PCSTR Text,
                                        NTSTATUS LogCode, PUCHAR Params, USHORT Length)
{
    // The trace dump is made in every case, while the ETW event and the event-log entry each
    // depend on their own switch.
    TraceHexDump(Ctx, "DMP", Params, Length, TRUE);
    if (BtFdEventEnabled(Etw)) {
        (VOID) EtwWriteEventSB(Etw, NULL, Text, Length, Params);
    }
    if (Ctx->EventLogEnabled == 1) {
        WriteErrorLogEntry(Ctx->Device, LogCode, Length != 0 ? Params : NULL, Length, L"EXP");
    }
}

// A legacy event too short for its parameters is traced by Name and goes no further.
static BOOLEAN VendorLegacyTooShort(tFILTER_EXTENSION* Ctx, UCHAR Level, PCSTR Name, USHORT Length,
                                    USHORT MinLength)
{
    // TRUE tells the caller to stop. With a minimum of 4, three bytes are traced and refused, and
    // four pass.
    if (Length >= MinLength) {
        return FALSE;
    }
    TraceDev(Ctx, Level, TRACE_QUEUE, "%s of %u bytes", Name, (unsigned)Length);
    return TRUE;
}

_Use_decl_annotations_ VOID HandleLegacyFatalException(tFILTER_EXTENSION* Ctx, PUCHAR Params,
                                                       USHORT Length)
{
    if (VendorLegacyTooShort(Ctx, TRACE_LEVEL_WARNING, "fatal exception", Length,
                             LEGACY_MIN_PARAMS)) {
        return;
    }
    // The first two parameter bytes form a little-endian word; the next two are shown singly.
    TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "fatal exception 0x%04X 0x%02X 0x%02X",
             (unsigned)(Params[0] | (Params[1] << 8)), Params[2], Params[3]);
    VendorReportLegacyException(Ctx, &FatalExceptionEvent,
                                "1819 - VS_HCI_ARVEX_Fatal_Exception Event", EVTLOG_FATAL_EXCEPTION,
                                Params, Length);
}

_Use_decl_annotations_ VOID HandleLegacySystemException(tFILTER_EXTENSION* Ctx, PUCHAR Params,
                                                        USHORT Length)
{
    // The full four bytes are required although the trace shows just the first, so a truncated
    // event is not reported as an exception.
    if (VendorLegacyTooShort(Ctx, TRACE_LEVEL_WARNING, "system exception", Length,
                             LEGACY_MIN_PARAMS)) {
        return;
    }
    TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "system exception 0x%02X", Params[0]);
    VendorReportLegacyException(Ctx, &SystemExceptionEvent,
                                "1820 - VS_HCI_ARVEX_System_Exception Event",
                                EVTLOG_SYSTEM_EXCEPTION, Params, Length);
}

_Use_decl_annotations_ VOID TraceLegacySubEvent02(tFILTER_EXTENSION* Ctx, PUCHAR Params,
                                                  USHORT Length)
{
    if (VendorLegacyTooShort(Ctx, TRACE_LEVEL_VERBOSE, "sub-event 0x02", Length,
                             LEGACY_SUB_02_MIN_PARAMS)) {
        return;
    }
    // Values other than 3, 4 and 5 are passed over without a trace.
    if (Params[4] == 3 || Params[4] == 4 || Params[4] == 5) {
        TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "sub-event 0x02: %u",
                 (unsigned)Params[4]);
    }
}

_Use_decl_annotations_ VOID TraceLegacySubEvent08(tFILTER_EXTENSION* Ctx, PUCHAR Params,
                                                  USHORT Length)
{
    if (VendorLegacyTooShort(Ctx, TRACE_LEVEL_VERBOSE, "sub-event 0x08", Length,
                             LEGACY_MIN_PARAMS)) {
        return;
    }
    TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "sub-event 0x08: 0x%04X 0x%02X 0x%02X",
             (unsigned)(Params[0] | (Params[1] << 8)), Params[2], Params[3]);
}

// Chooses between the two ways of reporting in HandleVendorEvent. Both conditions are needed; a
// FixedEventMask of 1 selects the newer path even with the debug interface active.
static BOOLEAN VendorLegacyPath(tFILTER_EXTENSION* Ctx)
{
    return (Ctx->DbgInterfaceActive != 0 && Ctx->FixedEventMask != 1) ? TRUE : FALSE;
}

_Use_decl_annotations_ VOID HandleVendorEvent(tFILTER_EXTENSION* Context, PUCHAR Event,
                                              USHORT Length)
{
    PUCHAR payload;
    UCHAR payloadLength;
    BOOLEAN wev;
    UCHAR type;

    // The length byte must agree exactly with the bytes received: Event[1] of 6 requires a Length
    // of 8. Longer or shorter buffers are ignored, and so is an event with no payload.
    if (Context == NULL || Event == NULL || Length <= VENDOR_HEADER_BYTES ||
        Event[0] != HCI_EVENT_VENDOR || Length != (USHORT)(Event[1] + VENDOR_HEADER_BYTES)) {
        TraceDev(Context, TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "vendor event of %u bytes ignored",
                 (unsigned)Length);
        return;
    }
    payload = Event + VENDOR_HEADER_BYTES;
    // The cast loses nothing, because the check above limits Length to 255 + 2.
    payloadLength = (UCHAR)(Length - VENDOR_HEADER_BYTES);

    // The image load sees the event first. A result it is waiting for must not also be reported as
    // an ordinary vendor event.
    if (HandleImageLoadVendorEvent(Context, payload, payloadLength)) {
        return;
    }

    wev = IsWevRecord(payload, payloadLength) ? TRUE : FALSE;
    if (wev) {
        // The chain is checked before anything inside it is read; a broken record is dropped
        // whole, with no dump.
        if (!IsValidWevTlvChain(payload, payloadLength)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE, "WEV record with a bad chain (%u)",
                     (unsigned)payloadLength);
            return;
        }
        // A chain of one empty element carries no type byte.
        type = (payloadLength >= 6) ? payload[5] : 0xFF;
    } else {
        type = payload[0];
    }
    TraceDev(Context, TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "vendor event type 0x%02X (%u)",
             (unsigned)type, (unsigned)payloadLength);

    if (VendorLegacyPath(Context)) {
        PUCHAR params = payload + 1;
        // The payload holds at least one byte, so this cannot wrap. A payload of 5 gives 4
        // parameter bytes, just enough for the common legacy minimum.
        USHORT paramsLength = (USHORT)(payloadLength - 1);
        // WEV records have no legacy form, so on this path they end with the type trace above.
        if (wev) {
            return;
        }
        switch (payload[0]) {
        case VS_HCI_ARVEX_Fatal_Exception:
            HandleLegacyFatalException(Context, params, paramsLength);
            break;
        // A boot event gets here only if the image load did not consume it, for instance with no
        // load running or just after it aborted one.
        case VS_EVT_BOOT_UP:
            TraceLegacySubEvent02(Context, params, paramsLength);
            break;
        case VS_LEGACY_SUB_EVENT_08:
            TraceLegacySubEvent08(Context, params, paramsLength);
            break;
        case VS_HCI_ARVEX_System_Exception:
            HandleLegacySystemException(Context, params, paramsLength);
            break;
        default:
            break;
        }
        return;
    }

    // Only a record whose chain was found valid is reported. The hex dump below is made for WEV
    // and other events alike.
    if (wev) {
        ReportWevRecord(Context, payload, payloadLength, type);
    }
    TraceHexDump(Context, "DMP", payload, payloadLength, TRUE);
}

_Use_decl_annotations_ VOID HandleVendorEventRead(tFILTER_EXTENSION* Ctx, PURB Urb)
{
    PUCHAR buffer = NULL;
    USHORT length = 0;

    if (Ctx == NULL || Urb == NULL) {
        return;
    }
    GetUrbTransferBuffer(Urb, &buffer, &length);
    // Without a buffer there is nothing to parse. A buffer that is too short needs no test here,
    // as HandleVendorEvent checks the length itself.
    if (buffer == NULL) {
        return;
    }
    HandleVendorEvent(Ctx, buffer, length);
}

_Use_decl_annotations_ VOID HandleHardwareErrorEvent(tFILTER_EXTENSION* Ctx, PUCHAR Event,
                                                     USHORT Length)
{
    BOOLEAN viaPeer = FALSE;
    NTSTATUS status;

    if (Ctx == NULL || Event == NULL || Length < 3) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Hardware Error event of %u bytes",
                 (unsigned)Length);
        return;
    }
    // Kept before any decision on recovery, so the last code is available even when no reset
    // follows.
    Ctx->LastHardwareErrorCode = Event[2];
    TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Hardware Error 0x%02X", (unsigned)Event[2]);

    // State 1 is left out: the load is then merely queued. In state 2 the abort only raises its
    // flag, in 3 and 4 it also wakes the waiter.
    if (VendorImageLoadFeatureActive(Ctx) &&
        (Ctx->DownloadState == 2 || Ctx->DownloadState == 3 || Ctx->DownloadState == 4)) {
        VendorAbortImageLoad(Ctx);
    }

    // Checked after the abort, so a waiting load step is released even when recovery is not
    // allowed.
    if (Ctx->RecoveryDisabled != 0 || Ctx->TestMode != 0) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "Hardware Error: no recovery (%u, %lu)",
                 (unsigned)Ctx->RecoveryDisabled, (unsigned long)Ctx->TestMode);
        return;
    }
    Ctx->RecoveryReason = 1;
    // viaPeer is passed because the event must be altered if a peer does the reset. When queuing
    // fails, the event stays as it was and the stack above sees the Hardware Error.
    status = QueueProductReset(Ctx, &viaPeer);
    if (!NT_SUCCESS(status)) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "Hardware Error: no product reset 0x%08X",
                 (unsigned)status);
        return;
    }
    if (viaPeer) {
        // The peer resets the product: the stack must not start its own recovery.
        Event[0] = HCI_EVENT_VENDOR;
        // The caller's buffer is rewritten in place and keeps its three bytes, with the error code
        // as the payload: 0x10 0x01 0x20 becomes 0xFF 0x01 0x20. This has to happen before the
        // event is passed up.
        Event[1] = 0x01;
    }
}

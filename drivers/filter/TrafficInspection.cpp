// Inspection of the stack's traffic: host commands and data transfers before they are sent, and
// the completion routine that inspects what came back (events, ACL data, configuration).
#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "AppSvc.h"
#include "AvqTrace.h"
#include "CommandCompleteMatch.h"
#include "ControllerAccess.h"
#include "DbgDevIfc.h"
#include "DiagRecord.h"
#include "EventInjection.h"
#include "EventReport.h"
#include "HciTransport.h"
#include "Recovery.h"
#include "TrafficInspection.h"
#include "UrbRouter.h"
#include "UsbTrace.h"
#include "VendorCmdHelpers.h"

#define HCI_OPCODE_LE_SET_SCAN_PARAMETERS 0x200B
#define LE_SCAN_THROTTLE_PERCENT 50
#define ACL_TELEMETRY_WORD 0x0EFF

// 01 FC 08 01: vendor command 0xFC01, eight parameter bytes, the first one 1. The transfer must
// hold the whole command before its bytes are compared.
static const UCHAR HostPlatformResetCommand[4] = {0x01, 0xFC, 0x08, 0x01};
#define HOST_PLATFORM_RESET_COMMAND_BYTES 11

// Opcode, length and both 16-bit scan parameters.
#define LE_SCAN_PARAMETERS_MIN_BYTES 8
#define HCI_COMMAND_HEADER_BYTES 3
#define LE_SCAN_INTERVAL_MAX 0x4000 // 10.24 s, the largest LE scan interval

static VOID InspectDump(tFILTER_EXTENSION* Ctx, PCSTR Label, const UCHAR* Data, USHORT Length)
{
    if (TrafficPacketDumpEnabled()) {
        TraceHexDump(Ctx, Label, Data, Length, FALSE);
    }
}

_Use_decl_annotations_ BOOLEAN ThrottleLeScanParameters(tFILTER_EXTENSION* Context, PUCHAR Command,
                                                        ULONG Length)
{
    USHORT opcode;
    ULONG interval;
    ULONG window;
    BOOLEAN changed = FALSE;

    if (Context == NULL || Command == NULL || Length < 2) {
        return FALSE;
    }
    opcode = (USHORT)(Command[0] | (Command[1] << 8));

    if (Context->TestMode == 0 && opcode == HCI_OPCODE_LE_SET_SCAN_PARAMETERS &&
        Context->LeScanThrottle != 0 && Length >= LE_SCAN_PARAMETERS_MIN_BYTES &&
        (ULONG)Command[2] + HCI_COMMAND_HEADER_BYTES >= LE_SCAN_PARAMETERS_MIN_BYTES) {
        // The transfer and the command's own parameter length both cover the interval and the
        // window.
        interval = (ULONG)(Command[4] | (Command[5] << 8));
        window = (ULONG)(Command[6] | (Command[7] << 8));
        if (interval != 0 && window * 100 / interval > LE_SCAN_THROTTLE_PERCENT) {
            if (interval * 2 > LE_SCAN_INTERVAL_MAX) {
                // Doubled, the interval would not be a valid scan interval: the command passes
                // as it is.
                TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                         "LE scan interval %#x too large to throttle", (unsigned)interval);
            } else {
                interval *= 2;
                Command[4] = (UCHAR)(interval & 0xFF);
                Command[5] = (UCHAR)(interval >> 8);
                changed = TRUE;
            }
        }
    }

    Context->LastCommandOpcode = opcode;
    // Only the system time per command: the record converts it when it is read.
    HciDiagStamp(Context, HCI_DIAG_STAMP_CMD);
    return changed;
}

_Use_decl_annotations_ VOID InspectHostCommand(PURB Urb, tFILTER_EXTENSION* Ctx)
{
    PUCHAR buffer = NULL;
    USHORT length = 0;

    GetUrbTransferBuffer(Urb, &buffer, &length);
    if (buffer == NULL) {
        return;
    }
    InspectDump(Ctx, "CMD", buffer, length);

    if (length >= HOST_PLATFORM_RESET_COMMAND_BYTES &&
        RtlCompareMemory(buffer, HostPlatformResetCommand, sizeof(HostPlatformResetCommand)) ==
            sizeof(HostPlatformResetCommand)) {
        if (Ctx->HostPlatformResetRequested == 0) {
            TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "host asks for a platform reset");
        }
        Ctx->HostPlatformResetRequested = 1;
    }
    ThrottleLeScanParameters(Ctx, buffer, length);
}

// The image-load feature is on and the controller takes part in it.
static BOOLEAN InspectImageLoadFeatureActive(tFILTER_EXTENSION* Ctx)
{
    return (Ctx->DclPending != 0 && IsHwIdPairInList4x6(Ctx->Device)) ? TRUE : FALSE;
}

//
// Offers a received Command Complete to the matchers, in their fixed order. Each one that takes
// the event zeroes its opcode, so later ones see 0x0000.
//
static VOID InspectCommandComplete(tFILTER_EXTENSION* Ctx, PUCHAR Event, USHORT Length)
{
    WDFDEVICE device = Ctx->Device;
    USHORT length = Length;

    if (Ctx->ReadVersionWait.Pending != 0) {
        MatchReadVersionWakeComplete(Ctx, Event, Length);
    }
    // Either SAR generation may await a reply.
    if (Ctx->PowerSensor.SendState == 1) {
        MatchSensorSarCommandComplete(Ctx, Event, &length);
    }
    if (IsFeatureSupported(device, FEATURE_TILE) && Ctx->TileBtlc.Valid == 1) {
        length = Length;
        MatchTileCommandComplete(Ctx, Event, &length);
    }
    if (CfaIsFeatureActive(device)) {
        length = Length;
        MatchCfaCommandComplete(Ctx, Event, &length);
    }
    if (InspectImageLoadFeatureActive(Ctx)) {
        MatchImageLoadDdcComplete(Ctx, Event, Length);
    }
    if (Ctx->DockFlagD49 == 1) {
        MatchDockCommandComplete(Ctx, Event, Length);
    }
}

//
// A completed interrupt-IN read: one HCI event in Buffer, Length bytes received.
//
static VOID InspectReceivedEvent(tFILTER_EXTENSION* Ctx, PURB Urb, PUCHAR Buffer, USHORT Length)
{
    UCHAR code;

    InspectDump(Ctx, "EVT", Buffer, Length);
    if (Length < 2) {
        // Not even an event header: nothing to record or offer.
        return;
    }
    code = Buffer[0];
    Ctx->LastEventHeader = (USHORT)(Buffer[0] | (Buffer[1] << 8));
    HciDiagStamp(Ctx, HCI_DIAG_STAMP_EVT);

    if (code == HCI_EVENT_COMMAND_COMPLETE) {
        InspectCommandComplete(Ctx, Buffer, Length);
    }
    if (code == HCI_EVENT_VENDOR) {
        HandleVendorEventRead(Ctx, Urb);
    } else if (code == HCI_EVENT_HARDWARE_ERROR) {
        HandleHardwareErrorEvent(Ctx, Buffer, Length);
    }

    if (Ctx->EnableDebugDeviceInterface != 0 && Ctx->DbgDevice != NULL) {
        if (code == HCI_EVENT_COMMAND_COMPLETE || code == HCI_EVENT_COMMAND_STATUS) {
            if (DbgDevIfcIsCommandPending(Ctx->DbgDevice)) {
                MirrorEventToDebugInterface(Ctx, Buffer, Length);
            } else {
                Ctx->DbgEventDelivered = 0;
                DbgDevIfcKickCommandQueue(Ctx->DbgDevice);
            }
        } else {
            MirrorEventToDebugInterface(Ctx, Buffer, Length);
        }
    }
}

_Use_decl_annotations_ BOOLEAN InspectDataTransfer(PURB Urb, tFILTER_EXTENSION* Ctx,
                                                   BOOLEAN Completed, PBOOLEAN Intercepted)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
    BOOLEAN in = IsTransferDirectionIn(transfer->TransferFlags);
    USBD_PIPE_HANDLE pipe = transfer->PipeHandle;
    PUCHAR buffer = NULL;
    USHORT length = 0;

    *Intercepted = FALSE;

    if (!Completed && in) {
        // A read about to go down carries no data yet: only the pending events matter.
        if (pipe == Ctx->InterruptInPipeHandle && Ctx->PendingEvents != NULL &&
            WdfCollectionGetCount(Ctx->PendingEvents) != 0) {
            InjectPendingEvent(Ctx, Urb, Intercepted);
        }
        return TRUE;
    }

    GetUrbTransferBuffer(Urb, &buffer, &length);
    if (buffer == NULL) {
        return in;
    }

    if (!Completed) {
        if (pipe == Ctx->BulkOutPipeHandle) {
            InspectDump(Ctx, "ACL OUT", buffer, length);
        }
    } else if (in && pipe == Ctx->BulkInPipeHandle) {
        if (length >= 2 && (USHORT)(buffer[0] | (buffer[1] << 8)) == ACL_TELEMETRY_WORD &&
            TrafficPacketDumpEnabled()) {
            TraceHexLine(buffer, length);
        } else {
            InspectDump(Ctx, "ACL IN", buffer, length);
        }
    } else if (in && pipe == Ctx->InterruptInPipeHandle) {
        InspectReceivedEvent(Ctx, Urb, buffer, length);
    }
    return in;
}

//
// Transfer errors that mean the device is in trouble: report them once per recovery and ask for
// a product reset.
//
static VOID InspectReportTransferError(tFILTER_EXTENSION* Ctx, NTSTATUS Status,
                                       USBD_STATUS UsbStatus)
{
    BOOLEAN xactError = (UsbStatus == USBD_STATUS_XACT_ERROR) ? TRUE : FALSE;
    BOOLEAN noDevice = (Status == STATUS_NO_SUCH_DEVICE) ? TRUE : FALSE;
    UCHAR dump[HCI_DIAG_DUMP_SIZE];
    CHAR cmdText[HCI_DIAG_TIME_TEXT_SIZE];
    CHAR evtText[HCI_DIAG_TIME_TEXT_SIZE];
    NTSTATUS status;

    if (!xactError && !noDevice) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "transfer failed %#x usbd %#x",
                 (unsigned)Status, (unsigned)UsbStatus);
        return;
    }
    if (Ctx->CyclePortDone != 0) {
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE,
                 "transfer failed %#x usbd %#x, recovery already started", (unsigned)Status,
                 (unsigned)UsbStatus);
        return;
    }

    SnapshotHciDiag(Ctx, &Ctx->HciDiag);
    if (Ctx->EventLogEnabled == 1) {
        HciDiagBuildDump(&Ctx->HciDiag, dump);
        if (xactError) {
            WriteErrorLogEntry(Ctx->Device, EVTLOG_USBD_XACT_ERROR, dump, sizeof(dump),
                               L"USBD_STATUS_XACT_ERROR Error");
        }
        if (noDevice) {
            WriteErrorLogEntry(Ctx->Device, EVTLOG_NO_SUCH_DEVICE, dump, sizeof(dump),
                               L"STATUS_NO_SUCH_DEVICE Error");
        }
    }

    RtlZeroMemory(cmdText, sizeof(cmdText));
    RtlZeroMemory(evtText, sizeof(evtText));
    FormatHciDiagTimes(Ctx, cmdText, evtText);
    if (xactError && BtFdEventEnabled(&UsbdXactErrorEvent)) {
        EtwWriteEventSD2SDSD3(&UsbdXactErrorEvent, NULL, "1840 - USBD_STATUS_XACT_ERROR",
                              (ULONG)Status, Ctx->HciDiag.LastOpcode, cmdText,
                              Ctx->HciDiag.LastEvent, evtText, Ctx->HciDiag.DevicePowerState,
                              Ctx->HciDiag.TargetPowerState, Ctx->HciDiag.SystemPowerAction);
    }
    if (noDevice && BtFdEventEnabled(&NoSuchDeviceErrorEvent)) {
        EtwWriteEventSQDSDSD3(&NoSuchDeviceErrorEvent, NULL, "1841 - STATUS_NO_SUCH_DEVICE Error",
                              (ULONG64)(LONG64)(LONG)UsbStatus, Ctx->HciDiag.LastOpcode, cmdText,
                              Ctx->HciDiag.LastEvent, evtText, Ctx->HciDiag.DevicePowerState,
                              Ctx->HciDiag.TargetPowerState, Ctx->HciDiag.SystemPowerAction);
    }

    if (Ctx->DeviceResetInterfacePresent == 1 && Ctx->RecoveryDisabled == 0 && Ctx->TestMode == 0) {
        Ctx->RecoveryReason = RECOVERY_REASON_DEVICE_GONE;
        status = QueueProductReset(Ctx, NULL);
        if (!NT_SUCCESS(status)) {
            TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "QueueProductReset %#x",
                     (unsigned)status);
        }
    }
}

_Use_decl_annotations_ VOID FilterUrbCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                PWDF_REQUEST_COMPLETION_PARAMS Params,
                                                WDFCONTEXT Context)
{
    tFILTER_EXTENSION* ctx = (tFILTER_EXTENSION*)Context;
    NTSTATUS status = Params->IoStatus.Status;
    ULONG_PTR information = Params->IoStatus.Information;
    PURB urb = GetUrbFromRequest(Request);
    USBD_STATUS usbStatus;
    USHORT function;
    BOOLEAN ignored = FALSE;

    if (ctx == NULL || urb == NULL || ctx->ResetPending != 0) {
        WdfRequestCompleteWithInformation(Request, status, information);
        return;
    }
    usbStatus = urb->UrbHeader.Status;
    function = urb->UrbHeader.Function;

    if (status == STATUS_CANCELLED) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "URB %#x cancelled", (unsigned)function);
    } else if (!NT_SUCCESS(status) || USBD_ERROR(usbStatus)) {
        InspectReportTransferError(ctx, status, usbStatus);
    }

    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, information);
        return;
    }

    UsbTraceUrb(urb);
    WdfSpinLockAcquire(ctx->UrbInspectLock);
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        UsbTraceSelectConfiguration(urb);
        LearnPipeHandles(urb, ctx);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        UsbTraceSelectInterface(urb);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        InspectDataTransfer(urb, ctx, TRUE, &ignored);
        break;
    default:
        break;
    }
    WdfSpinLockRelease(ctx->UrbInspectLock);

    WdfRequestCompleteWithInformation(Request, status, information);
    // The URB belongs to the stack again: nothing below reads it.

    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && InspectImageLoadFeatureActive(ctx) &&
        ctx->DownloadState == 4 && ctx->DownloadWait.ExpectedOpcode != 0 &&
        ctx->DownloadWait.ReceivedOpcode == ctx->DownloadWait.ExpectedOpcode) {
        // The image-load step resumes only now that the stack holds the neutralised event.
        ctx->DownloadWait.ReceivedOpcode = 0;
        ctx->DownloadWait.ExpectedOpcode = 0;
        KeSetEvent(&ctx->DownloadWait.Event, IO_NO_INCREMENT, FALSE);
    }
}

// Command response timer, event predicates and helpers on the stack's URBs.
#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>

#include "AvqTrace.h"
#include "FilterExtension.h"
#include "VendorCmdHelpers.h"

//
// Creates CmdTimer: one-shot, passive level, parented to the device; serialised with the
// device except in test mode. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS CreateSyncCmdTimer(WDFDEVICE Device)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_TIMER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    WDF_TIMER_CONFIG_INIT(&config, SyncCmdTimerCallback);
    config.AutomaticSerialization = (ctx->TestMode == 1) ? FALSE : TRUE;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;

    status = WdfTimerCreate(&config, &attributes, &ctx->CmdTimer);
    if (!NT_SUCCESS(status)) {
        ctx->CmdTimer = NULL;
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "CreateSyncCmdTimer failed 0x%08X",
                 (unsigned)status);
    }
    return status;
}

_Use_decl_annotations_ VOID SyncCmdTimerCallback(WDFTIMER Timer)
{
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;

    if (ctx != NULL) {
        ctx->CmdTimerExpired = 1;
    }
}

//
// TRUE for the Command Complete or Command Status of Opcode. IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ BOOLEAN IsCmdResponseForOpcode(const UCHAR* Event, ULONG64 Length,
                                                      USHORT Opcode, PUCHAR EventCode)
{
    UCHAR low = (UCHAR)(Opcode & 0xFF);
    UCHAR high = (UCHAR)(Opcode >> 8);

    if (Event == NULL || Length < 6 || EventCode == NULL) {
        return FALSE;
    }
    if (Event[0] == HCI_EVENT_COMMAND_COMPLETE && Event[3] == low && Event[4] == high) {
        *EventCode = HCI_EVENT_COMMAND_COMPLETE;
        return TRUE;
    }
    if (Event[0] == HCI_EVENT_COMMAND_STATUS && Event[4] == low && Event[5] == high) {
        *EventCode = HCI_EVENT_COMMAND_STATUS;
        return TRUE;
    }
    return FALSE;
}

//
// A vendor event, or the Command Complete of a vendor command (word at bytes 1..2 with its six
// top bits set). Reads three bytes.
//
_Use_decl_annotations_ BOOLEAN IsVendorEvent(WDFDEVICE Device, const UCHAR* Event)
{
    UNREFERENCED_PARAMETER(Device);

    if (Event == NULL || Event[0] == 0) {
        return FALSE;
    }
    if (Event[0] == HCI_EVENT_VENDOR) {
        return TRUE;
    }
    return (Event[0] == HCI_EVENT_COMMAND_COMPLETE && Event[2] >= 0xFC) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN CaptureHardwareErrorEvent(WDFDEVICE Device, const UCHAR* Event)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (Event == NULL || ctx == NULL || Event[0] != HCI_EVENT_HARDWARE_ERROR) {
        return FALSE;
    }
    ctx->LastHardwareErrorCode = Event[2];
    return TRUE;
}

_Use_decl_annotations_ PURB GetUrbFromRequest(WDFREQUEST Request)
{
    PIRP irp;

    if (Request == NULL) {
        return NULL;
    }
    irp = WdfRequestWdmGetIrp(Request);
    if (irp == NULL) {
        return NULL;
    }
    return (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
}

//
// The transfer buffer of a transfer URB, or the system address of its MDL.
// IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID GetUrbTransferBuffer(PURB Urb, PUCHAR* Buffer, PUSHORT Length)
{
    PUCHAR buffer;

    if (Urb == NULL || Buffer == NULL || Length == NULL) {
        return;
    }
    // TransferBuffer, its length and MDL sit at the same place in every transfer URB.
    buffer = (PUCHAR)Urb->UrbBulkOrInterruptTransfer.TransferBuffer;
    if (buffer == NULL && Urb->UrbBulkOrInterruptTransfer.TransferBufferMDL != NULL) {
        buffer =
            (PUCHAR)MmGetSystemAddressForMdlSafe(Urb->UrbBulkOrInterruptTransfer.TransferBufferMDL,
                                                 NormalPagePriority | MdlMappingNoExecute);
    }
    *Buffer = buffer;
    *Length = (USHORT)(Urb->UrbBulkOrInterruptTransfer.TransferBufferLength & 0xFFFF);
}

_Use_decl_annotations_ BOOLEAN IsTransferDirectionIn(ULONG TransferFlags)
{
    return (TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN IsHostVendorCmdFC00(WDFREQUEST Request)
{
    PURB urb = GetUrbFromRequest(Request);
    PUCHAR buffer = NULL;
    USHORT length = 0;

    if (urb == NULL || urb->UrbHeader.Function != URB_FUNCTION_CLASS_DEVICE ||
        IsTransferDirectionIn(urb->UrbControlVendorClassRequest.TransferFlags)) {
        return FALSE;
    }
    GetUrbTransferBuffer(urb, &buffer, &length);
    return (buffer != NULL && length >= 3 && buffer[0] == 0x00 && buffer[1] == 0xFC) ? TRUE : FALSE;
}

//
// The host's command 0xFE3A. The opcode is read only from a transfer long enough to hold a
// command header.
//
_Use_decl_annotations_ BOOLEAN IsHostVendorCmdFE3A(PURB Urb)
{
    PUCHAR buffer = NULL;
    USHORT length = 0;

    if (Urb == NULL) {
        return FALSE;
    }
    GetUrbTransferBuffer(Urb, &buffer, &length);
    return (buffer != NULL && length >= 3 && buffer[0] == 0x3A && buffer[1] == 0xFE) ? TRUE : FALSE;
}

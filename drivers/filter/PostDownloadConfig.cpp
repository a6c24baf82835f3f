// Post-download configuration: the fixed order in which a controller that runs operational
// firmware is configured from the platform and the registry, the one-time-programmable DDC
// parameters and the registry's DDC pair records. PASSIVE_LEVEL, from D0 entry.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "DriverUtils.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "PlatformConfig.h"
#include "VendorCmdHelpers.h"

#define VENDOR_PARAM_DEFAULT 0x18
// The 3 bytes set aside are the HCI command header: two for the opcode and one for the parameter
// length. What remains is the largest record, its own length byte included, that fits into one
// command buffer.
#define DDC_RECORD_ROOM (HCI_PACKET_BUFFER_SIZE - 3)

static VOID ConfigTraceStep(tFILTER_EXTENSION* Context, PCSTR Step, NTSTATUS Status)
{
    if (!NT_SUCCESS(Status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "%s failed: 0x%08X", Step,
                 (unsigned)Status);
    }
}

// Any one of three checks is enough, and they are tried in order: the operational version class,
// the USB product ID and the hardware ID. The identity word is looked at only when TlvVersion is
// set.
static BOOLEAN ConfigWantsDeviceAddress(tFILTER_EXTENSION* Context)
{
    if (Context->TlvVersion && IsOperationalVersionClass2To5(HciReadLe32(
                                   Context->OperationalVersionTlv + TLV_OPER_POS_IDENTITY_WORD))) {
        return TRUE;
    }
    if (ClassifyUsbProductId(Context)) {
        return TRUE;
    }
    return IsHwId900Step0(HciReadLe32(Context->OperationalVersionTlv + TLV_POS_HWID_A));
}

_Use_decl_annotations_ NTSTATUS ConfigureControllerAfterDownload(WDFDEVICE Device)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    // Only the DDC pair records at the end change this value. Failures of the other steps appear
    // in the trace alone, so a caller that gets success cannot conclude that they all worked.
    NTSTATUS result = STATUS_SUCCESS;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    // Every step is best effort: its failure is traced and the next one runs.
    if (ConfigWantsDeviceAddress(ctx)) {
        DdcWriteBdAddress(Device);
    }
    ConfigTraceStep(ctx, "feature query 1", QueryControllerFeatures1(Device));
    // In test mode these two steps are left out, while the first feature query and the steps that
    // follow still run under their own conditions.
    if (ctx->TestMode == 0) {
        ConfigTraceStep(ctx, "feature query 2", QueryControllerFeatures2(Device));
        ConfigTraceStep(ctx, "vendor event mask", SetVendorEventMask(Device));
    }
    if (ctx->BrdsValid) {
        ConfigTraceStep(ctx, "BIOS transmit-power table", TxPwrApplyBiosTable(Device));
    }
    if (IsNewGenController(ctx) && ctx->EbrdValid == 1) {
        ConfigTraceStep(ctx, "dynamic SAR", TxPwrSetDynSar(Device, 0));
    }
    if (ctx->BrdsTable.Enable != 0 && IsOldGenController(ctx) && ctx->EbrdValid == 1) {
        ConfigTraceStep(ctx, "EBRD SAR", TxPwrSetDynSarEbrdRev1(Device, 0));
    }
    if (ctx->Sads.Valid) {
        ConfigTraceStep(ctx, "antenna diversity", ConfigureAntennaDiversity(Device));
    }
    if (ctx->AudioOffloadEnabled) {
        ConfigTraceStep(ctx, "audio offload", ConfigureAudioOffload(Device));
        ConfigTraceStep(ctx, "A2DP offload mask", MsftFeatureConfigA2dpOffload(Device));
    }
    ConfigTraceStep(ctx, "vendor parameter", SendVendorParamCmd(Device, VENDOR_PARAM_DEFAULT));
    if (IsHwIdPair400With410(ctx)) {
        ConfigTraceStep(ctx, "feature mask byte 1", MsftFeatureClearByte1Bit2(Device));
    }
    if (ctx->EventLogEnabled) {
        ConfigTraceStep(ctx, "fixed DDC entry", DdcWriteFixedTemplate(Device, TRUE));
    }
    if (ctx->WwanSkuSupport) {
        ConfigTraceStep(ctx, "biquad filter bypass", DdcWriteBiquadFilterBypass(Device));
    }
    if (ctx->PpagSendEnabled == 1 && ctx->PpagMode != PPAG_MODE_INVALID) {
        ConfigTraceStep(ctx, "PPAG flags", SendVendorCmdFE0B(Device, ctx->PpagMode));
    }
    // DclPending stays set only if the controller is in the list and the enable write succeeded. A
    // failed write or a controller outside the list clears it, so after this block a nonzero value
    // means the feature was enabled in this run.
    if (ctx->DclPending && IsHwIdPairInList4x6(Device)) {
        NTSTATUS dcl = DdcWriteEnableDclFeature(Device);
        ConfigTraceStep(ctx, "DCL enable", dcl);
        if (!NT_SUCCESS(dcl)) {
            ctx->DclPending = 0;
        }
    } else {
        ctx->DclPending = 0;
    }
    SnapshotPlatformConfig(Device);
    if (IsNewGenController(ctx)) {
        ReadOtpDdcParams(Device);
    }
    // With the option on but no records stored, LoadDdcConfigBlob returns STATUS_UNSUCCESSFUL, and
    // that becomes the result of the whole configuration.
    if (ctx->EnableDdcLvPairConfig != 0) {
        result = LoadDdcConfigBlob(ctx);
        ConfigTraceStep(ctx, "DDC pair records", result);
    }
    return result;
}

//
// Sends the registry's DDC records, one DDC write each. The context's buffer and length are
// only read, so the records go again after every download.
//
_Use_decl_annotations_ NTSTATUS LoadDdcConfigBlob(tFILTER_EXTENSION* Context)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    // This start value is what an empty buffer returns, since the loop then never runs; the first
    // accepted record turns it into success.
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    const UCHAR* cursor;
    ULONG64 remaining;

    if (Context == NULL || Context->Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    cursor = Context->DdcLvPairBuffer;
    remaining = Context->DdcLvPairLength;
    // The stored length is checked against the buffer before any byte is read, because the loop
    // relies on it alone to know where the records end.
    if (remaining > sizeof(Context->DdcLvPairBuffer)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "DDC pair length %u too large",
                 (unsigned)remaining);
        return STATUS_UNSUCCESSFUL;
    }

    while (remaining != 0) {
        // The first byte counts the bytes after it, so the whole record is one longer. A first
        // byte of 4 gives a record of 5 bytes and a command of 3 + 5 = 8. A first byte of 0 still
        // gives 1, so the cursor always moves and the loop ends.
        ULONG64 recordLength = (ULONG64)cursor[0] + 1;
        ULONG64 eventLength = sizeof(event);
        NTSTATUS status;

        // The first test keeps the copy inside the stored data, the second inside the command
        // buffer. Records sent before a bad one stay applied; there is no rollback.
        if (recordLength > remaining || recordLength > DDC_RECORD_ROOM) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE,
                     "DDC record of %u bytes with %u left", (unsigned)recordLength,
                     (unsigned)remaining);
            return STATUS_UNSUCCESSFUL;
        }

        RtlZeroMemory(&command, sizeof(command));
        // HCI opcodes travel low byte first, so 0xFC8B goes out as 0x8B, 0xFC. The record follows
        // the length byte unchanged, with its own length byte still in front.
        command.Bytes[0] = (UCHAR)(DDC_WRITE_OPCODE_FC8B & 0xFF);
        command.Bytes[1] = (UCHAR)(DDC_WRITE_OPCODE_FC8B >> 8);
        command.Bytes[2] = (UCHAR)recordLength;
        RtlCopyMemory(command.Bytes + 3, cursor, (SIZE_T)recordLength);

        // The event is cleared for each record, so the checks and the trace below cannot pick up
        // bytes from the previous reply. In a Command Complete event, bytes 3 and 4 hold the
        // opcode and byte 5 the status, hence the minimum of 6 bytes.
        RtlZeroMemory(&event, sizeof(event));
        status = HciSendCommandWaitEvent(Context->Device, &command, 3 + recordLength, &event,
                                         &eventLength, HCI_EVENT_COMMAND_COMPLETE);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "DDC record failed: 0x%08X",
                     (unsigned)status);
            return status;
        }
        // Only the DDC write's own Command Complete with status 0 counts.
        if (eventLength < 6 || event.Bytes[3] != (DDC_WRITE_OPCODE_FC8B & 0xFF) ||
            event.Bytes[4] != (DDC_WRITE_OPCODE_FC8B >> 8) || event.Bytes[5] != 0) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE,
                     "DDC record refused (%u bytes, status 0x%02X)", (unsigned)eventLength,
                     event.Bytes[5]);
            return STATUS_UNSUCCESSFUL;
        }
        remaining -= recordLength;
        cursor += recordLength;
        result = STATUS_SUCCESS;
    }
    return result;
}

// DDC items kept from the one-time-programmable area and the DdcParams byte each goes to.
static const struct {
    // Id is the item asked for and Slot the index into DdcParams. The slots are not consecutive: 4
    // is not written from this table, so the position in the table cannot stand in for Slot.
    USHORT Id;
    UCHAR Slot;
} OtpDdcItems[] = {
    {0x0119, 0}, {0x011B, 1}, {0x011C, 2}, {0x0149, 3}, {0x0168, 5},
};

_Use_decl_annotations_ VOID ReadOtpDdcParams(WDFDEVICE Device)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UCHAR buffer[OTP_DDC_BUFFER_SIZE];

    if (ctx == NULL) {
        return;
    }
    for (ULONG i = 0; i < ARRAYSIZE(OtpDdcItems); i++) {
        // DdcRead takes the buffer size in and gives the item length back through the same
        // variable, so it must be set again for each item.
        ULONG length = sizeof(buffer);
        NTSTATUS status;

        RtlZeroMemory(buffer, sizeof(buffer));
        status = DdcRead(Device, OtpDdcItems[i].Id, buffer, &length);
        // Only the first byte of an item is kept, so a successful read of length 0 counts as not
        // read.
        if (NT_SUCCESS(status) && length >= 1) {
            ctx->DdcParams[OtpDdcItems[i].Slot] = buffer[0];
        } else {
            // Writing 0 removes a value kept from an earlier run. The byte alone therefore does
            // not tell an item that reads as 0 from one that could not be read; the trace does.
            ctx->DdcParams[OtpDdcItems[i].Slot] = 0;
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "DDC item 0x%04X not read: 0x%08X",
                     (unsigned)OtpDdcItems[i].Id, (unsigned)status);
        }
    }
}

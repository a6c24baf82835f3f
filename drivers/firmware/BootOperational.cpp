// Boot into operational firmware: after an accepted secure download the controller still runs
// its bootloader; one of six fixed boot commands, chosen by controller variant, starts the new
// firmware, which announces itself with the boot-up vendor event. PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "VendorCmdHelpers.h"

// Boot commands: the vendor reset with reset kind 2 (boot the downloaded image); byte 4 names
// the variant, bytes 7..10 the boot address.
const UCHAR BootFirmwareTemplates[BootTemplateCount][BOOT_FIRMWARE_CMD_LENGTH] = {
    {0x01, 0xFC, 0x08, 0x02, 0x0A, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00}, // legacy A
    {0x01, 0xFC, 0x08, 0x02, 0x0B, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00}, // legacy B
    {0x01, 0xFC, 0x08, 0x02, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00}, // legacy C
    {0x01, 0xFC, 0x08, 0x02, 0x1A, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x00}, // TLV A
    {0x01, 0xFC, 0x08, 0x02, 0x1B, 0x00, 0x01, 0x00, 0x80, 0x0C, 0x00}, // TLV B
    {0x01, 0xFC, 0x08, 0x02, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00}, // TLV C
};

// Build number, week, year and patch number of the variant-20 firmware that boots like
// variant 19.
const UCHAR BootLegacyReferenceBuild[4] = {0x01, 0x27, 0x13, 0x00};

#define BOOT_VARIANT_19 19
#define BOOT_VARIANT_20 20
#define BOOT_VARIANT_21 21
#define VS_EVT_BOOT_UP_PLEN 0x07
#define VS_EVT_BOOT_UP_SUBCODE 0x02

_Use_decl_annotations_ NTSTATUS SelectLegacyBootTemplate(const UCHAR* LegacyReply,
                                                         BOOT_TEMPLATE* Template)
{
    if (LegacyReply == NULL || Template == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (LegacyReply[LEGACY_VER_HW_VARIANT]) {
    case BOOT_VARIANT_19:
        *Template = BootTemplateLegacyA;
        break;
    case BOOT_VARIANT_20:
        *Template =
            (RtlCompareMemory(LegacyReply + LEGACY_VER_FW_BUILD_NUM, BootLegacyReferenceBuild,
                              sizeof(BootLegacyReferenceBuild)) == sizeof(BootLegacyReferenceBuild))
                ? BootTemplateLegacyA
                : BootTemplateLegacyB;
        break;
    case BOOT_VARIANT_21:
        *Template = BootTemplateLegacyB;
        break;
    default:
        *Template = BootTemplateLegacyC;
        break;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS SelectTlvBootTemplate(tFILTER_EXTENSION* Context,
                                                      BOOT_TEMPLATE* Template)
{
    if (Context == NULL || Template == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsHwIdInList7b(Context)) {
        *Template = BootTemplateTlvC;
    } else if (Context->BootVersionTlv[TLV_BOOT_POS_IMAGE_TYPE] == TLV_IMAGE_TYPE_BOOTLOADER) {
        *Template = BootTemplateTlvA;
    } else {
        *Template = BootTemplateTlvB;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ BOOLEAN IsBootUpEvent(const UCHAR* Event, ULONG64 Length)
{
    // Bytes 4 and 8 may hold anything, but the event must be long enough to carry them.
    if (Event == NULL || Length < BOOT_UP_EVENT_MIN) {
        return FALSE;
    }
    return (Event[0] == HCI_EVENT_VENDOR && Event[1] == VS_EVT_BOOT_UP_PLEN &&
            Event[2] == VS_EVT_BOOT_UP_SUBCODE && Event[3] == 0x00 &&
            (Event[5] == 1 || Event[5] == 2) && (Event[6] == 0 || Event[6] == 2) &&
            (Event[7] == 0x00 || Event[7] == 0xFF))
               ? TRUE
               : FALSE;
}

//
// Reads the one event that follows the boot command; only an accepted boot-up event counts.
//
_Use_decl_annotations_ NTSTATUS WaitBootUpEvent(WDFDEVICE Device, PUCHAR Booted)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER event;
    ULONG64 length = sizeof(event);
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    if (Booted == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Booted = 0;

    RtlZeroMemory(&event, sizeof(event));
    status = HciReadEventWithRetry(target, &event, &length, ctx->InterruptInPipe);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "boot-up event read failed: 0x%08X",
                 (unsigned)status);
        return status;
    }
    if (!IsBootUpEvent(event.Bytes, length)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE,
                 "not a boot-up event (code 0x%02X, %u bytes)", event.Bytes[0], (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    *Booted = 1;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS BootOperationalFirmware(WDFDEVICE Device)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER command;
    BOOT_TEMPLATE choice = BootTemplateLegacyC;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    UCHAR booted = 0;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = (ctx->TlvVersion == 1) ? SelectTlvBootTemplate(ctx, &choice)
                                    : SelectLegacyBootTemplate(ctx->LegacyVersion, &choice);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlZeroMemory(&command, sizeof(command));
    RtlCopyMemory(command.Bytes, BootFirmwareTemplates[choice], BOOT_FIRMWARE_CMD_LENGTH);
    status = HciSendCommandWithRetry(target, &command, BOOT_FIRMWARE_CMD_LENGTH, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "boot command not sent: 0x%08X",
                 (unsigned)status);
        return status;
    }
    return WaitBootUpEvent(Device, &booted);
}

// Patch download for controllers that run from ROM.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"
#include "DriverUtils.h"
#include "FwLoader.h"
#include "FwTrace.h"
#include "HciTransport.h"
#include "AvqStatus.h"
#include "VendorCmdHelpers.h"

// Downloads a patch by opening the loader with the stored version reply, sending each command it
// yields and waiting for the answer before the next one goes out. The loader's verdict steers the
// start: a patch that is not needed ends the work with success, and an older patch first gets two
// fixed memory patches and an HCI reset. Manufacturer mode, where the controller needs it, is
// entered before the stream and left at its end or after a rejected command. The fixed commands
// share one helper that sends and checks the reply.
#define PATCH_KEY_OFFSET 6
#define MANUFACTURER_MODE_OPCODE 0xFC11
#define MANUFACTURER_MODE_LENGTH 5
#define MANUFACTURER_MODE_EXIT_VARIANT_BYTE 4
#define MEMORY_PATCH_OPCODE 0xFC8E
// 209 bytes are the 3-byte command header and 206 parameter bytes, the 0xCE in the header's length
// byte.
#define MEMORY_PATCH_LENGTH 209
#define PATCH_RESULT_OPCODE 0xFC2F
#define VS_EVT_PATCH_RESULT 0x19
#define PATCH_VARIANT_PACE_MS 2

static const UCHAR ManufacturerModeEnterCmd[MANUFACTURER_MODE_LENGTH] = {0x11, 0xFC, 0x02, 0x01,
                                                                         0x00};
static const UCHAR ManufacturerModeExitCmd[MANUFACTURER_MODE_LENGTH] = {0x11, 0xFC, 0x02, 0x00,
                                                                        0x00};

// Two fixed memory patches for a controller that already carries an older patch: a 32-bit
// address, a length byte and the bytes to write; the rest of the 206 parameter bytes is zero.
static const UCHAR MemoryPatchCmd1[MEMORY_PATCH_LENGTH] = {0x8E, 0xFC, 0xCE, 0x00, 0x10, 0x02,
                                                           0x00, 0x04, 0x00, 0xBF, 0x70, 0x47};
// Twelve bytes are listed; the language sets the other 197 of the 209 to zero.
static const UCHAR MemoryPatchCmd2[MEMORY_PATCH_LENGTH] = {0x8E, 0xFC, 0xCE, 0x40, 0x12, 0x02,
                                                           0x00, 0x04, 0x01, 0x20, 0x70, 0x47};

static USHORT PatchOpcodeOf(const UCHAR* Packet)
{
    // HCI sends opcodes low byte first, so the bytes 0x11, 0xFC give 0xFC11.
    return (USHORT)(Packet[0] | (Packet[1] << 8));
}

// A Command Complete for Opcode with status 0.
static BOOLEAN PatchCompleteOk(const HCI_PACKET_BUFFER* Event, ULONG64 Length, USHORT Opcode)
{
    // The length is tested first, so bytes 3 to 5 are judged only if they were received: bytes 3
    // and 4 hold the opcode being answered and byte 5 its status. A completion for another opcode
    // counts as a failure, not as something to wait past.
    return (Length >= 6 && Event->Bytes[0] == HCI_EVENT_COMMAND_COMPLETE &&
            (USHORT)(Event->Bytes[3] | (Event->Bytes[4] << 8)) == Opcode && Event->Bytes[5] == 0)
               ? TRUE
               : FALSE;
}

// Sends a fixed command and awaits its Command Complete for Opcode with status 0.
static NTSTATUS PatchSendFixed(WDFDEVICE Device, const UCHAR* Command, ULONG Length, USHORT Opcode)
{
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    ULONG64 eventLength = sizeof(event);
    NTSTATUS status;

    RtlZeroMemory(&command, sizeof(command));
    // The event is zeroed because the trace below prints byte 5 even when the reply was too short
    // to contain it.
    RtlZeroMemory(&event, sizeof(event));
    // Length must fit the packet buffer and is not checked here; the longest command passed in is
    // the 209-byte memory patch.
    RtlCopyMemory(command.Bytes, Command, Length);
    status = HciSendCommandWaitEvent(Device, &command, Length, &event, &eventLength,
                                     HCI_EVENT_COMMAND_COMPLETE);
    if (!NT_SUCCESS(status)) {
        FwTrace(TRACE_LEVEL_ERROR, "command 0x%04X: 0x%08X", (unsigned)Opcode, (unsigned)status);
        return status;
    }
    if (!PatchCompleteOk(&event, eventLength, Opcode)) {
        FwTrace(TRACE_LEVEL_ERROR, "command 0x%04X rejected (status 0x%02X)", (unsigned)Opcode,
                event.Bytes[5]);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EnterManufacturerMode(_In_ WDFDEVICE Device)
{
    PAGED_CODE();
    return PatchSendFixed(Device, ManufacturerModeEnterCmd, MANUFACTURER_MODE_LENGTH,
                          MANUFACTURER_MODE_OPCODE);
}

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS
    ExitManufacturerMode(_In_ WDFDEVICE Device, _In_ UCHAR Override, _In_ UCHAR AfterPatch)
{
    UCHAR command[MANUFACTURER_MODE_LENGTH];

    PAGED_CODE();

    RtlCopyMemory(command, ManufacturerModeExitCmd, sizeof(command));
    // The exit command has three forms, told apart by byte 4: 0 from the table when Override is
    // not 1, 2 when a patch was downloaded, and 1 when it was not. The table is constant, so the
    // byte is changed in a local copy.
    if (Override == 1) {
        command[MANUFACTURER_MODE_EXIT_VARIANT_BYTE] = (AfterPatch != 0) ? 2 : 1;
    }
    return PatchSendFixed(Device, command, MANUFACTURER_MODE_LENGTH, MANUFACTURER_MODE_OPCODE);
}

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ApplyMemoryPatches(_In_ WDFDEVICE Device)
{
    NTSTATUS patch;
    NTSTATUS status;

    PAGED_CODE();

    if (!NT_SUCCESS(EnterManufacturerMode(Device))) {
        return STATUS_UNSUCCESSFUL;
    }
    // The patch result is kept apart from the exit result, so a failed patch does not skip leaving
    // manufacturer mode. The second patch is sent only if the first was accepted.
    patch = PatchSendFixed(Device, MemoryPatchCmd1, MEMORY_PATCH_LENGTH, MEMORY_PATCH_OPCODE);
    if (NT_SUCCESS(patch)) {
        patch = PatchSendFixed(Device, MemoryPatchCmd2, MEMORY_PATCH_LENGTH, MEMORY_PATCH_OPCODE);
    }
    status = ExitManufacturerMode(Device, 0, 0);
    if (!NT_SUCCESS(patch) || !NT_SUCCESS(status)) {
        FwTrace(TRACE_LEVEL_ERROR, "memory patches 0x%08X, exit 0x%08X", (unsigned)patch,
                (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    // The reset is sent only after both patches and the exit have succeeded; on any failure the
    // function returns before it.
    if (!NT_SUCCESS(SendHciReset(Device))) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The reply to one bseq command: its Command Complete, or the patch result for 0xFC2F.
static BOOLEAN PatchReplyOk(const HCI_PACKET_BUFFER* Command, const HCI_PACKET_BUFFER* Event,
                            ULONG64 Length)
{
    USHORT opcode = PatchOpcodeOf(Command->Bytes);

    // A vendor event carries no opcode, so it is matched by its subcode in byte 2 and judged by
    // the result in byte 3, which needs at least 4 bytes. Such an event is expected only for
    // PATCH_RESULT_OPCODE, because the caller chooses the awaited event code by opcode.
    if (Event->Bytes[0] == HCI_EVENT_VENDOR) {
        return (Length >= 4 && Event->Bytes[2] == VS_EVT_PATCH_RESULT && Event->Bytes[3] == 0)
                   ? TRUE
                   : FALSE;
    }
    return PatchCompleteOk(Event, Length, opcode);
}

_Use_decl_annotations_ NTSTATUS FwDownloadPatch(WDFDEVICE Device, UCHAR LoaderFlags)
{
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    PFW_LOADER_CONTEXT loader = NULL;
    FwLoaderStatus loaderStatus;
    tFILTER_EXTENSION* ctx;
    NTSTATUS status;
    BOOLEAN inManufacturerMode = FALSE;
    BOOLEAN rejected = FALSE;

    PAGED_CODE();

    ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    // The test keeps the subtraction below from wrapping. A reply of exactly 6 bytes passes it but
    // leaves a key of length 0, which the loader refuses as a bad argument.
    if (ctx == NULL || ctx->RawVersionLength < PATCH_KEY_OFFSET) {
        return STATUS_INVALID_PARAMETER;
    }
    loaderStatus =
        FwLoaderOpen(ctx->RawVersionResponse + PATCH_KEY_OFFSET,
                     (SIZE_T)ctx->RawVersionLength - PATCH_KEY_OFFSET, LoaderFlags, &loader);
    // A header warning is not accepted here although the loader hands back a context with it; that
    // context is closed at Exit.
    if (loader == NULL ||
        (loaderStatus != FW_LOADER_OK && loaderStatus != FW_LOADER_PATCH_NOT_NEEDED &&
         loaderStatus != FW_LOADER_OLDER_PATCH)) {
        FwTrace(TRACE_LEVEL_ERROR, "patch image not opened: %u", (unsigned)loaderStatus);
        // A missing or unreadable image gets its own status, so the caller can tell it from an
        // image that was found but refused.
        status = (loaderStatus == FW_LOADER_NOT_FOUND || loaderStatus == FW_LOADER_IO_ERROR)
                     ? AVQ_STATUS_FW_IMAGE_NOT_FOUND
                     : STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    // This ends before any command is sent, so the controller is left as it was.
    if (loaderStatus == FW_LOADER_PATCH_NOT_NEEDED) {
        FwTrace(TRACE_LEVEL_INFORMATION, "patch not needed");
        status = STATUS_SUCCESS;
        goto Exit;
    }
    // ApplyMemoryPatches enters and leaves manufacturer mode by itself and ends with a reset, so
    // the mode must be entered again below for the stream.
    if (loaderStatus == FW_LOADER_OLDER_PATCH) {
        status = ApplyMemoryPatches(Device);
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    }
    if (ctx->ManufacturerModeNeeded) {
        status = EnterManufacturerMode(Device);
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
        inManufacturerMode = TRUE;
    }

    for (;;) {
        // Both lengths are passed by pointer and may come back smaller, so they are set to full
        // capacity on each pass.
        ULONG length = sizeof(command.Bytes);
        ULONG64 eventLength = sizeof(event.Bytes);
        UCHAR awaited;

        RtlZeroMemory(&command, sizeof(command));
        RtlZeroMemory(&event, sizeof(event));
        loaderStatus = FwLoaderGetNextCommand(loader, command.Bytes, &length);
        if (loaderStatus == FW_LOADER_END) {
            status = STATUS_SUCCESS;
            if (ctx->ManufacturerModeNeeded) {
                // The variant for a completed patch is sent, and its status becomes the result of
                // the whole download: a failed exit fails a patch whose commands were all
                // accepted.
                status = ExitManufacturerMode(Device, 1, 1);
                inManufacturerMode = FALSE;
            }
            break;
        }
        if (loaderStatus != FW_LOADER_OK) {
            FwTrace(TRACE_LEVEL_ERROR, "patch stream error %u", (unsigned)loaderStatus);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The awaited event must be chosen before sending, since the command with
        // PATCH_RESULT_OPCODE is answered by a vendor event and the others by a Command Complete.
        awaited = (PatchOpcodeOf(command.Bytes) == PATCH_RESULT_OPCODE)
                      ? HCI_EVENT_VENDOR
                      : HCI_EVENT_COMMAND_COMPLETE;
        status = HciSendCommandWaitEvent(Device, &command, length, &event, &eventLength, awaited);
        if (!NT_SUCCESS(status)) {
            FwTrace(TRACE_LEVEL_ERROR, "patch command 0x%04X: 0x%08X",
                    (unsigned)PatchOpcodeOf(command.Bytes), (unsigned)status);
            break;
        }
        if (!PatchReplyOk(&command, &event, eventLength)) {
            // A rejected command is a failed patch, not a successful one.
            FwTrace(TRACE_LEVEL_ERROR, "patch command 0x%04X rejected",
                    (unsigned)PatchOpcodeOf(command.Bytes));
            status = STATUS_UNSUCCESSFUL;
            rejected = TRUE;
            break;
        }
        // Only this hardware variant is given a pause between commands; the others go on at once.
        if (IsLegacyHwVariant8Build3(ctx->LegacyVersion)) {
            DelayMs(PATCH_VARIANT_PACE_MS);
        }
    }

    // A controller left in manufacturer mode after a rejected command runs in the wrong mode.
    if (rejected && inManufacturerMode) {
        (VOID) ExitManufacturerMode(Device, 1, 0);
    }

Exit:
    // Every path after the open passes here, so a context returned with a refused status is
    // released as well.
    if (loader != NULL) {
        (VOID) FwLoaderClose(loader);
    }
    FwTrace(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
            "patch download: 0x%08X", (unsigned)status);
    return status;
}

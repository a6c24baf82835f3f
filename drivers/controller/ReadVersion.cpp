// Read Version exchange and the controller's identity; the boot-parameter read
// and the firmware status query that the identity code needs.
#include "CtlInternal.h"
#include "DriverUtils.h"
#include "HciTransport.h"
#include "DiagRecord.h"
#include "PendingEvents.h"

// Long form parameter: ask for every item the controller can report.
static const UCHAR ReadVersionShortCmd[3] = {0x05, 0xFC, 0x00};
// The opcode is stored low byte first, so 0x05, 0xFC stands for 0xFC05; the third byte counts the
// parameter bytes that follow, here one. That count has to change together with the number of
// parameters.
static const UCHAR ReadVersionLongCmd[4] = {0x05, 0xFC, 0x01, 0xFF};
static const UCHAR BootParamsCmd[3] = {0x0D, 0xFC, 0x00};
static const UCHAR FwStatusQueryCmd[3] = {0x0F, 0xFC, 0x00};

// The same opcode that BootParamsCmd carries as 0x0D, 0xFC. CtlJudgeBootParams searches replies
// for it, so the two must change together.
#define BOOT_PARAMS_OPCODE 0xFC0D
#define FW_STATUS_REPLY_MIN_LENGTH 10 // through the status word at bytes 6..9

// PASSIVE_LEVEL. Sends READ_VERSION_CMD and reads events until the reply;
// unrelated events are kept for the stack.
_Use_decl_annotations_ NTSTATUS ReadControllerVersion(WDFDEVICE Device, PUCHAR Buffer,
                                                      PULONG64 Length, BOOLEAN ShortForm)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command;
    ULONG64 commandLength;
    ULONG64 capacity;
    NTSTATUS status;

    // Length works in both directions: it brings in the size of Buffer and is overwritten with the
    // reply length on success alone, so after a failure it still holds the capacity.
    if (Buffer == NULL || Length == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no reply buffer: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (ShortForm) {
        CtlBuildCommand(&command, ReadVersionShortCmd, sizeof(ReadVersionShortCmd));
        commandLength = sizeof(ReadVersionShortCmd);
    } else {
        CtlBuildCommand(&command, ReadVersionLongCmd, sizeof(ReadVersionLongCmd));
        commandLength = sizeof(ReadVersionLongCmd);
    }

    status = HciSendCommandWithRetry(target, &command, commandLength, TRUE);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "READ_VERSION_CMD send failed: %#x", status);
        return status;
    }

    // The capacity is kept apart because readLength becomes the event's length after the read.
    // Reusing that value would offer the next read a smaller buffer after a short event.
    capacity = *Length;
    for (;;) {
        ULONG64 readLength = capacity;
        BOOLEAN isReply = FALSE;

        // Successive events share this buffer, so it is cleared to keep the bytes of a skipped
        // event from showing behind a shorter one.
        RtlZeroMemory(Buffer, capacity);
        // Bounds the loop while reads keep succeeding but bring nothing except unrelated events.
        // It sits at the top so that it is also tested after each queued event.
        if (ctx->CmdTimerExpired) {
            status = STATUS_UNSUCCESSFUL;
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "no version reply before the timer: %#x", status);
            break;
        }

        status = HciReadEventWithRetry(target, (PHCI_PACKET_BUFFER)Buffer, &readLength,
                                       ctx->InterruptInPipe);
        if (!NT_SUCCESS(status)) {
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "event read failed: %#x", status);
            break;
        }

        // An unrelated event comes back as STATUS_SUCCESS with isReply FALSE. An error here
        // therefore means that the version reply did arrive but has a bad form, which is why
        // status is tested before isReply.
        status = ValidateVersionReply(ctx, Buffer, readLength, &isReply);
        if (!NT_SUCCESS(status)) {
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "malformed version reply (%u bytes): %#x",
                        (unsigned)readLength, status);
            break;
        }

        // The next pass clears the buffer, so the event has to be queued before the loop
        // continues. If it cannot be kept, the whole exchange fails instead of losing the event
        // unnoticed.
        if (!isReply) {
            status = QueuePendingHciEvent(Device, Buffer, readLength);
            if (!NT_SUCCESS(status)) {
                CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "pending event not kept: %#x", status);
                break;
            }
            continue;
        }

        *Length = readLength;
        status = STATUS_SUCCESS;
        break;
    }

    // Success, timeout and errors inside the loop all meet here, so the timer is stopped however
    // the loop ended. New exits from the loop should use break, not return.
    HciStopCmdTimer(ctx);
    return status;
}

// Any IRQL. Tells the version reply from other events and checks its form.
_Use_decl_annotations_ NTSTATUS ValidateVersionReply(tFILTER_EXTENSION* Context, const UCHAR* Event,
                                                     ULONG64 Length, BOOLEAN* IsReply)
{
    UNREFERENCED_PARAMETER(Context);

    if (IsReply == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *IsReply = FALSE;
    // An event that is too short or carries another opcode is not an error: it returns success
    // with *IsReply FALSE, and ReadControllerVersion then queues it.
    if (Event == NULL || Length < READ_VERSION_LEGACY_LENGTH) {
        return STATUS_SUCCESS;
    }
    // Bytes 0 to 2 hold the event code, the length and the packet count, so the opcode is at bytes
    // 3 and 4. The length test has to come before this read.
    if (CtlReadLe16(Event + 3) != READ_VERSION_OPCODE) {
        return STATUS_SUCCESS;
    }

    *IsReply = TRUE;
    // The exact length decides the form: this one is judged by its hardware platform byte, a
    // longer one by its first tag. ParseReadVersionResponse makes the same choice, so keep both
    // tests alike.
    if (Length == READ_VERSION_LEGACY_LENGTH) {
        return (Event[LEGACY_VER_HW_PLATFORM] == LEGACY_HW_PLATFORM_VALUE) ? STATUS_SUCCESS
                                                                           : STATUS_UNSUCCESSFUL;
    }
    if (Length < READ_VERSION_TLV_MIN_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    // RawVersionLength holds one byte: a longer reply cannot be recorded.
    if (Length > READ_VERSION_MAX_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    return (Event[TLV_POS_FIRST_TAG] == TLV_FIRST_TAG) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Any IRQL. Copies the value of the first item with the tag.
_Use_decl_annotations_ NTSTATUS FindTlvInVersionEvent(const UCHAR* Event, ULONG64 Length, UCHAR Tag,
                                                      PUCHAR Value, PULONG64 Size)
{
    ULONG64 plen;
    ULONG64 remaining;
    ULONG64 position;

    // Eight bytes are six header bytes plus the tag and length of one item, the least that the
    // walk below can work on.
    if (Event == NULL || Value == NULL || Size == NULL || Length < 8) {
        return STATUS_INVALID_PARAMETER;
    }

    plen = Event[1];
    // Byte 1 counts the bytes after itself, so the event claims plen + 2 bytes in total and must
    // not claim more than were received. The lower limit of 6 keeps plen - 4 from wrapping and
    // leaves room for one item header.
    if (plen > Length - 2 || plen < 6) {
        return STATUS_UNSUCCESSFUL;
    }

    // Items start at byte 6; plen also counts the packet count, opcode and status, hence the 4
    // taken off. With plen = 10, remaining is 6; skipping an item with a one-byte value takes 3,
    // leaving 3 at position 9.
    remaining = plen - 4;
    position = 6;
    // position + remaining stays equal to the end of the event. A single leftover byte cannot hold
    // an item header, so it ends the search as not found.
    while (remaining >= 2) {
        UCHAR itemTag = Event[position];
        ULONG64 itemLength = Event[position + 1];

        // remaining is at least 2 here, so the subtraction cannot wrap. The test comes before the
        // tag comparison, so an overrunning item fails the search even when another tag was
        // wanted.
        if (itemLength > remaining - 2) {
            return STATUS_UNSUCCESSFUL;
        }
        if (itemTag == Tag) {
            // Size brings in the room at Value and returns the item's real length. That may be
            // smaller, even 0, so a caller that needs an exact width has to check Size after
            // success.
            if (*Size < itemLength) {
                return STATUS_INVALID_PARAMETER;
            }
            RtlCopyMemory(Value, Event + position + 2, itemLength);
            *Size = itemLength;
            return STATUS_SUCCESS;
        }
        remaining -= itemLength + 2;
        position += itemLength + 2;
    }
    // Tells a well-formed list without the tag apart from a broken one, which returns
    // STATUS_UNSUCCESSFUL.
    return STATUS_NOT_SUPPORTED;
}

// Goes through a local copy so that Destination and Source may be the same buffer; writing
// directly would overwrite bytes not yet read. For example, 01 02 03 04 05 06 becomes 06 05 04 03
// 02 01.
_Use_decl_annotations_ VOID ReverseBdAddress(PUCHAR Destination, const UCHAR* Source)
{
    UCHAR copy[BD_ADDRESS_LENGTH];

    RtlCopyMemory(copy, Source, sizeof(copy));
    for (int i = 0; i < BD_ADDRESS_LENGTH; ++i) {
        Destination[i] = copy[BD_ADDRESS_LENGTH - 1 - i];
    }
}

// The 0x900 bootloaders report the hardware id B that stays valid.
static BOOLEAN CtlKeepBootloaderHwIdB(tFILTER_EXTENSION* ctx)
{
    // CtlParseTlvIdentity records both ids from a bootloader reply; while either is zero there is
    // nothing to keep. The 0x900 test reads the bootloader copy, so the answer depends on what
    // that copy holds at the time of the call.
    return ctx->SavedHwIdA != 0 && ctx->SavedHwIdB != 0 &&
           CtlHwId(HciReadLe32(CtlBootCopy(ctx) + TLV_POS_HWID_A)) == 0x900;
}

static VOID CtlDumpControllerAddress(tFILTER_EXTENSION* ctx)
{
    TraceHexDump(ctx, "BdAddress_of_the_device", ctx->ControllerBdAddress, BD_ADDRESS_LENGTH, TRUE);
}

// TLV steps before the layout is known: image type and the copy of the reply.
static BOOLEAN CtlParseTlvCopies(const UCHAR* Reply, ULONG64 Length, tFILTER_EXTENSION* ctx)
{
    UCHAR imageType = 0;
    ULONG64 size = sizeof(imageType);
    NTSTATUS status;

    ctx->TlvVersion = 1;
    // Cleared before anything can fail, so a rejected reply leaves zeros here and not the data of
    // an earlier one.
    RtlZeroMemory(CtlOperCopy(ctx), READ_VERSION_OPER_COPY_LENGTH);

    status = FindTlvInVersionEvent(Reply, Length, TlvImageType, &imageType, &size);
    // An empty item is found successfully but writes nothing to imageType, so the size must be
    // checked as well as the status.
    if (!NT_SUCCESS(status) || size != 1) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "image type item missing or broken: %#x", status);
        return FALSE;
    }
    ctx->ImageType = imageType;

    if (imageType == TLV_IMAGE_TYPE_OPERATIONAL) {
        if (Length < READ_VERSION_OPER_COPY_LENGTH) {
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "operational reply too short: %u",
                        (unsigned)Length);
            return FALSE;
        }
        RtlCopyMemory(CtlOperCopy(ctx), Reply, READ_VERSION_OPER_COPY_LENGTH);
        // The saved id goes in after the copy, which would otherwise overwrite it. Only the stored
        // copy is patched; RawVersionResponse later receives the reply as it came.
        if (CtlKeepBootloaderHwIdB(ctx)) {
            CtlWriteLe32(CtlOperCopy(ctx) + TLV_POS_HWID_B, ctx->SavedHwIdB);
        }
        // Still sees the previous reply's BootloaderActive.
        if (!IsLegacyHwIdInList8(ctx)) {
            ctx->PpagSendEnabled = 1;
        }
        return TRUE;
    }

    // Any image type other than operational gets here, so the bootloader copy is also filled for
    // types that skip the FIPS step below.
    if (Length < READ_VERSION_BOOT_COPY_LENGTH) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "bootloader reply too short: %u", (unsigned)Length);
        return FALSE;
    }
    RtlCopyMemory(CtlBootCopy(ctx), Reply, READ_VERSION_BOOT_COPY_LENGTH);
    if (imageType == TLV_IMAGE_TYPE_BOOTLOADER) {
        UCHAR fips[4] = {0};
        ULONG64 fipsSize = sizeof(fips);

        status = FindTlvInVersionEvent(Reply, Length, TlvFipsErrorInfo, fips, &fipsSize);
        // The item may hold up to 4 bytes; a longer one fails in FindTlvInVersionEvent. A failure
        // leaves FipsBytes unchanged and does not fail the parse.
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(ctx->FipsBytes, fips, fipsSize);
        } else {
            CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "FIPS error info not read: %#x", status);
        }
    }
    return TRUE;
}

// Must run after CtlParseTlvCopies, which sets ImageType and fills the copies tested here. A
// bootloader reply supplies the flags, the address and the saved hardware ids; another image type
// clears the two mode flags and leaves the address and saved ids alone.
static VOID CtlParseTlvIdentity(const UCHAR* Reply, ULONG64 Length, tFILTER_EXTENSION* ctx)
{
    if (ctx->ImageType == TLV_IMAGE_TYPE_BOOTLOADER) {
        UCHAR unlock = 0;
        ULONG64 size = sizeof(unlock);
        NTSTATUS status;

        ctx->BootloaderActive = IsTlvImageType1(CtlBootCopy(ctx)) ? 1 : 0;
        ctx->ManufacturerModeNeeded = IsTlvImageTypeAtMost2(CtlBootCopy(ctx)) ? 1 : 0;
        ctx->PpagSendEnabled = ctx->BootloaderActive;
        ReverseBdAddress(ctx->ControllerBdAddress, Reply + TLV_BOOT_POS_BD_ADDRESS);
        CtlDumpControllerAddress(ctx);

        status = FindTlvInVersionEvent(Reply, Length, TlvUnlockState, &unlock, &size);
        if (NT_SUCCESS(status)) {
            ctx->VersionTlv60 = unlock;
        } else {
            CtlTraceDev(ctx, TRACE_LEVEL_WARNING, "unlock state not read: %#x", status);
        }
        // CtlKeepBootloaderHwIdB relies on these two values when a later reply comes from
        // operational firmware.
        ctx->SavedHwIdB = HciReadLe32(CtlBootCopy(ctx) + TLV_POS_HWID_B);
        ctx->SavedHwIdA = HciReadLe32(CtlBootCopy(ctx) + TLV_POS_HWID_A);
        return;
    }

    ctx->BootloaderActive = 0;
    ctx->ManufacturerModeNeeded = 0;
    if (CtlKeepBootloaderHwIdB(ctx)) {
        CtlWriteLe32(CtlBootCopy(ctx) + TLV_POS_HWID_B, ctx->SavedHwIdB);
    }
}

// Expects the legacy copy to be filled already. ImageType is derived from the firmware variant,
// and a bootloader's address is fetched with a second command; for other firmware
// ControllerBdAddress stays as it was.
static BOOLEAN CtlParseLegacyIdentity(tFILTER_EXTENSION* ctx)
{
    const UCHAR* legacy = CtlLegacyCopy(ctx);

    ctx->BootloaderActive = IsLegacyFwVariantBootloader(legacy) ? 1 : 0;
    if (ctx->BootloaderActive) {
        UCHAR params[BOOT_PARAMS_LENGTH] = {0};
        NTSTATUS status;

        ctx->ImageType = TLV_IMAGE_TYPE_BOOTLOADER;
        status = ReadBootParams(ctx->Device, params);
        if (!NT_SUCCESS(status)) {
            CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "boot parameters not read: %#x", status);
            return FALSE;
        }
        ReverseBdAddress(ctx->ControllerBdAddress, params + BOOT_PARAMS_POS_BD_ADDRESS);
    } else {
        ctx->ImageType = TLV_IMAGE_TYPE_OPERATIONAL;
    }
    ctx->ManufacturerModeNeeded = IsLegacyHwVariantAtMost10(legacy) ? 1 : 0;
    CtlDumpControllerAddress(ctx);
    return TRUE;
}

// PASSIVE_LEVEL (a legacy bootloader reply reads the boot parameters).
// Records the identity from a reply that ValidateVersionReply accepted.
_Use_decl_annotations_ BOOLEAN ParseReadVersionResponse(const UCHAR* Reply, ULONG64 Length,
                                                        tFILTER_EXTENSION* Context)
{
    if (Reply == NULL || Context == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no reply or context");
        return FALSE;
    }
    if (Length > READ_VERSION_MAX_LENGTH) {
        CtlTraceDev(Context, TRACE_LEVEL_ERROR, "reply of %u bytes does not fit", (unsigned)Length);
        return FALSE;
    }

    if (Length == READ_VERSION_LEGACY_LENGTH) {
        Context->TlvVersion = 0;
        RtlCopyMemory(CtlLegacyCopy(Context), Reply, READ_VERSION_LEGACY_LENGTH);
        if (!CtlParseLegacyIdentity(Context)) {
            return FALSE;
        }
    } else {
        if (!CtlParseTlvCopies(Reply, Length, Context)) {
            return FALSE;
        }
        CtlParseTlvIdentity(Reply, Length, Context);
    }

    // The raw reply is recorded last, so a failed parse keeps the previous one, although
    // TlvVersion and other fields may have changed by then. The cast depends on the maximum length
    // check above.
    Context->RawVersionLength = (UCHAR)Length;
    RtlCopyMemory(Context->RawVersionResponse, Reply, Length);
    return TRUE;
}

_Use_decl_annotations_ VOID UpdateLegacyVersionFlag(tFILTER_EXTENSION* Context)
{
    const UCHAR* legacy;

    if (Context == NULL) {
        return;
    }
    legacy = CtlLegacyCopy(Context);
    // Without this opcode the copy holds no version reply, so the flag is left as it is.
    if (CtlReadLe16(legacy + 3) != READ_VERSION_OPCODE) {
        return;
    }
    // Both limits must hold: variant 8 with build year 14 gives 1, while variant 9 or build year
    // 15 gives 0.
    Context->LeScanThrottle =
        (legacy[LEGACY_VER_HW_VARIANT] < 9 && legacy[LEGACY_VER_FW_BUILD_YEAR] < 15) ? 1 : 0;
}

// PASSIVE_LEVEL. The bring-up entry: read, parse and, for some bootloaders,
// the firmware status query.
_Use_decl_annotations_ NTSTATUS ReadAndParseVersion(tFILTER_EXTENSION* Context, PUCHAR Buffer,
                                                    PULONG64 Length, BOOLEAN ShortForm)
{
    PAGED_CODE();
    NTSTATUS status;

    if (Context == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no context: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    status = ReadControllerVersion(Context->Device, Buffer, Length, ShortForm);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(Context, TRACE_LEVEL_ERROR, "ReadControllerVersion failed: %#x", status);
        return status;
    }

    // ReadControllerVersion has replaced the capacity in *Length with the reply length, which the
    // parser uses to choose between the legacy and the TLV form.
    if (!ParseReadVersionResponse(Buffer, *Length, Context)) {
        status = STATUS_UNSUCCESSFUL;
        CtlTraceDev(Context, TRACE_LEVEL_ERROR, "ParseReadVersionResponse failed: %#x", status);
        return status;
    }

    // ImageType was set by the parser just now, for legacy replies too. The local flag merely
    // satisfies the query's argument check; the lasting result is FirmwareStatusFlag in the
    // context. A failed query is not fatal, since the identity is already recorded.
    if ((Context->ImageType == 1 || Context->ImageType == 2) && IsHwIdInList7(Context)) {
        UCHAR flag = 0;
        NTSTATUS queryStatus = QueryFirmwareStatusWord(Context->Device, &flag);

        if (!NT_SUCCESS(queryStatus)) {
            CtlTraceDev(Context, TRACE_LEVEL_WARNING, "firmware status query failed: %#x",
                        queryStatus);
        }
    }
    return STATUS_SUCCESS;
}

// Judges one event for CtlSendAndPoll. *result is written only together with CtlReplyDone; an
// unrelated event returns CtlReplyDrop and leaves it untouched.
static CTL_REPLY_ACTION CtlJudgeBootParams(WDFDEVICE Device, tFILTER_EXTENSION* ctx,
                                           const UCHAR* event, ULONG64 length, NTSTATUS readStatus,
                                           NTSTATUS* result)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ctx);
    UNREFERENCED_PARAMETER(readStatus);

    if (length <= 1) {
        *result = STATUS_UNSUCCESSFUL;
        return CtlReplyDone;
    }
    // 0x0E is the HCI Command Complete event. The length is tested before the opcode because bytes
    // 3 and 4 are both present only from length 5 on.
    if (event[0] != 0x0E || length < 5 || CtlReadLe16(event + 3) != BOOT_PARAMS_OPCODE) {
        return CtlReplyDrop;
    }
    // A reply too short to hold the 22 bytes is as bad as a failed one.
    *result =
        (event[5] == 0 && length >= 6 + BOOT_PARAMS_LENGTH) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    return CtlReplyDone;
}

// PASSIVE_LEVEL. Reads the 22 boot-parameter bytes; Params is written only
// on a good reply.
_Use_decl_annotations_ NTSTATUS ReadBootParams(WDFDEVICE Device, PUCHAR Params)
{
    PAGED_CODE();
    WDFIOTARGET target;
    tFILTER_EXTENSION* ctx;
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER reply;
    NTSTATUS status;

    if (Params == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no parameter buffer: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    CtlBuildCommand(&command, BootParamsCmd, sizeof(BootParamsCmd));
    status = CtlSendAndPoll(Device, ctx, target, &command, sizeof(BootParamsCmd), "BOOT_PARAMS_CMD",
                            CtlJudgeBootParams, &reply);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "boot parameters: %#x", status);
        return status;
    }
    // The parameters follow the status at byte 5. CtlJudgeBootParams demanded at least 6 + 22 = 28
    // bytes, so the copy stays within the reply.
    RtlCopyMemory(Params, reply.Bytes + 6, BOOT_PARAMS_LENGTH);
    return STATUS_SUCCESS;
}

// Reads the whole parameter block into a local buffer and hands out its first two bytes; on
// failure both outputs keep their old values.
_Use_decl_annotations_ NTSTATUS ReadBootParamBytes(WDFDEVICE Device, PUCHAR Byte0, PUCHAR Byte1)
{
    PAGED_CODE();
    UCHAR params[BOOT_PARAMS_LENGTH] = {0};
    NTSTATUS status;

    if (Byte0 == NULL || Byte1 == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = ReadBootParams(Device, params);
    if (NT_SUCCESS(status)) {
        *Byte0 = params[0];
        *Byte1 = params[1];
    }
    return status;
}

// PASSIVE_LEVEL. Flag = 1 when the status word's top byte is 0xFC..0xFF.
_Use_decl_annotations_ NTSTATUS QueryFirmwareStatusWord(WDFDEVICE Device, PUCHAR Flag)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    HCI_PACKET_BUFFER command;
    // Zeroed so that event[5] has a defined value in the error trace even when the reply is
    // shorter than six bytes.
    HCI_PACKET_BUFFER packet = {};
    PUCHAR event = packet.Bytes;
    ULONG64 eventLength = sizeof(packet);
    NTSTATUS status;
    ULONG word;

    if (ctx == NULL || Flag == NULL || WdfDeviceGetIoTarget(Device) == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "bad arguments: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *Flag = 0;

    CtlBuildCommand(&command, FwStatusQueryCmd, sizeof(FwStatusQueryCmd));
    status = HciSendCommandWaitEvent(Device, &command, sizeof(FwStatusQueryCmd), &packet,
                                     &eventLength, 0x0E);
    if (!NT_SUCCESS(status)) {
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "FW_STATUS_QUERY_CMD failed: %#x", status);
        return status;
    }
    if (eventLength < FW_STATUS_REPLY_MIN_LENGTH || event[5] != 0) {
        status = STATUS_UNSUCCESSFUL;
        CtlTraceDev(ctx, TRACE_LEVEL_ERROR, "status word reply bad (len %u, status %u): %#x",
                    (unsigned)eventLength, event[5], status);
        return status;
    }

    // The word is little-endian, so its top byte is byte 9: 00 00 00 FD at bytes 6 to 9 gives
    // 0xFD000000 and flag 1, while FB in the last place gives 0.
    word = HciReadLe32(event + 6);
    *Flag = ((word >> 24) >= 0xFC) ? 1 : 0;
    // Updated after a good reply only; a failed query leaves the earlier context value in place
    // although *Flag is already 0.
    ctx->FirmwareStatusFlag = *Flag;
    CtlTraceDev(ctx, TRACE_LEVEL_INFORMATION, "status word %#x, flag %u", word, *Flag);
    return STATUS_SUCCESS;
}

// Controller power and reset commands: the vendor ON and OFF command, HCI_Reset, the vendor
// reset into the bootloader and the recovery reset, the power-down command 0xFC3F, and the
// removal of a stale registry value for old controllers. Each sender polls the interrupt-IN
// pipe itself under the command timer. All run at PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqStatus.h"
#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "Recovery.h"
#include "VendorCmdHelpers.h"

// Controller-defined parameter bytes. Byte 3 of the reset commands is the reset kind the
// controller acts on: 0 restart into the bootloader, 1 full restart off the bus.
static const UCHAR OnCmdTemplate[4] = {0x0B, 0xFC, 0x01, 0x01};
// Differs from the ON command in the last byte alone. The sender uses the size of the ON template
// for both, so they must stay equally long.
static const UCHAR OffCmdTemplate[4] = {0x0B, 0xFC, 0x01, 0x00};
static const UCHAR HciResetCmd[3] = {0x03, 0x0C, 0x00};
static const UCHAR VendorResetToBootloader[11] = {0x01, 0xFC, 0x08, 0x00, 0x01, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00};
// Byte 3 is 1 here and 0 in the bootloader reset; the other bytes are identical. A slip in this
// one byte would take the controller off the bus while ResetToBootloader waits for its answer.
static const UCHAR VendorResetRecovery[11] = {0x01, 0xFC, 0x08, 0x01, 0x01, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00};
static const UCHAR VsFc3fCmd[3] = {0x3F, 0xFC, 0x00};

// Legacy controllers that cannot go back to their bootloader: platform 0x37, variant 0x13 with
// firmware built before week 28 of year 19.
#define RESET_LEGACY_PLATFORM 0x37
#define RESET_LEGACY_VARIANT 0x13
#define RESET_FIXED_BUILD_YEAR 19
#define RESET_FIXED_BUILD_WEEK 28

// Length must fit HCI_PACKET_BUFFER, as it is not checked here. Zeroing the buffer keeps old stack
// contents out of the bytes after the command.
static NTSTATUS PowerSend(WDFIOTARGET Target, const UCHAR* Bytes, ULONG Length, BOOLEAN ArmTimer)
{
    HCI_PACKET_BUFFER command;

    RtlZeroMemory(&command, sizeof(command));
    RtlCopyMemory(command.Bytes, Bytes, Length);
    return HciSendCommandWithRetry(Target, &command, Length, ArmTimer);
}

//
// Waits for the answer under the command timer (the transport's reply loop); stops the timer
// unless it fired. A read time-out while StopRetries is set (the ON command of D0 entry)
// becomes 0xC006000E.
//
static NTSTATUS PowerWaitLoop(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                              HCI_REPLY_JUDGE* Judge, BOOLEAN MapTimeout)
{
    // The deciding event stays local, so callers get the resulting status and cannot look at the
    // reply itself.
    HCI_PACKET_BUFFER event;
    ULONG64 length = sizeof(event);

    return HciPollForReply(Device, Context, Target, Judge, NULL,
                           MapTimeout ? HCI_POLL_TIMEOUT_IS_LOCKDOWN : 0, &event, &length);
}

// The expected reply is exactly six bytes, such as 0E 04 01 03 0C 00, and the length is tested
// before the bytes are read. The status in byte 5 is not looked at, so TRUE says that the reset
// was answered, not how.
_Use_decl_annotations_ BOOLEAN IsHciResetComplete(const UCHAR* Event, ULONG64 Length)
{
    return (Event != NULL && Length == 6 && Event[3] == (HCI_OPCODE_RESET & 0xFF) &&
            Event[4] == (HCI_OPCODE_RESET >> 8))
               ? TRUE
               : FALSE;
}

// Takes no length, so the caller must already know that at least five bytes arrived;
// JudgeVendorReset checks this before calling.
_Use_decl_annotations_ BOOLEAN IsVendorResetComplete(const UCHAR* Event)
{
    return (Event != NULL && Event[3] == (VENDOR_RESET_OPCODE_FC01 & 0xFF) &&
            Event[4] == (VENDOR_RESET_OPCODE_FC01 >> 8))
               ? TRUE
               : FALSE;
}

// Has the same precondition as IsVendorResetComplete: five bytes must be present, which JudgeFc3f
// checks first.
_Use_decl_annotations_ BOOLEAN IsVendorCmdFC3FComplete(const UCHAR* Event)
{
    return (Event != NULL && Event[3] == (VS_FC3F_OPCODE & 0xFF) &&
            Event[4] == (VS_FC3F_OPCODE >> 8))
               ? TRUE
               : FALSE;
}

// The first event for the ON/OFF opcode, in either form, ends the exchange. Events for anything
// else are queued and the wait goes on.
static HCI_REPLY_ACTION JudgeOnReply(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                     const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                     PVOID JudgeContext, NTSTATUS* Result)
{
    UCHAR code = 0;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    if (!IsCmdResponseForOpcode(Event, Length, ON_OFF_OPCODE, &code)) {
        return HciReplyQueue;
    }
    // Status 1 counts as success like 0. The event form is tested first because byte 5 of a
    // Command Status is the high half of the opcode; that form gives STATUS_UNSUCCESSFUL whatever
    // its own status byte holds.
    if (code == HCI_EVENT_COMMAND_COMPLETE && (Event[5] == 0 || Event[5] == 1)) {
        *Result = STATUS_SUCCESS;
    } else {
        *Result = STATUS_UNSUCCESSFUL;
    }
    return HciReplyDone;
}

//
// The vendor ON (awaits its answer) or OFF (does not) command.
//
_Use_decl_annotations_ NTSTATUS SendVendorOnOffCmdFC0B(WDFDEVICE Device, BOOLEAN On)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Checked before the send, so a device already marked as removed gets no command.
    if (ctx->Removed) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "device removed: 0x%08X",
                 (unsigned)STATUS_DEVICE_REMOVED);
        return STATUS_DEVICE_REMOVED;
    }

    // The timer is armed for either command, which is why the OFF path has to stop it itself.
    status = PowerSend(target, On ? OnCmdTemplate : OffCmdTemplate, sizeof(OnCmdTemplate), TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s send failed: 0x%08X", On ? "ON" : "OFF",
                 (unsigned)status);
        return status;
    }
    // OFF skips the reply loop, which would otherwise stop the timer. Left running, the timer
    // would expire with no exchange to end.
    if (!On) {
        HciStopCmdTimer(ctx);
        return STATUS_SUCCESS;
    }

    // TRUE asks for the time-out mapping, so a controller that stays silent during D0 entry can be
    // told from other failures by its status.
    status = PowerWaitLoop(Device, ctx, target, JudgeOnReply, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "ON failed: 0x%08X", (unsigned)status);
    }
    return status;
}

// Events other than the awaited reply keep the wait going. Vendor events are dropped, because
// queuing them would present them a second time; the rest are queued.
static HCI_REPLY_ACTION JudgeHciReset(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                      const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                      PVOID JudgeContext, NTSTATUS* Result)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    if (IsHciResetComplete(Event, Length)) {
        *Result = STATUS_SUCCESS;
        return HciReplyDone;
    }
    // Vendor events already went to the vendor-event handler inside the read.
    return IsVendorEvent(Device, Event) ? HciReplyDrop : HciReplyQueue;
}

//
// HCI_Reset, sent once with a long transfer time-out on the way to D3, and awaited 200 ms.
//
_Use_decl_annotations_ NTSTATUS SendHciReset(WDFDEVICE Device)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER command;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlZeroMemory(&command, sizeof(command));
    RtlCopyMemory(command.Bytes, HciResetCmd, sizeof(HciResetCmd));
    // In D3 the command gets a single attempt with its own transfer time-out; in other power
    // states the usual retries apply. Neither send arms the timer, since it is started below with
    // the period meant for this reset.
    if (ctx->DevicePowerState == WdfPowerDeviceD3 ||
        ctx->DevicePowerState == WdfPowerDeviceD3Final) {
        status = HciSendCommandOnce(target, &command, sizeof(HciResetCmd),
                                    HCI_RESET_LOW_POWER_TIMEOUT_MS, FALSE);
    } else {
        status = HciSendCommandWithRetry(target, &command, sizeof(HciResetCmd), FALSE);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "HCI_Reset send failed: 0x%08X",
                 (unsigned)status);
        return status;
    }

    // Cleared before the timer starts; in the reverse order an expiry arriving in between would be
    // erased.
    ctx->CmdTimerExpired = 0;
    if (ctx->CmdTimer != NULL) {
        WdfTimerStart(ctx->CmdTimer, WDF_REL_TIMEOUT_IN_MS(HCI_RESET_WAIT_MS));
    }
    status = PowerWaitLoop(Device, ctx, target, JudgeHciReset, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "HCI_Reset not answered: 0x%08X",
                 (unsigned)status);
    }
    return status;
}

//
// The recovery reset: the controller restarts and leaves the bus; nothing answers.
//
_Use_decl_annotations_ NTSTATUS SendVendorResetAsync(tFILTER_EXTENSION* Context)
{
    // There is no reply loop here, so the returned status covers the issuing of the send and says
    // nothing about the controller's restart. Unlike the other exported senders in this file, it
    // takes the context instead of the device and has no PAGED_CODE check.
    WDFIOTARGET target;
    NTSTATUS status;

    if (Context == NULL || Context->Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    target = WdfDeviceGetIoTarget(Context->Device);
    status = HciSendCommandAsync(target, VendorResetRecovery, sizeof(VendorResetRecovery));
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "recovery reset not sent: 0x%08X",
                 (unsigned)status);
    }
    return status;
}

static HCI_REPLY_ACTION JudgeVendorReset(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                         const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                         PVOID JudgeContext, NTSTATUS* Result)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    // The length test must stay first: it protects Event[0], Event[5] and the two opcode bytes
    // that IsVendorResetComplete reads unchecked. Events that do not match are dropped, not
    // queued.
    if (Length < 6 || Event[0] != HCI_EVENT_COMMAND_COMPLETE || !IsVendorResetComplete(Event)) {
        return HciReplyDrop;
    }
    *Result = (Event[5] == 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    return HciReplyDone;
}

static BOOLEAN ResetIsUnsupportedLegacyFirmware(tFILTER_EXTENSION* Context)
{
    const UCHAR* legacy = Context->LegacyVersion;

    // A non-zero TlvVersion rules the controller out before the legacy version bytes can decide
    // anything.
    if (Context->TlvVersion != 0 || legacy[LEGACY_VER_HW_PLATFORM] != RESET_LEGACY_PLATFORM ||
        legacy[LEGACY_VER_HW_VARIANT] != RESET_LEGACY_VARIANT) {
        return FALSE;
    }
    // The year is compared first and the week only within year 19. Year 18 week 50 and year 19
    // week 27 are too old; year 19 week 28 and year 20 week 1 are not.
    return (legacy[LEGACY_VER_FW_BUILD_YEAR] < RESET_FIXED_BUILD_YEAR ||
            (legacy[LEGACY_VER_FW_BUILD_YEAR] == RESET_FIXED_BUILD_YEAR &&
             legacy[LEGACY_VER_FW_BUILD_WEEK] < RESET_FIXED_BUILD_WEEK))
               ? TRUE
               : FALSE;
}

//
// Brings a controller that runs operational firmware back to its bootloader and confirms it
// from a fresh version reply. STATUS_NO_SUCH_DEVICE when the controller cannot or did not go
// there (it then gets the recovery reset).
//
_Use_decl_annotations_ NTSTATUS ResetToBootloader(WDFDEVICE Device)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER reply;
    ULONG64 length;
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Tested before the bootloader reset goes out, so this firmware never receives it from here.
    // The caller gets STATUS_NO_SUCH_DEVICE whether or not the recovery reset could be sent.
    if (ResetIsUnsupportedLegacyFirmware(ctx)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE,
                 "firmware cannot return to its bootloader: recovery reset");
        (VOID) SendVendorResetAsync(ctx);
        return STATUS_NO_SUCH_DEVICE;
    }

    status = PowerSend(target, VendorResetToBootloader, sizeof(VendorResetToBootloader), TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "bootloader reset not sent: 0x%08X",
                 (unsigned)status);
        return status;
    }
    // A good reply only shows that the controller accepted the reset. Which firmware it then runs
    // is settled by the version read further down.
    status = PowerWaitLoop(Device, ctx, target, JudgeVendorReset, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "bootloader reset failed: 0x%08X",
                 (unsigned)status);
        return status;
    }

    RtlZeroMemory(&reply, sizeof(reply));
    // Set to the buffer's full capacity before the read.
    length = sizeof(reply);
    status = ReadAndParseVersion(ctx, reply.Bytes, &length, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "version after reset failed: 0x%08X",
                 (unsigned)status);
        return status;
    }
    // Must be tested after the version has been read again; the earlier value would describe the
    // controller before its reset.
    if (ctx->BootloaderActive) {
        return STATUS_SUCCESS;
    }

    TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE,
             "controller stayed operational after the reset: 0x%08X",
             (unsigned)STATUS_NO_SUCH_DEVICE);
    // Marks the device as failed with a restart attempt requested, before the recovery reset takes
    // the controller off the bus. The outcome of that reset is ignored, so the status returned
    // does not depend on it.
    WdfDeviceSetFailed(Device, WdfDeviceFailedAttemptRestart);
    (VOID) SendVendorResetAsync(ctx);
    return STATUS_NO_SUCH_DEVICE;
}

static HCI_REPLY_ACTION JudgeFc3f(WDFDEVICE Device, tFILTER_EXTENSION* Context, const UCHAR* Event,
                                  ULONG64 Length, NTSTATUS ReadStatus, PVOID JudgeContext,
                                  NTSTATUS* Result)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    // Five bytes reach the opcode at 3..4, which is all that is read. A matching reply counts as
    // success without its status being examined.
    if (Length < 5 || !IsVendorCmdFC3FComplete(Event)) {
        return HciReplyDrop;
    }
    *Result = STATUS_SUCCESS;
    return HciReplyDone;
}

// With Wait the result is that of the reply exchange; without it, success means only that the send
// succeeded.
_Use_decl_annotations_ NTSTATUS SendVendorCmdFC3F(WDFDEVICE Device, BOOLEAN Wait)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = PowerSend(target, VsFc3fCmd, sizeof(VsFc3fCmd), TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "0xFC3F send failed: 0x%08X",
                 (unsigned)status);
        return status;
    }
    if (!Wait) {
        return STATUS_SUCCESS;
    }
    return PowerWaitLoop(Device, ctx, target, JudgeFc3f, FALSE);
}

// Variant 7 counts as old with any firmware. Variant 8 does so only for build 2 of week 39 in year
// 13, so the same build number from week 40 is not matched. The array carries no length here, so
// the caller must supply a complete legacy version reply.
static BOOLEAN IsOldControllerForMsftOpCode(const UCHAR* Legacy)
{
    if (Legacy[LEGACY_VER_HW_VARIANT] == 7) {
        return TRUE;
    }
    return (Legacy[LEGACY_VER_HW_VARIANT] == 8 && Legacy[LEGACY_VER_FW_BUILD_NUM] == 2 &&
            Legacy[LEGACY_VER_FW_BUILD_WEEK] == 39 && Legacy[LEGACY_VER_FW_BUILD_YEAR] == 13)
               ? TRUE
               : FALSE;
}

//
// Old controllers must not keep "VsMsftOpCode". The key is opened with the right to set values,
// which a deletion needs; a failed deletion is traced only.
//
_Use_decl_annotations_ NTSTATUS RemoveVsMsftOpCodeForOldController(WDFDEVICE Device,
                                                                   const UCHAR* LegacyReply)
{
    PAGED_CODE();
    DECLARE_CONST_UNICODE_STRING(valueName, L"VsMsftOpCode");
    // Device is tested here as well because this initialiser runs before the parameter check
    // below.
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFKEY key = NULL;
    NTSTATUS status;

    if (Device == NULL || LegacyReply == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A controller that is not old is no error: the registry is left untouched and success is
    // returned.
    if (!IsOldControllerForMsftOpCode(LegacyReply)) {
        return STATUS_SUCCESS;
    }

    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE,
                                      STANDARD_RIGHTS_ALL | KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES,
                                      &key);
    // Failure to open the key is returned to the caller, in contrast to a failed deletion.
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_REGISTRY, "device key not opened: 0x%08X",
                 (unsigned)status);
        return status;
    }
    // A value that does not exist makes this call fail too. It is traced like other failures, and
    // the function still succeeds.
    status = WdfRegistryRemoveValue(key, &valueName);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "VsMsftOpCode not deleted: 0x%08X",
                 (unsigned)status);
    }
    // Reached whether or not the deletion worked, so the key handle is released on both paths.
    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}

// D0 entry: power-up and firmware bring-up. Decides from the state the device leaves whether
// the controller lost its firmware; if so switches it on, identifies it, downloads and boots the
// operational image (up to three attempts) and configures it; in every case re-establishes what
// must be live in D0, and turns the outcome into success, a recovery request or a failed device.
// PASSIVE_LEVEL, inside the framework's power-up sequence; no lock of its own.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AppSvcPower.h"
#include "AvqStatus.h"
#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "DeviceRecords.h"
#include "DiagRecord.h"
#include "DriverContext.h"
#include "DriverUtils.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "FwLoader.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "PlatformConfig.h"
#include "Recovery.h"

// Drives the power-up as one sequence in FilterEvtDeviceD0Entry, whose helpers do a stage each and
// report through a status pointer plus a value that says whether to go on. The device context is
// the shared state: version reads come before the decisions on image type, variant and bootloader
// mode, so their order matters. A download status passes from the loader through
// D0HandleDownloadStatus, which picks retry, continue or give up. What remains in the status at
// the end selects between success, recovery and a failed device.
#define D0_RESET_INTERFACE_DELAY_MS 110
#define D0_LEGACY_BOOT_DELAY_MS 2000
#define D0_VALIDATION_RETRY_SHORT_MS 2000
#define D0_VALIDATION_RETRY_LONG_MS 8000
#define D0_DOWNLOAD_ATTEMPTS 3
#define D0_RECOVERY_COUNTER_LIMIT 4
#define D0_S0_TIMER_MS 4000
#define D0_TILE_DUMP_BYTES 400
#define D0_OPERATIONAL_IMAGE_TYPE 3
#define D0_POWER_ACTION_SLEEP 2
#define D0_POWER_ACTION_HIBERNATE 3

static_assert(offsetof(tFILTER_EXTENSION, TileConfig) + D0_TILE_DUMP_BYTES <=
                  sizeof(tFILTER_EXTENSION),
              "the Tile dump stays inside the device context");

#define EVTLOG_FW_RESET_FAILED ((NTSTATUS)0xC006073DL)
#define EVTLOG_FW_DOWNLOAD_FAILED ((NTSTATUS)0xC006073CL)
#define EVTLOG_FIPS_ERROR ((NTSTATUS)0xC006074BL)
// The top two bits of an NTSTATUS are its severity: 0xC at the front marks the three codes above
// as errors, while 0x4 makes this one informational.
#define EVTLOG_VERSION_INFO ((NTSTATUS)0x40060726L)

#define TEXT_RESET_TO_BOOTLOADER_FAILED "1853 - Arvex Reset to switch to bootloader FW failed"
#define TEXT_RESET_TO_OPERATIONAL_FAILED "1853 - Arvex Reset to switch to operational FW failed"

// The two channels are independent. A null Event skips the ETW event, a null Insertion skips the
// event log, and each is also subject to its own enable check. Status reaches ETW only; the event
// log entry carries EventLogCode and the insertion text.
_Use_decl_annotations_ VOID BringUpReport(tFILTER_EXTENSION* Context, PCEVENT_DESCRIPTOR Event,
                                          PCSTR EtwText, NTSTATUS Status, NTSTATUS EventLogCode,
                                          PCWSTR Insertion)
{
    if (Context == NULL) {
        return;
    }
    if (Event != NULL && BtFdEventEnabled(Event)) {
        (VOID) EtwWriteEventSD(Event, NULL, EtwText, (ULONG)Status);
    }
    if (Insertion != NULL && Context->EventLogEnabled) {
        WriteErrorLogEntry(Context->Device, EventLogCode, NULL, 0, Insertion);
    }
}

// Either setting turns recovery off. Callers then skip delays, resets and restart requests, and
// result handling fails the device for good instead of trying again.
static BOOLEAN D0RecoveryOff(tFILTER_EXTENSION* Context)
{
    return (Context->RecoveryDisabled || Context->TestMode != 0) ? TRUE : FALSE;
}

// The TLV test comes first, so the legacy variant is consulted only for a controller that reported
// its version in the legacy form.
static BOOLEAN D0IsLegacy11Or12(tFILTER_EXTENSION* Context)
{
    return (Context->TlvVersion == 0 && IsLegacyHwVariant11Or12(Context)) ? TRUE : FALSE;
}

static UCHAR D0LegacyVariant(tFILTER_EXTENSION* Context)
{
    return Context->LegacyVersion[LEGACY_VER_HW_VARIANT];
}

// Clears the whole reply first, so that nothing from an earlier read remains behind a shorter
// answer. Length goes in as the buffer size and serves the callers afterwards as the reply length.
// Callers also depend on the parsed fields in the context, such as ImageType, right after this
// call.
static NTSTATUS D0ReadVersion(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Reply, PULONG64 Length,
                              BOOLEAN ShortForm)
{
    NTSTATUS status;

    RtlZeroMemory(Reply, sizeof(*Reply));
    *Length = sizeof(*Reply);
    status = ReadAndParseVersion(Context, Reply->Bytes, Length, ShortForm);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "version read failed: 0x%08X",
                 (unsigned)status);
    }
    return status;
}

// Reduces every loader failure to STATUS_UNSUCCESSFUL, so a special code from the unlock image,
// such as a validation failure, cannot start the retry handling meant for the operational image.
// The original code survives only in the trace.
_Use_decl_annotations_ NTSTATUS FwLoadUnlockImage(WDFDEVICE Device)
{
    PAGED_CODE();
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = FwUseReplyEngine(ctx) ? FwDownloadSFIWithReply(Device, FW_LOAD_UNLOCKER)
                                   : FwDownloadSFIStreamed(Device, FW_LOAD_UNLOCKER);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PNP, "unlock image failed: 0x%08X",
                 (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

//
// One download of a controller of the newer generations; two-stage controllers take a second
// pass once their first image has booted into the second bootloader stage.
//
_Use_decl_annotations_ NTSTATUS FwDownloadNewGeneration(tFILTER_EXTENSION* Context,
                                                        ULONG AttemptIndex, UCHAR LoaderFlags)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER reply;
    ULONG64 length;
    NTSTATUS status = STATUS_SUCCESS;

    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG pass = 0; pass < 2; pass++) {
        // The first pass of the first attempt uses the version D0 entry has already read. Later
        // passes and attempts read it again, because a download or reset in between can have
        // changed the image the controller runs.
        if (AttemptIndex > 0 || pass > 0) {
            status = D0ReadVersion(Context, &reply, &length, FALSE);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        // The controller already runs its operational image, so there is nothing to download;
        // status is STATUS_SUCCESS at this point.
        if (Context->ImageType == D0_OPERATIONAL_IMAGE_TYPE) {
            return status;
        }
        // The unlock image goes ahead of the main one for two pairs only: image type 1 with
        // VersionTlv60 at 0, and type 2 with VersionTlv60 at 1. Since the second pass reads the
        // version again, each stage is judged by its own values.
        if (Context->EnableFwApiUnlocker == 1 &&
            ((Context->ImageType == 1 && Context->VersionTlv60 == 0) ||
             (Context->ImageType == 2 && Context->VersionTlv60 == 1))) {
            status = FwLoadUnlockImage(Context->Device);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        status = FwUseReplyEngine(Context) ? FwDownloadSFIWithReply(Context->Device, LoaderFlags)
                                           : FwDownloadSFIStreamed(Context->Device, LoaderFlags);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A controller outside this list is finished after one image. The others go round once
        // more, and the version read at the top of the second pass tells which stage is now
        // running.
        if (!IsHwIdInList7b(Context)) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

//
// Runs when the ON command goes unanswered; never returns success.
//
_Use_decl_annotations_ NTSTATUS CheckFipsErrors(tFILTER_EXTENSION* Context)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER reply;
    ULONG64 length;
    NTSTATUS status;

    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // With recovery off neither the version read nor the restart request takes place; the failure
    // goes straight back to D0 entry.
    if (D0RecoveryOff(Context)) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    status = D0ReadVersion(Context, &reply, &length, FALSE);
    if (!NT_SUCCESS(status)) {
        // The status of the read itself is kept here, so a hardware error event or a missing
        // device still reaches the recovery branch of D0 entry.
        goto Exit;
    }
    // A byte above 1 counts as an error, and only while the image type is 1. Bytes 1, 0, 2 are
    // reported because of the third one, but go on to the restart request, as the first byte is
    // not above 1.
    if ((Context->FipsBytes[0] > 1 || Context->FipsBytes[1] > 1 || Context->FipsBytes[2] > 1) &&
        Context->ImageType == 1) {
        if (Context->EventLogEnabled) {
            WriteErrorLogEntry(Context->Device, EVTLOG_FIPS_ERROR, Context->FipsBytes,
                               sizeof(Context->FipsBytes), L"Fips Error is Detected");
        }
        if (BtFdEventEnabled(&FipsErrorInfoEvent)) {
            (VOID) EtwWriteEventSB(&FipsErrorInfoEvent, NULL, "Fips Error Info",
                                   sizeof(Context->FipsBytes), Context->FipsBytes);
        }
        // This combination gives up on the device: it is marked failed without restart, and the
        // restart request below is skipped.
        if (Context->FipsBytes[0] > 1 && Context->FirmwareStatusFlag) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "FIPS error with firmware flag");
            WdfDeviceSetFailed(Context->Device, WdfDeviceFailedNoRestart);
            status = STATUS_UNSUCCESSFUL;
            goto Exit;
        }
    }
    status = RequestDeviceRestart(Context);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "restart request failed: 0x%08X",
                 (unsigned)status);
    }
    // A restart that was requested successfully still means that this power-up failed, so the
    // result of the request must not be returned.
    status = STATUS_UNSUCCESSFUL;

Exit:
    // Every path past the null check clears the flag, so it affects the handling of one failure
    // and is not carried into the next.
    Context->FirmwareStatusFlag = 0;
    return status;
}

// Creates a child device for each table entry that shares a service bit with CfaServiceMask and
// has no device yet. A failure ends the walk but is not passed on, so missing app-service devices
// do not fail the power-up.
_Use_decl_annotations_ NTSTATUS CreateAppServicePdos(tFILTER_EXTENSION* Context)
{
    PAGED_CODE();
    if (Context == NULL) {
        return STATUS_SUCCESS;
    }
    // The test runs before the decrement, so with three entries the body sees 2, 1, 0 and the
    // unsigned index never wraps inside it.
    for (UCHAR i = APP_SERVICE_COUNT; i-- > 0;) {
        PAPP_SERVICE_DESCRIPTOR entry = &AppServiceTable[i];
        NTSTATUS status;

        // With CfaServiceMask 0x05, an entry with mask 0x04 is created and one with 0x02 is
        // skipped.
        if (entry->Device != NULL || (entry->ServiceMask & Context->CfaServiceMask) == 0) {
            continue;
        }
        status = RpdoCreate(Context->Device, AppServiceTable, i, AppServiceEvtIoDeviceControl);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "app-service device %u: 0x%08X",
                     (unsigned)i, (unsigned)status);
            break;
        }
    }
    return STATUS_SUCCESS;
}

// What the attempt loop does after one download.
typedef enum _D0_ATTEMPT_NEXT {
    D0AttemptDone,   // leave the loop, go on with the version read
    D0AttemptRetry,  // next attempt
    D0AttemptResult, // go to result handling with *Status
} D0_ATTEMPT_NEXT;

//
// Turns the status of one download into the next step, reporting what an operator must see.
//
static D0_ATTEMPT_NEXT D0HandleDownloadStatus(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                              NTSTATUS* Status)
{
    // The local copy keeps the loader's status for the reports, while the caller's value may be
    // replaced below before result handling sees it.
    NTSTATUS status = *Status;
    NTSTATUS reset;
    UCHAR flag = 0;

    switch (status) {
    case STATUS_SUCCESS:
        return D0AttemptDone;

    case AVQ_STATUS_FW_VALIDATION_FAILED:
        BringUpReport(Context, &FwValidationFailedEvent, "1851 - FW Validation failed", status,
                      FW_VALIDATION_FAILED_EVTLOG, L"FW Validation failed");
        // With recovery off the loop ends as if the download had worked; the version read that
        // follows replaces the failed status and decides whether bring-up goes on.
        if (D0RecoveryOff(Context)) {
            return D0AttemptDone;
        }
        // Legacy variant 18 or a TLV controller waits 2000 ms before the next attempt, legacy
        // variant 12 waits 8000 ms.
        DelayMs((Context->TlvVersion || D0LegacyVariant(Context) >= 17)
                    ? D0_VALIDATION_RETRY_SHORT_MS
                    : D0_VALIDATION_RETRY_LONG_MS);
        return D0AttemptRetry;

    case AVQ_STATUS_BOOT_FAILED:
        BringUpReport(Context, &FwResetFailedEvent, TEXT_RESET_TO_OPERATIONAL_FAILED, status,
                      EVTLOG_FW_RESET_FAILED, L"FW Reset failed");
        // The boot failure stays in the caller's status here, and result handling then fails the
        // device because recovery is off.
        if (D0RecoveryOff(Context)) {
            return D0AttemptResult;
        }
        // The controller must be back in its bootloader before another download can start, so a
        // retry depends on this reset. If it fails, the device is marked removed and the attempts
        // end.
        reset = SendVendorTemplateCmd11(Device);
        if (reset >= 0) {
            return D0AttemptRetry;
        }
        BringUpReport(Context, &FwResetFailedEvent, TEXT_RESET_TO_BOOTLOADER_FAILED, reset,
                      EVTLOG_FW_RESET_FAILED, L"FW Reset failed");
        Context->Removed = 1;
        *Status = STATUS_UNSUCCESSFUL;
        return D0AttemptResult;

    case AVQ_STATUS_FW_LOCKDOWN:
        BringUpReport(Context, &FwDownloadFailedEvent, "1852 - FwDownloadSFI failed", status,
                      EVTLOG_FW_DOWNLOAD_FAILED, L"FW Download failed - Lockdown");
        // The outcome of the query is traced and has no influence on the path taken; lockdown ends
        // the attempts either way.
        if (IsHwIdInList7(Context)) {
            reset = QueryFirmwareStatusWord(Device, &flag);
            TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "status word query: 0x%08X",
                     (unsigned)reset);
        }
        // The restart is only requested here. This power-up still ends with STATUS_UNSUCCESSFUL,
        // whether or not the request was accepted.
        if (!D0RecoveryOff(Context)) {
            reset = RequestDeviceRestart(Context);
            if (!NT_SUCCESS(reset)) {
                TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "restart request: 0x%08X",
                         (unsigned)reset);
            }
        }
        *Status = STATUS_UNSUCCESSFUL;
        return D0AttemptResult;

    case AVQ_STATUS_INVALID_IMAGE_DATA:
        BringUpReport(Context, NULL, NULL, status, EVTLOG_FW_DOWNLOAD_FAILED,
                      L"FW Download failed - Invalid FW Data");
        // The reset result changes nothing but the trace: no retry follows even when it succeeds,
        // unlike in the default case.
        reset = SendVendorTemplateCmd11(Device);
        if (!NT_SUCCESS(reset)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "vendor reset: 0x%08X",
                     (unsigned)reset);
        }
        // Invalid image data is a failure of this power-up, never a success.
        return D0AttemptResult;

    case AVQ_STATUS_FW_IMAGE_NOT_FOUND:
        BringUpReport(Context, NULL, NULL, status, EVTLOG_FW_DOWNLOAD_FAILED,
                      L"FW Download failed - FW Not Found");
        // A missing image file fails the device without restart even when recovery is on, since
        // another attempt would look for the same file.
        WdfDeviceSetFailed(Device, WdfDeviceFailedNoRestart);
        *Status = STATUS_UNSUCCESSFUL;
        return D0AttemptResult;

    case AVQ_STATUS_RETRY_FROM_BOOTLOADER:
        // The next attempt runs even if this reset fails. The failure status set below lasts until
        // that attempt overwrites it, or until the loop runs out.
        reset = ResetToBootloader(Device);
        if (!NT_SUCCESS(reset)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "reset to bootloader: 0x%08X",
                     (unsigned)reset);
        }
        *Status = STATUS_UNSUCCESSFUL;
        return D0AttemptRetry;

    default:
        BringUpReport(Context, NULL, NULL, status, EVTLOG_FW_DOWNLOAD_FAILED,
                      L"FW Download failed - Unknown Error");
        reset = SendVendorTemplateCmd11(Device);
        // Only STATUS_SUCCESS itself earns a retry here; another non-negative code such as
        // STATUS_PENDING ends the attempts, whereas the boot-failure case accepts it.
        if (reset == STATUS_SUCCESS) {
            return D0AttemptRetry;
        }
        *Status = STATUS_UNSUCCESSFUL;
        return D0AttemptResult;
    }
}

//
// One download attempt: the newer generations' path with its fall-back to the reply engine
// when the DDC pre-write failed, or the reply engine for the others.
//
static D0_ATTEMPT_NEXT D0DownloadOnce(WDFDEVICE Device, tFILTER_EXTENSION* Context, ULONG Attempt,
                                      NTSTATUS* Status)
{
    // TLV controllers and legacy variants above 11 take the two-pass path; the remaining legacy
    // ones go directly to the reply engine.
    if (D0LegacyVariant(Context) > 11 || Context->TlvVersion) {
        *Status = FwDownloadNewGeneration(Context, Attempt, Context->FwLoadFlags);
        // Once this flag is set the bring-up must not continue in this power-up, so even a
        // successful download is turned into a failure. The status switch, with its reports and
        // resets, is bypassed.
        if (Context->CyclePortDone) {
            if (*Status == STATUS_SUCCESS) {
                *Status = STATUS_UNSUCCESSFUL;
            }
            return D0AttemptResult;
        }
        // While the unlocker is in use any failure ends the attempts at once. This test precedes
        // the DDC fall-back, which therefore runs only with the unlocker off.
        if (!NT_SUCCESS(*Status) && Context->EnableFwApiUnlocker == 1) {
            *Status = STATUS_UNSUCCESSFUL;
            return D0AttemptResult;
        }
        // The status of the fall-back download replaces the DDC failure and is then judged by the
        // same switch as any other download.
        if (*Status == AVQ_STATUS_PRE_DOWNLOAD_DDC_FAILED) {
            if (D0RecoveryOff(Context)) {
                return D0AttemptDone;
            }
            *Status = FwDownloadSFIWithReply(Device, Context->FwLoadFlags);
        }
    } else {
        *Status = FwDownloadSFIWithReply(Device, Context->FwLoadFlags);
    }
    return D0HandleDownloadStatus(Device, Context, Status);
}

//
// Bring-up of a controller in its bootloader: download (up to three attempts), version, patch.
// Returns FALSE when D0 entry goes to result handling with *Status.
//
static BOOLEAN D0BringUpFromBootloader(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                       NTSTATUS* Status)
{
    HCI_PACKET_BUFFER reply;
    ULONG64 length;
    UCHAR byte0 = 0;
    UCHAR byte1 = 0;
    ULONG attempt;
    UCHAR variant = D0LegacyVariant(Context);

    // The two bytes compare like a version number, with 12.5 as the threshold: 11.9 and 12.4 wait
    // two seconds before the download, 12.5 and 13.0 do not.
    if (variant == 11) {
        *Status = ReadBootParamBytes(Device, &byte0, &byte1);
        if (!NT_SUCCESS(*Status)) {
            return FALSE;
        }
        if (byte0 < 12 || (byte0 == 12 && byte1 < 5)) {
            DelayMs(D0_LEGACY_BOOT_DELAY_MS);
        }
    }

    // The attempt number is handed down because it makes FwDownloadNewGeneration read the version
    // again on a retry.
    for (attempt = 0; attempt < D0_DOWNLOAD_ATTEMPTS; attempt++) {
        D0_ATTEMPT_NEXT next = D0DownloadOnce(Device, Context, attempt, Status);

        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "download attempt %u: 0x%08X",
                 (unsigned)attempt, (unsigned)*Status);
        if (next == D0AttemptResult) {
            return FALSE;
        }
        if (next == D0AttemptDone) {
            break;
        }
    }
    // The counter reaches 3 only when all attempts asked for a retry. Success on the last one
    // breaks out with the counter at 2, so it is not mistaken for exhaustion.
    if (attempt == D0_DOWNLOAD_ATTEMPTS) {
        *Status = STATUS_UNSUCCESSFUL;
        return FALSE;
    }

    // Fetched again, since the version data in the context may have been refreshed during the
    // download. Legacy variants 17 to 20 use the short form of the version read.
    variant = D0LegacyVariant(Context);
    *Status = D0ReadVersion(Context, &reply, &length, (variant >= 17 && variant <= 20));
    if (!NT_SUCCESS(*Status)) {
        return FALSE;
    }
    *Status = FwDownloadPatch(Device, Context->FwLoadFlags);
    // A failed patch is traced and then forgotten: the controller already runs its operational
    // image, so bring-up continues without the patch.
    if (!NT_SUCCESS(*Status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "patch download: 0x%08X",
                 (unsigned)*Status);
    }
    *Status = STATUS_SUCCESS;
    return TRUE;
}

//
// Versions and configuration after the bring-up. Returns FALSE on a failure.
//
static BOOLEAN D0RecordVersions(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                PAVQUSB_DRIVER_EXTENSION DriverContext,
                                WDF_POWER_DEVICE_STATE PreviousState, BOOLEAN Record,
                                NTSTATUS* Status)
{
    // Two kinds of result are kept apart here: a failure stored in the caller's status ends the
    // bring-up, while one held in step is traced and the sequence goes on.
    HCI_PACKET_BUFFER reply;
    ULONG64 length = 0;
    NTSTATUS step;

    if (Record) {
        *Status = WriteDriverVersion(Device, DriverContext);
        if (!NT_SUCCESS(*Status)) {
            return FALSE;
        }
    }
    *Status = D0ReadVersion(Context, &reply, &length, FALSE);
    if (!NT_SUCCESS(*Status)) {
        return FALSE;
    }
    if (Record) {
        step = QueueVersionStoreWorkItem(Device);
        if (!NT_SUCCESS(step)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "version store: 0x%08X",
                     (unsigned)step);
        }
        *Status = STATUS_SUCCESS;
    }
    if (PreviousState != WdfPowerDeviceD3) {
        // Byte 1 of an HCI event counts the bytes after the two-byte header, so a legacy reply of
        // the full length carries that length minus 2.
        if (reply.Bytes[1] == READ_VERSION_LEGACY_LENGTH - 2) {
            UpdateLegacyVersionFlag(Context);
        }
        *Status = RemoveVsMsftOpCodeForOldController(Device, Context->LegacyVersion);
        if (*Status < 0) {
            return FALSE;
        }
    }
    if (IsLegacyHwVariantAtLeast11(Context->LegacyVersion) || Context->TlvVersion == 1) {
        step = ReadFseqErrorInfo(Device);
        if (!NT_SUCCESS(step)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "FSEQ info: 0x%08X", (unsigned)step);
        }
        step = ConfigureControllerAfterDownload(Device);
        if (!NT_SUCCESS(step)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "post-download config: 0x%08X",
                     (unsigned)step);
        }
        // The ETW event and the log entry carry the raw reply read at the start of this method,
        // before the configuration step ran.
        if (BtFdEventEnabled(&TlvFwReadVersionEvent)) {
            (VOID)
                EtwWriteEventD3SDB(DriverContext->EtwRegHandle, &TlvFwReadVersionEvent, NULL, 1, 1,
                                   1, "1830 - Tlv Fw Read Version", (ULONG)length, reply.Bytes);
        }
        if (Context->EventLogEnabled) {
            WriteErrorLogEntry(Device, EVTLOG_VERSION_INFO, reply.Bytes, (ULONG)length, L"VER");
        }
    }
    return TRUE;
}

// Starts the shared timer with a relative time of four seconds and moves the pending flag from 0
// to 1. Callers test that flag first, so the Tile and CFA branches of one D0 entry do not both
// start it. Without a timer object nothing happens and the flag stays as it is.
static VOID D0StartS0Timer(tFILTER_EXTENSION* Context)
{
    if (Context->DockS0Timer == NULL) {
        return;
    }
    WdfTimerStart(Context->DockS0Timer, WDF_REL_TIMEOUT_IN_MS(D0_S0_TIMER_MS));
    (VOID) InterlockedCompareExchange16((volatile SHORT*)&Context->DockS0TimerPending, 1, 0);
}

//
// What every D0 entry re-establishes. A Tile raw device that could not be made costs the other
// features nothing: it is traced and the tail goes on. Returns TRUE.
//
static BOOLEAN D0Tail(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                      WDF_POWER_DEVICE_STATE PreviousState, POWER_ACTION Action, BOOLEAN Full,
                      NTSTATUS* Status)
{
    BOOLEAN newGen;
    BOOLEAN sleepOrHibernate =
        (Action == D0_POWER_ACTION_SLEEP || Action == D0_POWER_ACTION_HIBERNATE) ? TRUE : FALSE;
    NTSTATUS step;

    // Legacy controllers qualify by variant, TLV ones by the image type in their stored
    // operational version. ImageType cannot serve here: on a short entry no version is read and it
    // still holds the 6 set by the prologue.
    newGen = (Context->TlvVersion == 0)
                 ? (D0LegacyVariant(Context) >= 12)
                 : (Context->OperationalVersionTlv[TLV_OPER_POS_IMAGE_TYPE] ==
                    D0_OPERATIONAL_IMAGE_TYPE);
    // After a short entry from D2 the command goes out only if PrepareHardwareDone is still set;
    // clearing that flag below keeps the next short entry from sending it again.
    if (newGen && (Full || Context->PrepareHardwareDone) && !TileIsLedConfigured(Device) &&
        Context->DockEnabled != 1) {
        (VOID) SendVendorOnOffCmdFC9F(Device, TRUE, TRUE);
        Context->PrepareHardwareDone = 0;
    }
    if (Context->RadioState == RADIO_STATE_OFF || Context->RadioState == 0) {
        step = QueueRadioStateWorkItem(Device);
        if (!NT_SUCCESS(step)) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_PNP, "radio state: 0x%08X",
                     (unsigned)step);
        }
        *Status = STATUS_SUCCESS;
    }
    // Drops the last opcode, event header and time stamps, so that HCI traffic from before the
    // power-down is not taken for traffic of this power-up.
    Context->LastCommandOpcode = 0;
    Context->LastEventHeader = 0;
    RtlZeroMemory(&Context->HciDiag.CmdTime, sizeof(TIME_FIELDS));
    RtlZeroMemory(&Context->HciDiag.EvtTime, sizeof(TIME_FIELDS));
    HciDiagDropStamps(Context, TRUE, TRUE);

    if (IsFeatureSupported(Device, FEATURE_TILE) && Context->TileBtlc.Valid == 1) {
        if (Context->TilePdo == NULL) {
            step = TileCreatePdo(Device);
            if (step < 0) {
                TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "Tile device: 0x%08X",
                         (unsigned)step);
            }
        }
        // Returning from D2 starts the timer only when the system action was sleep or hibernate; a
        // D2 idle phase in a running system does not.
        if ((PreviousState != WdfPowerDeviceD2 || sleepOrHibernate) &&
            Context->TileConfig.Enabled == 1 && Context->DockS0TimerPending == 0) {
            D0StartS0Timer(Context);
        }
    } else {
        TraceDev(Context, TRACE_LEVEL_VERBOSE, TRACE_PNP, "Tile not configured");
    }

    if (CfaIsFeatureActive(Device)) {
        // Child devices are created on entry from D3Final, not on an ordinary resume from D3.
        if (PreviousState == WdfPowerDeviceD3Final && CfaIsFeatureEnabled(Device)) {
            (VOID) CreateAppServicePdos(Context);
        }
        // Unlike the Tile branch, any entry from D2 is left out, even after sleep. If the Tile
        // branch has just started the timer, the pending flag stops a second start here.
        if (PreviousState != WdfPowerDeviceD2 && CfaHasConfig(Device, FEATURE_CFA_FID) &&
            Context->DockS0TimerPending == 0) {
            D0StartS0Timer(Context);
        }
    } else {
        TraceDev(Context, TRACE_LEVEL_VERBOSE, TRACE_PNP, "CFA not active");
    }
    CfaDockArmS0Timer(Device);
    return TRUE;
}

//
// A hardware error or a vanished device: hand the device to the product reset, or to the peer
// driver when its interface is not active.
//
static NTSTATUS D0RequestRecovery(tFILTER_EXTENSION* Context, NTSTATUS Status)
{
    BOOLEAN productReset;
    NTSTATUS step;

    // A hardware error asks for a product reset only when its code is the one that forces it; a
    // vanished device always asks for one.
    if (Status == AVQ_STATUS_HARDWARE_ERROR_EVENT) {
        Context->RecoveryReason = RECOVERY_REASON_HARDWARE_ERROR;
        productReset =
            (Context->LastHardwareErrorCode == HARDWARE_ERROR_FORCES_RESET) ? TRUE : FALSE;
    } else {
        Context->RecoveryReason = RECOVERY_REASON_DEVICE_GONE;
        productReset = TRUE;
    }

    // No product reset can be queued while the interface is inactive. The capability is registered
    // if that has not happened yet, the reset is marked pending and the waiting HCI events are
    // flushed. A failed registration fails the power-up.
    if (productReset && !ProductResetIsInterfaceActive()) {
        if (Context->ProductResetCapabilityRegistered == 0) {
            step = RegisterProductResetCapability(Context->Device);
            if (!NT_SUCCESS(step)) {
                TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "product-reset capability: 0x%08X",
                         (unsigned)step);
                return step;
            }
        }
        Context->ResetPending = 1;
        FlushPendingHciEvents(Context);
        return STATUS_SUCCESS;
    }

    step = QueueProductReset(Context, &productReset);
    if (step < 0) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PNP, "product reset not queued: 0x%08X",
                 (unsigned)step);
        return step;
    }
    // The flag went into the call by address and is tested again afterwards, so the events are
    // flushed according to its value after queuing.
    if (productReset) {
        FlushPendingHciEvents(Context);
    }
    // Success here means that recovery is under way, not that the controller works; D0 entry
    // returns it in place of the original error.
    return STATUS_SUCCESS;
}

// Control leaves the straight path through three labels. Tail serves entries that need no
// bring-up, ResultHandling receives each failure and also the normal end, and Exit skips the
// readers and the S5 notice. The status at the jump decides the outcome, so it must be set before
// each goto.
_Use_decl_annotations_ NTSTATUS FilterEvtDeviceD0Entry(WDFDEVICE Device,
                                                       WDF_POWER_DEVICE_STATE PreviousState)
{
    PAGED_CODE();
    PAVQUSB_DRIVER_EXTENSION driverContext;
    HCI_PACKET_BUFFER reply;
    ULONG64 replyLength = 0;
    tFILTER_EXTENSION* ctx;
    POWER_ACTION action;
    WDFDRIVER driver;
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS step;
    BOOLEAN full = FALSE;
    UCHAR bootloaderCopy;
    ULONG update = 0;
    ULONG capabilityBits = 0;
    BOOLEAN record;

    ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    driver = WdfGetDriver();
    driverContext = (driver != NULL) ? GetDriverExtension(driver) : NULL;
    if (ctx == NULL || driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "D0 entry without context: 0x%08X",
                    (unsigned)STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PNP, D0_ENTRY_BEGIN_TEXT);

    // 1. Prologue.
    ctx->DbgInterfaceActive = 0;
    // Matches none of the image types 1, 2 and 3 tested during bring-up, so a type left from the
    // last power-up cannot pass for the current one before the version is read.
    ctx->ImageType = 6;
    action = WdfDeviceGetSystemPowerAction(Device);
    ctx->SystemPowerState = (ULONG)action;
    TraceD0EntryPreviousState(ctx, PreviousState, action);
    ctx->TargetPowerState = (ULONG)PreviousState;
    if (PreviousState != WdfPowerDeviceD2 && ctx->TileBtlc.Valid == 1) {
        TraceHexDump(ctx, "Tile ctx on D0Entry: ", (const UCHAR*)&ctx->TileConfig,
                     D0_TILE_DUMP_BYTES, FALSE);
    }
    if (ctx->TestMode) {
        (VOID) StopUsbReaders(Device);
    }
    if (ctx->BootloaderModeSetting) {
        status = STATUS_SUCCESS;
        goto ResultHandling;
    }
    switch (PreviousState) {
    case WdfPowerDeviceD3:
    case WdfPowerDeviceD3Final:
    case WdfPowerDevicePrepareForHibernation:
    case WdfPowerDeviceMaximum:
        full = TRUE;
        if (ctx->DeviceResetInterfacePresent == 1) {
            DelayMs(D0_RESET_INTERFACE_DELAY_MS);
        }
        break;
    case WdfPowerDeviceD2:
        // D2 alone does not mean the firmware was lost; the full path is taken only if the whole
        // system was going to sleep or hibernation.
        full =
            (action == D0_POWER_ACTION_SLEEP || action == D0_POWER_ACTION_HIBERNATE) ? TRUE : FALSE;
        break;
    default:
        full = FALSE;
        break;
    }
    ctx->DevicePowerState = WdfPowerDeviceD0;
    if (!full) {
        goto Tail;
    }

    // 2. Power-on and identity.
    if (ctx->LastRecoveryCounter >= D0_RECOVERY_COUNTER_LIMIT) {
        // A loop of restarts ends here; the record is cleared so a later power-up starts afresh.
        step = QueueRecoveryRecordWorkItem(Device);
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_PNP, "recovery counter %u: record reset 0x%08X",
                 (unsigned)ctx->LastRecoveryCounter, (unsigned)step);
        status = STATUS_UNSUCCESSFUL;
        goto ResultHandling;
    }
    // Set around the ON command alone and cleared before its status is tested, so that no failure
    // path leaves it set for later commands.
    ctx->StopRetries = 1;
    status = SendVendorOnOffCmdFC0B(Device, TRUE);
    ctx->StopRetries = 0;
    if (!NT_SUCCESS(status)) {
        // CheckFipsErrors returns a failure in all cases, so a lockdown at this point always ends
        // the bring-up.
        if (status == AVQ_STATUS_FW_LOCKDOWN) {
            status = CheckFipsErrors(ctx);
        }
        goto ResultHandling;
    }
    status = D0ReadVersion(ctx, &reply, &replyLength, FALSE);
    if (!NT_SUCCESS(status)) {
        goto ResultHandling;
    }
    if (ctx->DeviceResetInterfacePresent == 1 && ctx->DsmResetMethodDone == 0) {
        step = DsmResetMethodSequence(Device, &capabilityBits);
        if (!NT_SUCCESS(step)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "reset method: 0x%08X", (unsigned)step);
        }
        ctx->ResetCapabilityBits |= capabilityBits;
        step = QueueResetFollowUpWorkItem(Device);
        if (!NT_SUCCESS(step)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "reset follow-up: 0x%08X",
                     (unsigned)step);
        }
        // Set whatever the two steps above returned, so the reset method runs once and is not
        // repeated on later power-ups while the flag stays set.
        ctx->DsmResetMethodDone = 1;
        status = STATUS_SUCCESS;
    }
    // Kept from before the reset and download below, which can change the live flag. The copy
    // later tells whether the controller was found in its bootloader, one of the reasons to record
    // versions.
    bootloaderCopy = ctx->BootloaderActive;
    if (!ctx->BootloaderActive) {
        if (D0IsLegacy11Or12(ctx)) {
            // For legacy variants 11 and 12 the decision comes from a stored setting, and a failed
            // read counts as no update. The others compare versions, and a failure there ends the
            // bring-up.
            if (!NT_SUCCESS(ReadInstallOrUpgrade(Device, &update))) {
                update = 0;
            }
        } else {
            status = CheckFirmwareVersion(ctx, reply.Bytes, replyLength, &update);
            if (!NT_SUCCESS(status)) {
                goto ResultHandling;
            }
        }
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PNP, "update flag %u", (unsigned)update);
    }
    if (IsHwIdInList10Checked2(ctx) && ctx->ProductResetCapabilityRegistered == 0) {
        step = RegisterProductResetCapability(Device);
        if (!NT_SUCCESS(step)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "product-reset capability: 0x%08X",
                     (unsigned)step);
        }
    }
    // Must precede the next test: on a controller outside the list a leftover unlocker setting
    // would otherwise force a reset to the bootloader.
    if (!IsHwIdInList10Checked(ctx)) {
        ctx->EnableFwApiUnlocker = 0;
    }
    // Working firmware is replaced only on entry from D3Final, so a plain resume from D3 keeps it
    // even if an update is available. The bootloader flag is tested afresh after the reset to
    // choose between download and patch.
    if (!ctx->BootloaderActive && PreviousState == WdfPowerDeviceD3Final &&
        (update || ctx->CustomFw || ctx->EnableFwApiUnlocker)) {
        status = ResetToBootloader(Device);
        if (status < 0) {
            BringUpReport(ctx, &FwResetFailedEvent, TEXT_RESET_TO_BOOTLOADER_FAILED, status,
                          EVTLOG_FW_RESET_FAILED, L"FW Reset failed");
            ctx->Removed = 1;
            // Replaces the reset's own code, so that a value such as STATUS_NO_SUCH_DEVICE does
            // not lead into the recovery branch.
            status = STATUS_UNSUCCESSFUL;
            goto ResultHandling;
        }
    }

    // 3. and 4. Download from the bootloader, or patch a controller that needs it.
    if (ctx->BootloaderActive) {
        if (!D0BringUpFromBootloader(Device, ctx, &status)) {
            goto ResultHandling;
        }
    } else if (ctx->ManufacturerModeNeeded) {
        // The controller already runs operational firmware here, so only the patch is loaded; a
        // failure is traced and bring-up continues.
        step = FwDownloadPatch(Device, 0);
        if (!NT_SUCCESS(step)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "patch download: 0x%08X", (unsigned)step);
        }
        status = STATUS_SUCCESS;
    }

    // 5. Versions and configuration.
    record = (!D0IsLegacy11Or12(ctx) && (update || bootloaderCopy)) ? TRUE : FALSE;
    if (!D0RecordVersions(Device, ctx, driverContext, PreviousState, record, &status)) {
        goto ResultHandling;
    }

Tail:
    // 6. The tail.
    (VOID) D0Tail(Device, ctx, PreviousState, action, full, &status);

ResultHandling:
    // 7. Result handling.
    if (status == AVQ_STATUS_RELOAD_PENDING) {
        // A pending reload counts as success for the framework, but the recovery window check,
        // sensor registration and S5 notice are all skipped.
        status = STATUS_SUCCESS;
        goto Exit;
    }
    if (status == AVQ_STATUS_HARDWARE_ERROR_EVENT || status == STATUS_NO_SUCH_DEVICE) {
        if (D0RecoveryOff(ctx)) {
            // With recovery off every failed power-up fails the device for good.
            status = STATUS_UNSUCCESSFUL;
            WdfDeviceSetFailed(Device, WdfDeviceFailedNoRestart);
            goto Exit;
        }
        status = D0RequestRecovery(ctx, status);
        goto Exit;
    }
    if (status == STATUS_SUCCESS) {
        // The window check is needed only when earlier recoveries were counted, and it is left out
        // after a port cycle.
        if (ctx->CyclePortDone != 1 && ctx->LastRecoveryCounter > 0) {
            CheckRecoveryWindowOnD0Entry(ctx);
        }
        // D0 exit unregisters the sensor for every state from D3 on, hibernation included.
        if (ctx->EbrdValid == 1 &&
            (PreviousState == WdfPowerDeviceD2 || PreviousState >= WdfPowerDeviceD3) &&
            ctx->PowerSensor.SensorRegistered == 0) {
            RegisterPowerSensor(ctx);
        }
    } else if (status < 0 && D0RecoveryOff(ctx)) {
        // With recovery on, the failure is merely returned; with it off, the device is also marked
        // as not to be restarted.
        WdfDeviceSetFailed(Device, WdfDeviceFailedNoRestart);
    }
    if (ctx->TestMode) {
        (VOID) StartUsbReaders(Device);
    }
    // The S5 exit notice follows every successful D0 entry from D3 or D3Final, the pair of the
    // entry notice D0 exit sends on the way there; the "SetBootloaderMode" exit sends nothing.
    if (driverContext->EtwRegHandle != 0 && status == STATUS_SUCCESS &&
        ctx->BootloaderModeSetting == 0 &&
        (PreviousState == WdfPowerDeviceD3 || PreviousState == WdfPowerDeviceD3Final)) {
        step = SendS5Notification(Device, S5_NOTICE_EXIT);
        if (!NT_SUCCESS(step)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PNP, "S5 exit notice: 0x%08X", (unsigned)step);
        }
    }

Exit:
    // Undoes the clearing in the prologue on every path that had a valid context, failed power-ups
    // included.
    ctx->DbgInterfaceActive = 1;
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_PNP,
             D0_ENTRY_END_TEXT " 0x%08X", (unsigned)status);
    return status;
}

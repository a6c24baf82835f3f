// Version bookkeeping: whether a controller that already runs operational firmware must be
// downloaded again, the record of the running driver's version kept in the controller, the
// one-shot "InstallOrUpgrade" request and the PPAG switch. PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "BringUp.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "DriverContext.h"
#include "DriverUtils.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "FwLoader.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "VendorCmdHelpers.h"

#define VERSION_BUILD_VALUE_ROOM 20
#define VERSION_BUILD_ID_ROOM 20
// Applies to both kinds of version reply; the legacy key takes bytes 6 to 14.
#define VERSION_KEY_OFFSET 6
#define VERSION_LEGACY_KEY_LENGTH 9

// The build value from the image is stored highest byte first, unlike the controller's build ID.
static ULONG VersionReadBe32(const UCHAR* p)
{
    return ((ULONG)p[0] << 24) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 8) | (ULONG)p[3];
}

//
// Opens the loader for the build value of the image it would pick for this controller. The
// legacy variants of list 8 are keyed by a fresh short-form version reply.
//
static NTSTATUS VersionOpenBuildValue(tFILTER_EXTENSION* Context, PFW_LOADER_CONTEXT* Loader)
{
    // The key points into this buffer on the legacy path, so it has to stay alive until
    // FwLoaderOpen returns.
    UCHAR legacy[READ_VERSION_LEGACY_LENGTH];
    const UCHAR* key;
    SIZE_T keyLength;
    FwLoaderStatus loaderStatus;
    NTSTATUS status;

    *Loader = NULL;
    if (IsLegacyHwIdInList8(Context)) {
        ULONG64 length = sizeof(legacy);

        RtlZeroMemory(legacy, sizeof(legacy));
        status = ReadControllerVersion(Context->Device, legacy, &length, TRUE);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "legacy version failed: 0x%08X",
                     (unsigned)status);
            return status;
        }
        key = legacy + VERSION_KEY_OFFSET;
        keyLength = VERSION_LEGACY_KEY_LENGTH;
    } else {
        // The TLV path uses the reply already held in the context and sends no command.
        key = Context->OperationalVersionTlv + VERSION_KEY_OFFSET;
        keyLength = FW_TLV_KEY_MIN_LENGTH;
    }

    loaderStatus = FwLoaderOpen(key, keyLength, FW_LOAD_BUILD_VALUE, Loader);
    // CheckFirmwareVersion closes any non-null loader, also after a failure here, so this function
    // does not close it.
    if (loaderStatus != FW_LOADER_OK || *Loader == NULL) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "no build value: loader status %u",
                 (unsigned)loaderStatus);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

//
// The driver record the controller keeps (tag 0x34) against the running driver's.
// Returns TRUE in *Damaged for a record that cannot be one.
//
static NTSTATUS VersionCompareDriverRecord(tFILTER_EXTENSION* Context,
                                           PAVQUSB_DRIVER_EXTENSION DriverContext,
                                           const UCHAR* Reply, ULONG64 ReplyLength, PULONG Update,
                                           BOOLEAN* Damaged)
{
    UCHAR value[sizeof(DRIVER_VERSION_RECORD)];
    DRIVER_VERSION_RECORD current;
    ULONG64 size = sizeof(value);
    NTSTATUS status;

    *Damaged = FALSE;
    RtlCopyMemory(&current, &DriverContext->CurrentDriverVersion, sizeof(current));
    // Cleared before the search, so a missing, empty or damaged record leaves zeros instead of the
    // version from an earlier check.
    RtlZeroMemory(&DriverContext->PreviousDriverVersion, sizeof(DRIVER_VERSION_RECORD));
    RtlZeroMemory(value, sizeof(value));

    status = FindTlvInVersionEvent(Reply, ReplyLength, TlvDriverVersion, value, &size);
    // A controller without the tag has no driver record yet. That is a reason to download, not an
    // error.
    if (status == STATUS_NOT_SUPPORTED) {
        *Update = 1;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        *Damaged = TRUE;
        return status;
    }
    // An empty tag counts the same as a missing one.
    if (size == 0) {
        *Update = 1;
        return STATUS_SUCCESS;
    }
    // A record cut short is reported through *Damaged while the status stays success, so the
    // caller has to look at both.
    if (size < sizeof(DRIVER_VERSION_RECORD)) {
        *Damaged = TRUE;
        return STATUS_SUCCESS;
    }

    RtlCopyMemory(&DriverContext->PreviousDriverVersion, value, sizeof(value));
    TraceHexDump(Context, "Previous driver version read from TLV: ", value, sizeof(value), TRUE);
    TraceHexDump(Context, "Current driver version read from build script", (const UCHAR*)&current,
                 sizeof(current), TRUE);
    // *Update is only ever raised here. A build mismatch found earlier by the caller survives even
    // when the driver records match.
    if (!CompareVersionRecords(&DriverContext->PreviousDriverVersion, &current)) {
        *Update = 1;
    }
    return STATUS_SUCCESS;
}

// Only reports; whether the damage leads to a download is decided by CheckFirmwareVersion.
static VOID VersionReportInvalidMetaData(tFILTER_EXTENSION* Context, const UCHAR* Reply,
                                         ULONG64 ReplyLength, NTSTATUS Status)
{
    // The 64-bit length is limited before it is narrowed, so a long reply cannot be cut to a
    // misleading small value.
    ULONG dump = (ReplyLength > INVALID_META_DATA_DUMP_MAX) ? INVALID_META_DATA_DUMP_MAX
                                                            : (ULONG)ReplyLength;

    TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "invalid version metadata: 0x%08X",
             (unsigned)Status);
    if (BtFdEventEnabled(&InvalidMetaDataEvent)) {
        (VOID)
            EtwWriteEventSD(&InvalidMetaDataEvent, NULL, "1854 - Invalid Meta data", (ULONG)Status);
    }
    if (Context->EventLogEnabled) {
        WriteErrorLogEntry(Context->Device, INVALID_META_DATA_EVTLOG, Reply, dump,
                           L"Invalid Meta Data");
    }
}

// Either of two differences asks for a download: the build ID against the image's build value, or
// the stored driver record against the running driver. A status of success says only that the
// check was made; the answer is in *Update.
_Use_decl_annotations_ NTSTATUS CheckFirmwareVersion(tFILTER_EXTENSION* Context, const UCHAR* Reply,
                                                     ULONG64 ReplyLength, PULONG Update)
{
    PAGED_CODE();
    PAVQUSB_DRIVER_EXTENSION driverContext;
    PFW_LOADER_CONTEXT loader = NULL;
    UCHAR buildValue[VERSION_BUILD_VALUE_ROOM];
    UCHAR buildId[VERSION_BUILD_ID_ROOM];
    SIZE_T buildValueSize = sizeof(buildValue);
    ULONG64 buildIdSize = sizeof(buildId);
    BOOLEAN damaged = FALSE;
    NTSTATUS status;
    WDFDRIVER driver;

    if (Update == NULL || Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Update = 0;
    driver = WdfGetDriver();
    driverContext = (driver != NULL) ? GetDriverExtension(driver) : NULL;
    if (driverContext == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without a TLV version, or with the bootloader running, there is no operational build to
    // compare, so the download is requested before a loader is opened.
    if (Context->TlvVersion == 0 || Context->BootloaderActive) {
        *Update = 1;
        return STATUS_SUCCESS;
    }

    status = VersionOpenBuildValue(Context, &loader);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    RtlZeroMemory(buildValue, sizeof(buildValue));
    // The size is the buffer's room on entry and the copied length afterwards. At least four bytes
    // are needed for VersionReadBe32. A failure here concerns the image, not the controller's
    // reply, so it is returned as an error and does not count as damaged metadata.
    if (FwLoaderCopyImage(loader, buildValue, &buildValueSize) != FW_LOADER_OK ||
        buildValueSize < sizeof(ULONG)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "image build value too short");
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }

    RtlZeroMemory(buildId, sizeof(buildId));
    status = FindTlvInVersionEvent(Reply, ReplyLength, TlvBuildId, buildId, &buildIdSize);
    // Without a build ID the answer is already known, so the driver record is not examined.
    if (status == STATUS_NOT_SUPPORTED) {
        *Update = 1;
        status = STATUS_SUCCESS;
        goto Exit;
    }
    // Fewer than four bytes cannot form a build ID. In that case status may still be success,
    // which is why the damage is tracked in its own flag.
    if (!NT_SUCCESS(status) || buildIdSize < sizeof(ULONG)) {
        damaged = TRUE;
        goto Exit;
    }
    // The two sides use opposite byte orders: controller bytes 78 56 34 12 and image bytes 12 34
    // 56 78 both read as 0x12345678 and match.
    if (HciReadLe32(buildId) != VersionReadBe32(buildValue)) {
        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_DEVICE,
                 "controller build 0x%08X, image build 0x%08X", (unsigned)HciReadLe32(buildId),
                 (unsigned)VersionReadBe32(buildValue));
        *Update = 1;
    }
    // Runs even after a build mismatch, because it also fills PreviousDriverVersion in the driver
    // extension.
    status =
        VersionCompareDriverRecord(Context, driverContext, Reply, ReplyLength, Update, &damaged);

// Every path after the open attempt ends here, so the loader is closed once whatever the outcome.
Exit:
    if (loader != NULL) {
        (VOID) FwLoaderClose(loader);
    }
    // With recovery disabled or in test mode, the status found above is returned as it is and
    // *Update keeps what the comparisons set.
    if (damaged) {
        VersionReportInvalidMetaData(Context, Reply, ReplyLength, status);
        // Damaged metadata forces a download instead of blocking the power-up.
        if (!Context->RecoveryDisabled && Context->TestMode == 0) {
            *Update = 1;
            return STATUS_SUCCESS;
        }
    }
    return status;
}

// Hands the request to the caller before clearing it in the registry, so a failed clear does not
// lose it.
_Use_decl_annotations_ NTSTATUS ReadInstallOrUpgrade(WDFDEVICE Device, PULONG Value)
{
    PAGED_CODE();
    WDFDRIVER driver;
    ULONG value = 0;
    ULONG zero = 0;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Device);
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = 0;
    driver = WdfGetDriver();
    if (driver == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = RegParamQueryULong(driver, L"InstallOrUpgrade", &value);
    // When the value cannot be read, the caller gets the error together with a zero request.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Value = value;
    if (value != 0) {
        // The request acts once.
        status = RegParamWrite(driver, L"InstallOrUpgrade", &zero, REG_PARAM_TYPE_DWORD);
        // The failed write becomes the return status although *Value already holds the request, so
        // the two must be judged separately. A value left in place would be seen again at the next
        // read.
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "InstallOrUpgrade not reset: 0x%08X",
                        (unsigned)status);
        }
    }
    return status;
}

// Callback that HciPollForReply runs for WriteDriverVersion. It decides whether an event answers
// the driver version command and, if so, what the wait returns.
static HCI_REPLY_ACTION VersionJudgeDriverVersion(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                                  const UCHAR* Event, ULONG64 Length,
                                                  NTSTATUS ReadStatus, PVOID JudgeContext,
                                                  NTSTATUS* Result)
{
    UCHAR code = 0;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ReadStatus);
    UNREFERENCED_PARAMETER(JudgeContext);
    // An event for something else leaves *Result untouched and is handed back with HciReplyQueue
    // rather than taken as the answer.
    if (!IsCmdResponseForOpcode(Event, Length, DRIVER_VERSION_OPCODE, &code)) {
        return HciReplyQueue;
    }
    // In a Command Complete event, byte 5 follows the event code, length, packet count and two
    // opcode bytes, and holds the command status. A nonzero status is only traced, so the write
    // still counts as done. A matching event of another kind ends the wait with failure.
    if (code == HCI_EVENT_COMMAND_COMPLETE) {
        if (Event[5] != 0) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE,
                     "driver version stored with status 0x%02X", Event[5]);
        }
        *Result = STATUS_SUCCESS;
    } else {
        *Result = STATUS_UNSUCCESSFUL;
    }
    return HciReplyDone;
}

// Sends the current driver record to the controller and waits for the answer. It is the same
// CurrentDriverVersion that VersionCompareDriverRecord sets against the controller's copy.
_Use_decl_annotations_ NTSTATUS WriteDriverVersion(WDFDEVICE Device,
                                                   PAVQUSB_DRIVER_EXTENSION DriverContext)
{
    PAGED_CODE();
    HCI_PACKET_BUFFER command;
    HCI_PACKET_BUFFER event;
    // Passed to HciPollForReply by address together with the event buffer, so it starts as the
    // room available.
    ULONG64 length = sizeof(event);
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    NTSTATUS status;

    if (DriverContext == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = FilterGetTargetAndContext(Device, &target, &ctx);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlZeroMemory(&command, sizeof(command));
    // HCI command header: opcode with the low byte first, then the parameter length. The record
    // therefore starts at byte 3.
    command.Bytes[0] = (UCHAR)(DRIVER_VERSION_OPCODE & 0xFF);
    command.Bytes[1] = (UCHAR)(DRIVER_VERSION_OPCODE >> 8);
    command.Bytes[2] = (UCHAR)sizeof(DRIVER_VERSION_RECORD);
    RtlCopyMemory(command.Bytes + 3, &DriverContext->CurrentDriverVersion,
                  sizeof(DRIVER_VERSION_RECORD));
    // The wait below starts only after a successful send, since otherwise it would wait for an
    // answer to a command that never went out.
    status = HciSendCommandWithRetry(target, &command, DRIVER_VERSION_CMD_LENGTH, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "driver version not sent: 0x%08X",
                 (unsigned)status);
        return status;
    }

    status =
        HciPollForReply(Device, ctx, target, VersionJudgeDriverVersion, NULL, 0, &event, &length);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "driver version failed: 0x%08X",
                 (unsigned)status);
    }
    return status;
}

//
// ORs "PPAGFeatureEnable" into the caller's word; 0 when unread. The pointer is the caller's.
//
_Use_decl_annotations_ NTSTATUS RegReadPpagFeatureEnable(WDFDEVICE Device, PULONG Value)
{
    PAGED_CODE();
    DECLARE_CONST_UNICODE_STRING(name, L"PPAGFeatureEnable");
    WDFKEY key = NULL;
    ULONG data = 0;
    NTSTATUS status;

    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    // Returns before the OR, so the caller's word is unchanged when the key cannot be opened.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_REGISTRY, "device key not opened: 0x%08X",
                    (unsigned)status);
        return status;
    }
    status = WdfRegistryQueryULong(key, &name, &data);
    // Closed before the query result is examined, so the handle is released on success and failure
    // alike.
    WdfRegistryClose(key);
    // Zero makes the OR below a no-op after a failed query. On success, bits already set stay set:
    // a word of 2 with data 1 becomes 3.
    if (!NT_SUCCESS(status)) {
        data = 0;
    }
    *Value |= data;
    return status;
}

// Adapts the argument list to EtwWriteEventD3SB, passing the three values, the length and the data
// through unchanged.
_Use_decl_annotations_ NTSTATUS EtwWriteEventD3SDB(REGHANDLE Provider,
                                                   PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                                                   ULONG V1, ULONG V2, ULONG V3, PCSTR Text,
                                                   ULONG Length, const VOID* Data)
{
    // The provider handle is the event provider's own; the writer below uses it.
    UNREFERENCED_PARAMETER(Provider);
    // A null Text is replaced by the literal "NULL", so the writer is given a terminated string in
    // either case.
    return EtwWriteEventD3SB(Descriptor, Activity, V1, V2, V3, (Text != NULL) ? Text : "NULL",
                             Length, Data);
}

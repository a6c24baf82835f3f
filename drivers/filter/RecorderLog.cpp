// Per-device in-flight recorder log and the bug-check secondary dump of the device context.
#include <ntddk.h>
#include <wdf.h>
#include <ntstrsafe.h>

#include "AvqTrace.h"
#include "Filter.h"

// Tags the device context in the crash dump. {D2A7F3C1-58B9-4E06-B4D1-7A3C90E25F18}
const GUID AVQ_BUGCHECK_DUMP_GUID = {
    0xd2a7f3c1, 0x58b9, 0x4e06, {0xb4, 0xd1, 0x7a, 0x3c, 0x90, 0xe2, 0x5f, 0x18}};

#define IFR_LOG_IDENTIFIER "avqdrvIFR"
#define IFR_LOG_TOTAL_BUFFER_SIZE 0x10000
#define IFR_TIMESTAMP_MIN_BUILD 22621

// The callback record keeps a pointer to this name, so the string must live as long as the
// registration does.
static UCHAR BugCheckComponentName[] = "avqdrv";

// PASSIVE_LEVEL, from device add. On failure *LogOut stays NULL, so later traces of the device
// go to the default log only.
_Use_decl_annotations_ NTSTATUS IfrLogCreate(PKBUGCHECK_REASON_CALLBACK_RECORD Record,
                                             PKBUGCHECK_REASON_CALLBACK_ROUTINE Callback,
                                             RECORDER_LOG* LogOut)
{
    PAGED_CODE();
    NTSTATUS status;
    // Holds the outcome of the log creation alone; status serves the steps whose failure is traced
    // and then passed over.
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    RTL_OSVERSIONINFOW osVersion;
    BOOLEAN timeStamps = FALSE;
    RECORDER_CONFIGURE_PARAMS configureParams;
    RECORDER_LOG_CREATE_PARAMS createParams;
    RECORDER_LOG log = NULL;

    RtlZeroMemory(&osVersion, sizeof(osVersion));
    // RtlGetVersion expects the caller to set the structure size first.
    osVersion.dwOSVersionInfoSize = sizeof(osVersion);
    status = RtlGetVersion(&osVersion);
    if (NT_SUCCESS(status)) {
        // Build 22621 itself turns time stamps on, while 22000 leaves them off. If the version
        // query fails, they stay off too.
        timeStamps = osVersion.dwBuildNumber >= IFR_TIMESTAMP_MIN_BUILD;
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IFR, "RtlGetVersion failed %#x", (unsigned)status);
    }

    if (LogOut == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *LogOut = NULL;

    RECORDER_CONFIGURE_PARAMS_INIT(&configureParams);
    configureParams.CreateDefaultLog = FALSE;
    configureParams.UseTimeStamp = timeStamps;
    configureParams.PreciseTimeStamp = timeStamps;
    // A failure here does not end the routine; the log creation below is still tried.
    status = WppRecorderConfigure(&configureParams);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IFR, "WppRecorderConfigure failed %#x",
                    (unsigned)status);
    }

    RECORDER_LOG_CREATE_PARAMS_INIT(&createParams, NULL);
    createParams.TotalBufferSize = IFR_LOG_TOTAL_BUFFER_SIZE;
    // With no separate error partition, the whole 0x10000 bytes (65536) serve one run of messages,
    // errors included.
    createParams.ErrorPartitionSize = 0;
    createParams.UseTimeStamp = timeStamps;
    createParams.PreciseTimeStamp = timeStamps;
    (VOID) RtlStringCbCopyA(createParams.LogIdentifier, sizeof(createParams.LogIdentifier),
                            IFR_LOG_IDENTIFIER);

    result = WppRecorderLogCreate(&createParams, &log);
    if (NT_SUCCESS(result)) {
        *LogOut = log;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IFR, "WppRecorderLogCreate failed %#x",
                    (unsigned)result);
    }

    if (Record == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Registration accepts only a record that has been initialized, so this call has to come
    // first.
    KeInitializeCallbackRecord(Record);
    // This runs even when the log could not be created, so the device context can still reach a
    // crash dump. A refusal is traced but does not change the returned status.
    if (!KeRegisterBugCheckReasonCallback(Record, Callback, KbCallbackSecondaryDumpData,
                                          BugCheckComponentName)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IFR, "bug-check callback registration refused");
    }
    return result;
}

// PASSIVE_LEVEL, from device cleanup. The caller clears its log handle afterwards.
_Use_decl_annotations_ VOID IfrLogDelete(PKBUGCHECK_REASON_CALLBACK_RECORD Record, RECORDER_LOG Log)
{
    PAGED_CODE();
    if (Log != NULL) {
        WppRecorderLogDelete(Log);
    }
    // The record is embedded in the device context, so it must leave the system's callback list
    // before that memory is freed. Otherwise a later bug check would follow a stale pointer.
    if (Record != NULL) {
        // Deregistration also returns FALSE for a record that was never registered, for example
        // after a refusal in IfrLogCreate.
        if (!KeDeregisterBugCheckReasonCallback(Record)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_IFR,
                        "bug-check callback deregistration refused");
        }
    }
}

// Bug-check secondary dump: HIGH_LEVEL, every other processor stopped. Takes no lock,
// allocates nothing and calls nothing but a copy.
VOID FilterBugCheckDumpCallback(KBUGCHECK_CALLBACK_REASON Reason,
                                struct _KBUGCHECK_REASON_CALLBACK_RECORD* Record,
                                PVOID ReasonSpecificData, ULONG ReasonSpecificDataLength)
{
    PKBUGCHECK_SECONDARY_DUMP_DATA dumpData = (PKBUGCHECK_SECONDARY_DUMP_DATA)ReasonSpecificData;
    PFILTER_EXTENSION context;

    if (Record == NULL || dumpData == NULL) {
        return;
    }
    // The callback receives no context argument, so the device context is worked out from the
    // address of the record inside it. This holds only for a record that is the BugCheckRecord
    // field of a tFILTER_EXTENSION.
    context = CONTAINING_RECORD(Record, tFILTER_EXTENSION, BugCheckRecord);

    dumpData->Guid = AVQ_BUGCHECK_DUMP_GUID;
    // Without an output buffer the call only asks for the size, so the length is reported and
    // nothing is copied.
    if (dumpData->OutBuffer == NULL) {
        dumpData->OutBufferLength = sizeof(tFILTER_EXTENSION);
        return;
    }
    // The copy is all or nothing: it needs the system's own buffer, and both limits must hold the
    // full context. If either is one byte short, nothing is written and OutBufferLength stays as
    // it came in.
    if (dumpData->OutBuffer == dumpData->InBuffer &&
        dumpData->InBufferLength >= sizeof(tFILTER_EXTENSION) &&
        dumpData->MaximumAllowed >= sizeof(tFILTER_EXTENSION)) {
        dumpData->OutBufferLength = sizeof(tFILTER_EXTENSION);
        // This is a raw image of the context, so pointers and handles appear in the dump as bare
        // values, without the objects they refer to.
        memcpy(dumpData->OutBuffer, context, sizeof(tFILTER_EXTENSION));
    }
}

// Shared driver utilities: Parameters-key values, delays, local time, OS version test, power
// traces, version-reply predicates and the 15-second recovery window.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "DriverUtils.h"
#include "FilterExtension.h"

// Gathers helpers shared by the filter driver: device lookups, access to the driver's Parameters
// key, delays and clock reads, power traces, and tests on version data. The RegParam functions
// take one path: check the arguments, open the key through RegParamOpenKey, do a single read or
// write, and close the key again whatever that access returned. The version tests work on raw
// bytes at fixed offsets and answer FALSE for a NULL pointer, so FALSE can also mean that there
// was no data. HasIntervalElapsed15s depends on state kept between calls: it reads the recovery
// stamp in the filter extension and may clear it.
_Use_decl_annotations_ NTSTATUS FilterGetTargetAndContext(WDFDEVICE Device, WDFIOTARGET* Target,
                                                          tFILTER_EXTENSION** Context)
{
    *Target = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    *Context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    // Both outputs are already written at this point, so after a failure one of them may still be
    // non-NULL; the status decides whether they may be used.
    if (*Target == NULL || *Context == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no device, target or context: 0x%08X",
                    (unsigned)STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The new work item carries a WORKITEM_CONTEXT and is only created here, not queued, so the caller
// can fill that context before enqueueing it.
_Use_decl_annotations_ NTSTATUS FilterCreateWorkItem(WDFDEVICE Device, PFN_WDF_WORKITEM Callback,
                                                     WDFWORKITEM* WorkItem)
{
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;

    WDF_WORKITEM_CONFIG_INIT(&config, Callback);
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKITEM_CONTEXT);
    // With the device as parent, the framework deletes the work item together with the device if
    // nobody deletes it earlier.
    attributes.ParentObject = Device;
    return WdfWorkItemCreate(&config, &attributes, WorkItem);
}

//
// Opens the driver's Parameters key; a failure is traced for Caller (an error for a writer, a
// warning for a reader, whose value may well be absent). IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RegParamOpenKey(WDFDRIVER Driver, ACCESS_MASK Access, PCSTR Caller,
                                                WDFKEY* Key)
{
    PAGED_CODE();
    NTSTATUS status;

    status = WdfDriverOpenParametersRegistryKey(Driver, Access, WDF_NO_OBJECT_ATTRIBUTES, Key);
    if (!NT_SUCCESS(status)) {
        // The trace level follows from an exact match with GENERIC_READ: any other mask, such as
        // the GENERIC_ALL of RegParamWrite, is traced as an error. On success the caller owns the
        // open key and must close it.
        TraceEvents((Access == GENERIC_READ) ? TRACE_LEVEL_WARNING : TRACE_LEVEL_ERROR,
                    TRACE_REGISTRY, "%s: open failed 0x%08X", Caller, (unsigned)status);
    }
    return status;
}

//
// Writes a REG_SZ (Type 1) or REG_DWORD (Type 4) into the driver's Parameters key.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RegParamWrite(WDFDRIVER Driver, PCWSTR ValueName, PVOID Data,
                                              ULONG Type)
{
    PAGED_CODE();
    WDFKEY key = NULL;
    UNICODE_STRING name;
    UNICODE_STRING text;
    NTSTATUS status;

    // Type is checked before the key is opened, so the else branch below can only mean
    // REG_PARAM_TYPE_DWORD.
    if (Driver == NULL || ValueName == NULL || Data == NULL ||
        (Type != REG_PARAM_TYPE_SZ && Type != REG_PARAM_TYPE_DWORD)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "RegParamWrite: bad parameter, type %lu",
                    (unsigned long)Type);
        return STATUS_INVALID_PARAMETER;
    }

    status = RegParamOpenKey(Driver, GENERIC_ALL, "RegParamWrite", &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlInitUnicodeString(&name, ValueName);
    if (Type == REG_PARAM_TYPE_SZ) {
        // For a string, Data must point to NUL-terminated wide text, because the length is taken
        // from the terminator. For a DWORD it must point to a readable ULONG.
        RtlInitUnicodeString(&text, (PCWSTR)Data);
        status = WdfRegistryAssignUnicodeString(key, &name, &text);
    } else {
        status = WdfRegistryAssignULong(key, &name, *(PULONG)Data);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "RegParamWrite: assign failed 0x%08X",
                    (unsigned)status);
    }

    // Reached after a failed assignment too, so the key handle does not leak; the status returned
    // is that of the assignment.
    WdfRegistryClose(key);
    return status;
}

//
// Reads the raw bytes of a Parameters-key value. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RegParamQueryValue(WDFDRIVER Driver, PCWSTR ValueName, PVOID Buffer,
                                                   ULONG BufferLength)
{
    PAGED_CODE();
    WDFKEY key = NULL;
    UNICODE_STRING name;
    NTSTATUS status;

    if (Driver == NULL || ValueName == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    status = RegParamOpenKey(Driver, GENERIC_READ, "RegParamQueryValue", &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlInitUnicodeString(&name, ValueName);
    // The two NULLs decline the actual length and the registry type, so the caller learns only the
    // status. A value longer than BufferLength makes the query fail.
    status = WdfRegistryQueryValue(key, &name, BufferLength, Buffer, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_REGISTRY,
                    "RegParamQueryValue: \"%ws\" not read 0x%08X", ValueName, (unsigned)status);
    }

    WdfRegistryClose(key);
    return status;
}

// Works on a key the caller has already opened and leaves open. Value is written only on success,
// so a default stored there beforehand survives a missing value; RegParamQueryULong instead sets
// it to 0.
_Use_decl_annotations_ NTSTATUS RegKeyQueryDword(WDFKEY Key, PCWSTR Name, PULONG Value)
{
    UNICODE_STRING name;
    ULONG buffer = 0;
    ULONG length = 0;
    ULONG type = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&name, Name);
    // The query goes into a local buffer, which keeps a failed or partial read away from the
    // caller's variable. Data longer than four bytes fails the query.
    status = WdfRegistryQueryValue(Key, &name, sizeof(buffer), &buffer, &length, &type);
    if (NT_SUCCESS(status)) {
        *Value = buffer;
    }
    return status;
}

// Hiding the child takes two separate framework settings: NoDisplayInUI in the PnP capabilities
// and DontDisplayInUI in the device state.
_Use_decl_annotations_ VOID SetHiddenChildState(WDFDEVICE Child, WDF_TRI_STATE SurpriseRemovalOK)
{
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_STATE state;

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.SurpriseRemovalOK = SurpriseRemovalOK;
    caps.NoDisplayInUI = WdfTrue;
    // The init macro presets Address and UINumber to -1, meaning unknown, so the zeros here are
    // real values reported to PnP.
    caps.Address = 0;
    caps.UINumber = 0;
    WdfDeviceSetPnpCapabilities(Child, &caps);
    WDF_DEVICE_STATE_INIT(&state);
    state.DontDisplayInUI = WdfTrue;
    WdfDeviceSetDeviceState(Child, &state);
}

//
// Reads a REG_DWORD from the Parameters key; Value is 0 unless the read succeeds.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RegParamQueryULong(WDFDRIVER Driver, PCWSTR ValueName, PULONG Value)
{
    PAGED_CODE();
    WDFKEY key = NULL;
    UNICODE_STRING name;
    NTSTATUS status;

    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = 0;
    // Checked only after Value has been cleared, so a caller that ignores the status still reads 0
    // here and on a failed open.
    if (Driver == NULL || ValueName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    status = RegParamOpenKey(Driver, GENERIC_READ, "RegParamQueryULong", &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlInitUnicodeString(&name, ValueName);
    status = WdfRegistryQueryULong(key, &name, Value);
    if (!NT_SUCCESS(status)) {
        *Value = 0;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_REGISTRY,
                    "RegParamQueryULong: \"%ws\" not read 0x%08X", ValueName, (unsigned)status);
    }

    WdfRegistryClose(key);
    return status;
}

//
// Waits Milliseconds, not alertable. IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ VOID DelayMs(ULONG Milliseconds)
{
    PAGED_CODE();
    LARGE_INTEGER interval;

    // A negative interval is relative to now, in units of 100 ns, of which 10000 make a
    // millisecond: 15 ms becomes -150000. A positive number would be taken as an absolute system
    // time.
    interval.QuadPart = -10000LL * (LONGLONG)Milliseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

//
// Local time as TIME_FIELDS; the fields are filled even when they fail the range check.
// IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ NTSTATUS GetLocalTimeFields(PTIME_FIELDS Fields)
{
    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;

    if (Fields == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, Fields);

    if (Fields->Month < 1 || Fields->Month > 12 || Fields->Day < 1 || Fields->Day > 31 ||
        Fields->Hour > 23 || Fields->Minute >= 60 || Fields->Second >= 60) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER,
                    "GetLocalTimeFields: impossible time %d-%d %d:%d:%d", Fields->Month,
                    Fields->Day, Fields->Hour, Fields->Minute, Fields->Second);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ BOOLEAN IsWindows7(VOID)
{
    RTL_OSVERSIONINFOW info;

    RtlZeroMemory(&info, sizeof(info));
    // RtlGetVersion needs the structure size filled in before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!NT_SUCCESS(RtlGetVersion(&info))) {
        return FALSE;
    }
    // Version 6.1 is also what Windows Server 2008 R2 reports, so that system answers TRUE as
    // well.
    return (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) ? TRUE : FALSE;
}

// Returns Buffer unchanged, NULL included, so the call can be used inside an expression.
_Use_decl_annotations_ PVOID ZeroBuffer(PVOID Buffer, ULONG64 Length)
{
    if (Buffer != NULL && Length != 0) {
        RtlZeroMemory(Buffer, (SIZE_T)Length);
    }
    return Buffer;
}

// Names of the device power states the traces report; NULL = not reported.
static const char* PowerStateName(ULONG State)
{
    // The numbers are WDF_POWER_DEVICE_STATE values, which start at 1 for D0 and so run one above
    // the D number. D1, value 2, falls to the default, and both callers then trace nothing.
    switch (State) {
    case 1:
        return "D0";
    case 3:
        return "D2";
    case 4:
        return "D3";
    case 5:
        return "D3 final";
    case 6:
        return "prepare for hibernation";
    default:
        return NULL;
    }
}

_Use_decl_annotations_ VOID TraceD0EntryPreviousState(tFILTER_EXTENSION* Context,
                                                      WDF_POWER_DEVICE_STATE PreviousState,
                                                      POWER_ACTION PowerAction)
{
    const char* name = PowerStateName((ULONG)PreviousState);

    if (name != NULL) {
        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "D0 entry from %s (power action %d)",
                 name, (int)PowerAction);
    }
}

_Use_decl_annotations_ VOID TraceD0ExitTargetState(tFILTER_EXTENSION* Context,
                                                   WDF_POWER_DEVICE_STATE TargetState,
                                                   POWER_ACTION PowerAction)
{
    const char* name = PowerStateName((ULONG)TargetState);

    if (name != NULL) {
        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_PNP, "D0 exit to %s (power action %d)",
                 name, (int)PowerAction);
    }
}

_Use_decl_annotations_ VOID TraceSystemPowerAction(POWER_ACTION Action)
{
    // These are POWER_ACTION values; 4, 5 and 6 are shutdown, shutdown with reset and power off,
    // told apart by the number in the trace. Other actions are left untraced.
    switch ((int)Action) {
    case 0:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "system power action: none");
        break;
    case 2:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "system power action: sleep");
        break;
    case 3:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "system power action: hibernate");
        break;
    case 4:
    case 5:
    case 6:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "system power action: shutdown (%d)",
                    (int)Action);
        break;
    default:
        break;
    }
}

// No length is passed to any of these tests, so the caller must guarantee the bytes: at least 10
// here, 8 for the two range tests on byte 7, and 12 for IsLegacyHwVariant8Build3.
_Use_decl_annotations_ BOOLEAN IsLegacyFwVariantBootloader(const UCHAR* LegacyReply)
{
    return (LegacyReply != NULL && LegacyReply[9] == 6) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN IsLegacyHwVariantAtMost10(const UCHAR* LegacyReply)
{
    return (LegacyReply != NULL && LegacyReply[7] <= 10) ? TRUE : FALSE;
}

// Complements IsLegacyHwVariantAtMost10 for real data only: with NULL both return FALSE, so one
// must not be replaced by the negation of the other.
_Use_decl_annotations_ BOOLEAN IsLegacyHwVariantAtLeast11(const UCHAR* LegacyReply)
{
    return (LegacyReply != NULL && LegacyReply[7] >= 11) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN IsLegacyHwVariant8Build3(const UCHAR* LegacyReply)
{
    return (LegacyReply != NULL && LegacyReply[7] == 8 && LegacyReply[11] == 3) ? TRUE : FALSE;
}

// Reads byte 42, so the record must hold at least 43 bytes; the same goes for
// IsTlvImageTypeAtMost2.
_Use_decl_annotations_ BOOLEAN IsTlvImageType1(const UCHAR* BootTlvRecord)
{
    return (BootTlvRecord != NULL && BootTlvRecord[42] == 1) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN IsTlvImageTypeAtMost2(const UCHAR* BootTlvRecord)
{
    // The byte is unsigned and has no lower bound here, so 0 passes along with 1 and 2.
    return (BootTlvRecord != NULL && BootTlvRecord[42] <= 2) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN IsOperationalVersionClass2To5(ULONG Value)
{
    // The class is bits 8 to 15, and the other bits are ignored: 0x0312 gives 3 and TRUE, 0x0612
    // gives 6 and FALSE.
    ULONG versionClass = (Value >> 8) & 0xFF;

    return (versionClass >= 2 && versionClass <= 5) ? TRUE : FALSE;
}

//
// TRUE when the recovery recorded in LastRecoveryTime lies at least 15 s before Now. A change of
// day or hour counts as elapsed and forgets the stored recovery. IRQL: <= DISPATCH_LEVEL (the
// recovery record is kept from DISPATCH_LEVEL too).
//
_Use_decl_annotations_ BOOLEAN HasIntervalElapsed15s(tFILTER_EXTENSION* Context,
                                                     const TIME_FIELDS* Now)
{
    ULONG stored;
    ULONG day, hour, minute, second;
    ULONG nowMinute, nowSecond;

    if (Context == NULL || Now == NULL) {
        return FALSE;
    }

    stored = Context->LastRecoveryTime;
    // Zero means that no recovery is recorded. A valid day is at least 1, so a real stamp cannot
    // be zero.
    if (stored == 0) {
        return FALSE;
    }

    // The stamp packs day, hour, minute and second, one byte each from the top: 0x0F0A1E32 is day
    // 15, 10:30:50.
    day = (stored >> 24) & 0xFF;
    hour = (stored >> 16) & 0xFF;
    minute = (stored >> 8) & 0xFF;
    second = stored & 0xFF;
    nowMinute = (ULONG)Now->Minute;
    nowSecond = (ULONG)Now->Second;

    // No seconds are counted across an hour boundary: a recovery at 10:59:58 counts as elapsed at
    // 11:00:01. As the stamp is cleared here, the next call returns FALSE until a new recovery is
    // recorded.
    if (day != (ULONG)Now->Day || hour != (ULONG)Now->Hour) {
        Context->LastRecoveryCounter = 0;
        Context->LastRecoveryTime = 0;
        return TRUE;
    }
    if (nowMinute == minute) {
        // The signed subtraction matters: if the clock was set back within the minute, the
        // difference is negative and gives FALSE, where an unsigned one would wrap to a huge
        // number.
        return ((LONG)nowSecond - (LONG)second >= 15) ? TRUE : FALSE;
    }
    if (nowMinute == ((minute + 1) % 60)) {
        // Adds what was left of the stored minute to the seconds of the current one: from
        // 10:30:50, 10:31:04 gives 10 + 4 = 14 and FALSE, 10:31:05 gives 15 and TRUE.
        return ((60 - (LONG)second) + (LONG)nowSecond >= 15) ? TRUE : FALSE;
    }
    // Any other minute of the same hour counts as elapsed; unlike the hour change above, this
    // leaves the stamp in place.
    return TRUE;
}

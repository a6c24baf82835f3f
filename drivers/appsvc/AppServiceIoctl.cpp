// The one I/O-control handler of the app-service child devices: the service-mask gates, the CFA
// requests, the interface version and the LE monitor and scan requests.
#include <ntddk.h>
#include <wdf.h>

#include "AppService.h"
#include "AppServiceInternal.h"
#include "AppSvcCfa.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DiagDecoders.h"
#include "EventReport.h"
#include "Filter.h"
#include "UrbRouter.h"

// The opcode is the HCI group field 0x03 shifted left by ten bits plus command 0x003: 0x0C00 +
// 0x03 = 0x0C03. AppServiceBusy compares the last opcode sent with it.
#define APPSVC_OPCODE_HCI_RESET 0x0C03
// D2 (3) lies just below the limit at which AppServiceBusy refuses (4), so a controller in D2 gets
// past that check and can be woken; 4 and above is turned away.
#define APPSVC_DEVICE_D2 3
#define APPSVC_DEVICE_LEAVING_D0 4
#define APPSVC_SCAN_ENABLE_BYTES 6

// What one request is working with.
typedef struct _APPSVC_CALL {
    // The filter device, not the child whose queue delivered the request. The controller commands,
    // the CFA records and the request lock all belong to it.
    WDFDEVICE Parent;
    tFILTER_EXTENSION* Context;
    WDFREQUEST Request;
    size_t OutputLength;
    size_t InputLength;
    // Byte count reported on completion. It starts at zero, a handler with output sets it on
    // success, and the entry point clears it again when the request fails.
    ULONG_PTR Information;
} APPSVC_CALL, *PAPPSVC_CALL;

// Saturates instead of truncating. On a 64-bit build a plain cast would turn a length of
// 0x100000004 into 4; here it becomes 0xFFFFFFFF.
static ULONG AppServiceLength(size_t Length)
{
    return (Length > MAXULONG) ? MAXULONG : (ULONG)Length;
}

// Both ends are included. The gates use this on control codes, so they depend on the numeric order
// of the codes: a new code numbered inside a range falls under that range's gate.
static BOOLEAN AppServiceInRange(ULONG Code, ULONG First, ULONG Last)
{
    return (Code >= First && Code <= Last) ? TRUE : FALSE;
}

// The gates before any code is looked at; they read the filter device's mask, whichever child
// the request came through.
static NTSTATUS AppServiceGate(PAPPSVC_CALL Call, ULONG Code)
{
    // One snapshot of the mask serves all four tests, so they judge the same value even if the
    // field changes meanwhile.
    ULONG mask = Call->Context->CfaServiceMask;

    // Only the low 16 bits of the mask are passed on; the tests below use the full 32-bit value.
    if (!IsFeatureSupported(Call->Parent, (USHORT)(mask & 0xFFFF))) {
        return STATUS_NOT_SUPPORTED;
    }
    // The LE monitor and scan codes need at least one of the KOLVAR and VAMDO bits.
    if (AppServiceInRange(Code, IOCTL_APPSVC_LE_MONITOR_ADV, IOCTL_APPSVC_LE_SET_SCAN_ENABLE) &&
        (mask & (CFA_SERVICE_KOLVAR | CFA_SERVICE_VAMDO)) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // Applies only when the OEM_TOOLS bit is set while no bit of OEM_ANY is. A mask without
    // OEM_TOOLS passes this test.
    if (AppServiceInRange(Code, IOCTL_APPSVC_GET_VERSION, IOCTL_APPSVC_LE_SET_SCAN_ENABLE) &&
        (mask & CFA_SERVICE_OEM_TOOLS) != 0 && (mask & CFA_SERVICE_OEM_ANY) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // With KOLVAR or VAMDO present, the EBRD codes also need OEM_TOOLS. A mask holding only KOLVAR
    // therefore passes the LE test above and is refused here, while a mask with none of the three
    // bits passes this one.
    if (AppServiceInRange(Code, IOCTL_APPSVC_GET_EBRD_VALUES, IOCTL_APPSVC_GET_TX_EBRD_CONFIG) &&
        (mask & (CFA_SERVICE_KOLVAR | CFA_SERVICE_VAMDO)) != 0 &&
        (mask & CFA_SERVICE_OEM_TOOLS) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// The last command sent was HCI_Reset, or the device is leaving D0.
static BOOLEAN AppServiceBusy(tFILTER_EXTENSION* Context)
{
    // Callers return STATUS_APPSVC_BUSY on TRUE before they look at the input, so a malformed
    // request sent at such a time is reported as busy, not as invalid.
    return (Context->LastCommandOpcode == APPSVC_OPCODE_HCI_RESET ||
            Context->DevicePowerState >= APPSVC_DEVICE_LEAVING_D0)
               ? TRUE
               : FALSE;
}

// An input of at least Minimum bytes: ShortStatus when the caller sent fewer, else the fetch's
// own status.
static NTSTATUS AppServiceInput(PAPPSVC_CALL Call, size_t Minimum, NTSTATUS ShortStatus,
                                const UCHAR** Buffer)
{
    PVOID buffer = NULL;
    NTSTATUS status;

    *Buffer = NULL;
    // Checked here rather than left to the framework, whose own status for a short buffer is
    // fixed, while the handlers report different ones. Only Minimum bytes are covered: a handler
    // with a variable-length part must compare InputLength with the full size itself.
    if (Call->InputLength < Minimum) {
        return ShortStatus;
    }
    status = WdfRequestRetrieveInputBuffer(Call->Request, Minimum, &buffer, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Buffer = (const UCHAR*)buffer;
    return STATUS_SUCCESS;
}

// The FID of a STOP, DELETE, GET_CONFIG or GET_DATA (two bytes), known to CFA.
static NTSTATUS AppServiceFid(PAPPSVC_CALL Call, PUSHORT Fid)
{
    const UCHAR* in;
    NTSTATUS status = AppServiceInput(Call, sizeof(USHORT), STATUS_INVALID_PARAMETER, &in);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Fid = (USHORT)(in[0] | (in[1] << 8));
    // The two bytes are little-endian: 0x34, 0x12 give 0x1234. The output is already written when
    // the FID turns out to be unknown, so callers must go by the status. An unknown FID and a
    // short input give the same status.
    return CfaIsKnownFid(*Fid) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

static VOID AppServiceWriteEvent(PCEVENT_DESCRIPTOR Event, tFILTER_EXTENSION* Context, USHORT Fid,
                                 PCSTR Text, NTSTATUS Status)
{
    // Start, stop and delete write their event near the end, with the final status. Requests they
    // reject earlier, for bad input or a missing record, leave no event.
    if (BtFdEventEnabled(Event)) {
        (VOID) EtwWriteEventHD3SD(Event, NULL, Fid, 0, Context->RadioState, 0, Text,
                                  (ULONG)Status);
    }
}

// A failure is traced and goes no further, so the caller's request still completes with the status
// of its own work.
static VOID AppServiceRelease(PAPPSVC_CALL Call)
{
    NTSTATUS release = ReleaseHeldRequests(Call->Parent);

    if (!NT_SUCCESS(release)) {
        TraceDev(Call->Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x",
                 (unsigned)release);
    }
}

// The S0 re-configuration timer, stopped with a wait for a running callback. Never called while
// the advertising lock is held: the callback takes it.
static VOID AppServiceStopS0Timer(tFILTER_EXTENSION* Context)
{
    // The stop waits for a running callback, which requires PASSIVE_LEVEL. The pending flag is
    // then cleared only if it still reads 1; any other value is left as it is.
    if (Context->DockS0TimerPending != 0 && Context->DockS0Timer != NULL) {
        (VOID) WdfTimerStop(Context->DockS0Timer, TRUE);
        (VOID) InterlockedCompareExchange16((volatile SHORT*)&Context->DockS0TimerPending, 0, 1);
    }
}

// Disable, then remove the advertising set; the remove is sent whatever the disable gave.
// Returns the status of the last command that failed, else success.
static NTSTATUS AppServiceTearDown(PAPPSVC_CALL Call, USHORT Fid, BOOLEAN StopOnDisableFailure,
                                   PBOOLEAN Removed)
{
    NTSTATUS status = CfaDisableAdv(Call->Parent, Fid);
    NTSTATUS removed;

    *Removed = FALSE;
    if (!NT_SUCCESS(status)) {
        TraceDev(Call->Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "FID %#06x disable %#x",
                 (unsigned)Fid, (unsigned)status);
        // A stop passes TRUE: the remove is skipped and the record stays as it was. A delete
        // passes FALSE and goes on, because its record is dropped in any case.
        if (StopOnDisableFailure) {
            return status;
        }
    }
    // Removed tells the caller that the remove command was sent, not that it succeeded.
    removed = CfaRemoveAdvSet(Call->Parent, Fid);
    *Removed = TRUE;
    if (!NT_SUCCESS(removed)) {
        TraceDev(Call->Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "FID %#06x remove %#x",
                 (unsigned)Fid, (unsigned)removed);
        // A remove failure replaces a disable failure. If only the disable failed, its status is
        // still in place and is returned although the remove went through.
        status = removed;
    }
    return status;
}

static NTSTATUS AppServiceSetConfig(PAPPSVC_CALL Call)
{
    USHORT fid = 0;
    UCHAR enable = 0;
    NTSTATUS status = CfaParseConfig(AppServiceLength(Call->InputLength),
                                     Call->Request, Call->Parent, &fid, &enable);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    // With enable 0 the request ends with the successful parse, and CfaConfigureS0 is not called.
    if (enable == 0) {
        return STATUS_SUCCESS;
    }
    return CfaConfigureS0(Call->Parent, fid);
}

static NTSTATUS AppServiceSetConfigEx(PAPPSVC_CALL Call)
{
    USHORT fid = 0;
    SHORT delay = 0;
    NTSTATUS status = CfaParseConfigEx(AppServiceLength(Call->InputLength),
                                       Call->Request, Call->Parent, &fid, &delay);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The Smart record is programmed on the way into S4 or S5 only.
    if (fid == CFA_FID_SMART || delay == -1) {
        return STATUS_SUCCESS;
    }
    // The delay selects the path: -1 has already returned above, 0 configures now, and a value
    // such as 30 starts the FID's timer. A timer failure is reported as STATUS_UNSUCCESSFUL
    // whatever its own code was.
    if (delay == 0) {
        return CfaConfigureS0(Call->Parent, fid);
    }
    return NT_SUCCESS(CfaStartFidTimer(Call->Parent, fid, delay)) ? STATUS_SUCCESS
                                                                    : STATUS_UNSUCCESSFUL;
}

// Checks run from the cheapest to those that change something: busy, input, S0 permission, values,
// record, state. Only then is a pending timer touched or the controller woken, so a rejected
// request leaves all of that unchanged.
static NTSTATUS AppServiceStart(PAPPSVC_CALL Call)
{
    const UCHAR* in;
    USHORT fid;
    SHORT delay;
    NTSTATUS status;

    if (AppServiceBusy(Call->Context)) {
        return STATUS_APPSVC_BUSY;
    }
    // Four bytes: the FID, then the delay, each 16 bits with the low byte first.
    status = AppServiceInput(Call, 4, STATUS_INVALID_PARAMETER, &in);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!CfaIsS0Allowed(Call->Parent)) {
        return STATUS_NOT_SUPPORTED;
    }
    fid = (USHORT)(in[0] | (in[1] << 8));
    // The delay is signed. Bytes 0x05, 0x00 give 5, while 0xFF, 0xFF give -1, which the range
    // check refuses; the -1 that SET_CONFIG_EX accepts has no meaning here.
    delay = (SHORT)(USHORT)(in[2] | (in[3] << 8));
    if (!CfaIsKnownFid(fid) || fid == CFA_FID_SMART || delay < 0 || delay > CFA_DELAY_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CfaHasConfig(Call->Parent, fid)) {
        return STATUS_NOT_FOUND;
    }
    if (CfaIsConfigured(Call->Parent, fid)) {
        return STATUS_APPSVC_ALREADY_CONFIGURED;
    }
    // A start replaces an earlier delayed one. If the old timer cannot be stopped the request
    // fails, so that two starts are not outstanding for the same FID.
    if (CfaIsTimerPending(Call->Parent, fid) && !CfaStopFidTimer(Call->Parent, fid)) {
        return STATUS_UNSUCCESSFUL;
    }
    // In the delayed case success means only that the timer was started. The controller is not
    // woken and the FID's state is not changed here.
    if (delay != 0) {
        if (!NT_SUCCESS(CfaStartFidTimer(Call->Parent, fid, delay))) {
            return STATUS_UNSUCCESSFUL;
        }
        status = STATUS_SUCCESS;
    } else {
        // The programming commands go to the controller, so it has to be awake first.
        status = WakeControllerViaStack(Call->Parent);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = CfaProgramS0Adv(Call->Parent, fid);
        // The state moves to CONFIGURED only after the programming succeeded. Otherwise a retry
        // would be turned away as already configured.
        if (NT_SUCCESS(status)) {
            CfaSetState(Call->Parent, fid, CFA_FID_CONFIGURED);
        } else {
            TraceDev(Call->Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "FID %#06x start %#x",
                     (unsigned)fid, (unsigned)status);
        }
    }
    // Reached by the delayed start, the immediate start and a failed programming alike; the status
    // in the event tells success from failure.
    AppServiceWriteEvent(&CfaConfiguredEvent, Call->Context, fid, "CFA configuration for s0",
                         status);
    AppServiceRelease(Call);
    return status;
}

static NTSTATUS AppServiceStop(PAPPSVC_CALL Call)
{
    USHORT fid = 0;
    BOOLEAN removed;
    NTSTATUS status;

    if (AppServiceBusy(Call->Context)) {
        return STATUS_APPSVC_BUSY;
    }
    status = AppServiceFid(Call, &fid);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The Smart FID is known to CFA, so AppServiceFid lets it through, but START refuses it for S0
    // and there is nothing to stop here.
    if (fid == CFA_FID_SMART) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CfaHasConfig(Call->Parent, fid)) {
        return STATUS_NOT_FOUND;
    }
    if (!CfaIsConfigured(Call->Parent, fid)) {
        return STATUS_APPSVC_NOT_CONFIGURED;
    }
    // Stopped before the first command goes out, so a timer callback that was already running has
    // finished by the time the advertising set is taken down.
    AppServiceStopS0Timer(Call->Context);
    status = WakeControllerViaStack(Call->Parent);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AppServiceTearDown(Call, fid, TRUE, &removed);
    // Follows the remove being sent, even if it failed. A stop that ended at the disable leaves
    // the report flag alone.
    if (removed && (Call->Context->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
        Call->Context->ConfigReport.CfaConfigured = 0;
    }
    // The FID goes back to IDLE only when both commands succeeded. After a failure this method
    // leaves the state alone, so a repeated stop is not refused as not configured.
    if (NT_SUCCESS(status)) {
        CfaSetState(Call->Parent, fid, CFA_FID_IDLE);
        Call->Context->CfaWait.State = CFA_NOT_CONFIGURED;
    }
    AppServiceRelease(Call);
    AppServiceWriteEvent(&CfaStoppedEvent, Call->Context, fid, "CFA stop adv for S0", status);
    return status;
}

static NTSTATUS AppServiceGetConfig(PAPPSVC_CALL Call)
{
    USHORT fid = 0;
    ULONG returned = 0;
    NTSTATUS status = AppServiceFid(Call, &fid);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!CfaHasConfig(Call->Parent, fid)) {
        return STATUS_NOT_FOUND;
    }
    // The callee gets the request and the output size and hands back the byte count, which becomes
    // Information only on success.
    status = CfaGetConfig(Call->Parent, fid, AppServiceLength(Call->OutputLength),
                          Call->Request, &returned);
    if (NT_SUCCESS(status)) {
        Call->Information = returned;
    }
    return status;
}

// Works from the controller inwards: take down the advertising, drop the record in memory, then
// delete the stored copy. Unlike STOP it carries on after a failed teardown, and it accepts a
// record that was never configured.
static NTSTATUS AppServiceDelete(PAPPSVC_CALL Call)
{
    USHORT fid = 0;
    BOOLEAN removed;
    NTSTATUS status;
    NTSTATUS stored;

    if (AppServiceBusy(Call->Context)) {
        return STATUS_APPSVC_BUSY;
    }
    status = AppServiceFid(Call, &fid);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!CfaHasConfig(Call->Parent, fid)) {
        return STATUS_NOT_FOUND;
    }
    if (CfaGetState(Call->Parent, fid) == CFA_FID_CONFIGURED) {
        AppServiceStopS0Timer(Call->Context);
        status = WakeControllerViaStack(Call->Parent);
        // A failed wake ends the request before anything has been removed. Record and stored copy
        // both survive, and the delete can be sent again.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = AppServiceTearDown(Call, fid, FALSE, &removed);
        AppServiceRelease(Call);
        Call->Context->CfaWait.State = CFA_NOT_CONFIGURED;
    }
    (VOID) CfaRemoveNode(Call->Parent, fid);
    // Only "FIDffee" is ever written by the records' own path: it goes whatever the record in
    // memory said, and a copy that is not there is no failure. OEM records are never stored,
    // and the Smart copy stays.
    if (fid == CFA_FID_S0) {
        stored = CfaDeleteStoredConfig(Call->Parent, fid);
        if (stored == STATUS_OBJECT_NAME_NOT_FOUND) {
            stored = STATUS_SUCCESS;
        }
        // The teardown's failure takes precedence. The store's status is returned only when
        // everything before it succeeded.
        if (NT_SUCCESS(status)) {
            status = stored;
        }
    }
    // Done for a record that was not configured as well, so after a delete neither the report nor
    // the wait state shows a configuration.
    if ((Call->Context->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
        Call->Context->ConfigReport.CfaConfigured = 0;
    }
    Call->Context->CfaWait.State = CFA_NOT_CONFIGURED;
    AppServiceWriteEvent(&CfaStoppedEvent, Call->Context, fid, "CFA adv stop for S0", status);
    return status;
}

// Answers from the settings block in memory and sends nothing to the controller, so it makes no
// busy check and wakes nothing.
static NTSTATUS AppServiceGetData(PAPPSVC_CALL Call)
{
    const BTSC_SETTINGS* btsc = (const BTSC_SETTINGS*)Call->Context->BtscSettings;
    USHORT fid = 0;
    ULONG size;
    PVOID out = NULL;
    NTSTATUS status = AppServiceFid(Call, &fid);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    // An OEM FID returns the 4-byte enable word, any other known FID the 14 bytes of standby
    // settings. A 10-byte output buffer is thus enough for the first and refused for the second.
    size = CfaIsOemFid(fid) ? 4 : 14;
    if (Call->OutputLength < size) {
        return STATUS_INVALID_PARAMETER;
    }
    // The Valid mark counts only for the standby settings; an OEM FID needs no more than the block
    // itself.
    if (btsc == NULL || (!CfaIsOemFid(fid) && btsc->Valid == 0)) {
        return STATUS_NOT_FOUND;
    }
    status = WdfRequestRetrieveOutputBuffer(Call->Request, size, &out, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The OEM enable word overlays the block's first four bytes; the standby settings are bytes
    // 5 to 18.
    RtlCopyMemory(out, CfaIsOemFid(fid) ? (const UCHAR*)btsc : (const UCHAR*)btsc + 5, size);
    Call->Information = size;
    return STATUS_SUCCESS;
}

static NTSTATUS AppServiceGetVersion(PAPPSVC_CALL Call)
{
    ULONG mask = Call->Context->CfaServiceMask;
    // The BTSC bit decides alone: a mask with BTSC and OEM bits together reports the BTSC version.
    ULONG version = ((mask & CFA_SERVICE_BTSC) != 0) ? APPSVC_VERSION_BTSC : APPSVC_VERSION_OEM;
    PVOID out = NULL;

    if (Call->OutputLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Call->Request, sizeof(ULONG), &out, NULL))) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(out, &version, sizeof(version));
    Call->Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The LE requests' frame after their input checks: a controller idling in D2 is woken first.
static NTSTATUS AppServiceLeWake(PAPPSVC_CALL Call)
{
    // States of 4 and above were already refused by AppServiceBusy, and a lower state than D2
    // needs no wake. A failed wake is reported as STATUS_UNSUCCESSFUL, whatever its own code.
    if (Call->Context->DevicePowerState == APPSVC_DEVICE_D2 &&
        !NT_SUCCESS(WakeControllerViaStack(Call->Parent))) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS AppServiceMonitorAdv(PAPPSVC_CALL Call)
{
    PAPPSVC_PARENT_DATA data = AppServiceParentData(Call->Parent);
    const UCHAR* in;
    PVOID out = NULL;
    NTSTATUS status;

    // Six fixed bytes and at least one byte of the variable part.
    status = AppServiceInput(Call, 7, STATUS_BUFFER_TOO_SMALL, &in);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Byte 5 counts the bytes after the first six: a value of 10 needs an input of 16. The sum is
    // done in size_t and cannot wrap, since the byte is at most 255.
    if (Call->InputLength < 6 + (size_t)in[5]) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The output buffer is secured before the command is sent. Otherwise a monitor could be set up
    // whose handle the caller has no room to receive.
    if (Call->OutputLength < 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Call->Request, 1, &out, NULL))) {
        return STATUS_INVALID_PARAMETER;
    }
    status = AppServiceLeWake(Call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    TraceHexDumpDefault("SET MSFT LE MONITOR ADV", in, (ULONG)(6 + in[5]));
    (VOID) InterlockedExchange(&data->MonitorHandleCaptured, 0);
    // The capture flag was cleared just before, and AppServiceNoteMonitorHandle raises it. A 1
    // after this call therefore stems from this command, which holds because the request lock
    // admits one request at a time per filter device.
    status = CfaMsftMonitorAdv(Call->Parent, in);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A reply without a handle must not hand out the previous monitor's.
    if (InterlockedCompareExchange(&data->MonitorHandleCaptured, 0, 0) == 0) {
        TraceDev(Call->Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "monitor reply without a handle");
        return STATUS_UNSUCCESSFUL;
    }
    *(PUCHAR)out = Call->Context->CfaMonitorHandle;
    Call->Information = 1;
    return STATUS_SUCCESS;
}

// Common order for the LE codes: busy check, input checks, wake, command. A malformed request
// never powers up the controller.
static NTSTATUS AppServiceLeRequest(PAPPSVC_CALL Call, ULONG Code)
{
    const UCHAR* in;
    UCHAR enable[APPSVC_SCAN_ENABLE_BYTES];
    ULONG flag;
    NTSTATUS status;

    if (AppServiceBusy(Call->Context)) {
        return STATUS_APPSVC_BUSY;
    }
    switch (Code) {
    case IOCTL_APPSVC_LE_MONITOR_ADV:
        return AppServiceMonitorAdv(Call);
    case IOCTL_APPSVC_LE_CANCEL_MONITOR_ADV:
        // Tested apart from the fetch because the two failures differ here: too short gives
        // STATUS_BUFFER_TOO_SMALL, a failed fetch STATUS_INVALID_PARAMETER.
        if (Call->InputLength < 1) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!NT_SUCCESS(AppServiceInput(Call, 1, STATUS_INVALID_PARAMETER, &in)) || in == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        status = AppServiceLeWake(Call);
        return NT_SUCCESS(status) ? CfaMsftCancelMonitorAdv(Call->Parent, in[0]) : status;
    case IOCTL_APPSVC_LE_MONITOR_FILTER:
        if (!NT_SUCCESS(AppServiceInput(Call, sizeof(ULONG), STATUS_INVALID_PARAMETER, &in))) {
            return STATUS_INVALID_PARAMETER;
        }
        // Copied bytewise, so the input needs no particular alignment.
        RtlCopyMemory(&flag, in, sizeof(flag));
        status = AppServiceLeWake(Call);
        return NT_SUCCESS(status) ? CfaMsftSendFixedPacket(Call->Parent, flag) : status;
    case IOCTL_APPSVC_LE_SET_SCAN_PARAMS:
        // Four fixed bytes plus one 5-byte entry, the smallest input accepted.
        status = AppServiceInput(Call, 9, STATUS_INVALID_PARAMETER, &in);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Byte 3 counts the 5-byte entries: a count of 2 needs 4 + 10 = 14 bytes. A count of 0
        // asks for only 4, but the minimum of 9 above still applies.
        if (Call->InputLength < 4 + 5 * (size_t)in[3]) {
            return STATUS_INVALID_PARAMETER;
        }
        status = AppServiceLeWake(Call);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        TraceHexDumpDefault("LE EXT SCAN PARAMS", in, (ULONG)(4 + 5 * in[3]));
        return CfaSetExtScanParams(Call->Parent, in);
    // The default can stand for one code because AppServiceDispatch sends only the five LE codes
    // here. A sixth added there needs its own case, or it would be handled as a scan enable.
    default: // IOCTL_APPSVC_LE_SET_SCAN_ENABLE
        status = AppServiceInput(Call, APPSVC_SCAN_ENABLE_BYTES, STATUS_INVALID_PARAMETER, &in);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        RtlCopyMemory(enable, in, sizeof(enable));
        status = AppServiceLeWake(Call);
        return NT_SUCCESS(status) ? CfaSetExtScanEnable(Call->Parent, enable) : status;
    }
}

static NTSTATUS AppServiceDispatch(PAPPSVC_CALL Call, ULONG Code)
{
    // Has no value until AppServiceTxPowerQuery takes the code and fills it, so it may be read
    // only after that call returned TRUE.
    NTSTATUS status;

    switch (Code) {
    case IOCTL_APPSVC_CFA_SET_CONFIG:
        return AppServiceSetConfig(Call);
    case IOCTL_APPSVC_CFA_START:
        return AppServiceStart(Call);
    case IOCTL_APPSVC_CFA_STOP:
        return AppServiceStop(Call);
    case IOCTL_APPSVC_CFA_GET_CONFIG:
        return AppServiceGetConfig(Call);
    case IOCTL_APPSVC_CFA_DELETE:
        return AppServiceDelete(Call);
    case IOCTL_APPSVC_CFA_GET_DATA:
        return AppServiceGetData(Call);
    case IOCTL_APPSVC_GET_VERSION:
        return AppServiceGetVersion(Call);
    case IOCTL_APPSVC_CFA_SET_CONFIG_EX:
        return AppServiceSetConfigEx(Call);
    case IOCTL_APPSVC_LE_MONITOR_ADV:
    case IOCTL_APPSVC_LE_CANCEL_MONITOR_ADV:
    case IOCTL_APPSVC_LE_MONITOR_FILTER:
    case IOCTL_APPSVC_LE_SET_SCAN_PARAMS:
    case IOCTL_APPSVC_LE_SET_SCAN_ENABLE:
        return AppServiceLeRequest(Call, Code);
    default:
        // Codes without a case, the EBRD ones among them, are offered to the query. When it
        // declines, the request fails as an invalid device request.
        if (AppServiceTxPowerQuery(Call->Context, Call->Request, Call->OutputLength, Code, &status,
                                   &Call->Information)) {
            return status;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

_Use_decl_annotations_ VOID AppServiceEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                         size_t OutputBufferLength,
                                                         size_t InputBufferLength,
                                                         ULONG IoControlCode)
{
    PCFA_RPDO_DEVICE_DATA child = GetCfaRpdoDeviceData(WdfIoQueueGetDevice(Queue));
    PAPPSVC_PARENT_DATA parentData;
    // Zeroed, so Information is 0 for handlers that return no data.
    APPSVC_CALL call = {};
    NTSTATUS status;

    PAGED_CODE();
    // A missing child, parent or filter extension is carried along as NULL, and the single test
    // below covers them all, along with a parent whose request lock was never created.
    call.Parent = (child != NULL) ? child->ParentDevice : NULL;
    call.Context = (call.Parent != NULL) ? GetFilterExtension(call.Parent) : NULL;
    parentData = AppServiceParentData(call.Parent);
    if (call.Context == NULL || parentData == NULL || parentData->RequestLock == NULL) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    call.Request = Request;
    call.OutputLength = OutputBufferLength;
    call.InputLength = InputBufferLength;

    // The gate runs outside the lock, so a code that the mask refuses is answered without waiting
    // for another child's request.
    status = AppServiceGate(&call, IoControlCode);
    if (NT_SUCCESS(status)) {
        // The five children's queues each deliver one request at a time; this makes it one
        // request at a time for the filter device.
        (VOID) WdfWaitLockAcquire(parentData->RequestLock, NULL);
        status = AppServiceDispatch(&call, IoControlCode);
        WdfWaitLockRelease(parentData->RequestLock);
    }
    // Keeps the reported count within the caller's buffer, and at zero for failures. Each request
    // that passed the state test above is completed here, so no handler may complete it itself.
    if (!NT_SUCCESS(status) || call.Information > OutputBufferLength) {
        call.Information = 0;
    }
    WdfRequestCompleteWithInformation(Request, status, call.Information);
}

// The other half of AppServiceMonitorAdv's handshake. CfaMonitorHandle must be stored before this
// is called, because a 1 in the flag is taken to mean that the handle can be read. Without parent
// data, as before the first child is created, it does nothing.
VOID AppServiceNoteMonitorHandle(tFILTER_EXTENSION* Context)
{
    PAPPSVC_PARENT_DATA data =
        (Context != NULL) ? AppServiceParentData(Context->Device) : NULL;

    if (data != NULL) {
        (VOID) InterlockedExchange(&data->MonitorHandleCaptured, 1);
    }
}

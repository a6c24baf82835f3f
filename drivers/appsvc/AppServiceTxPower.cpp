// The app services' read-only transmit-power and PPAG queries: bytes of the device context
// copied into the output buffer, nothing sent to the controller.
#include <ntddk.h>
#include <wdf.h>

#include <stddef.h>

#include "AppService.h"
#include "ControllerAccess.h"
#include "DiagDecoders.h"

// Compared with >=, so a DevicePowerState of 4 or anything above it makes the power-gated queries
// answer STATUS_APPSVC_BUSY, while 0 to 3 let them through.
#define APPSVC_DEVICE_LEAVING_D0 4
// The tables are indexed from zero but hold sets 2 to 4, so an index is the set number minus this
// value: set 2 is index 0 and set 4 is index 2.
#define APPSVC_SET_FIRST 2
#define APPSVC_SET_LAST 4
// A PpagMode holding this value makes all three PPAG queries answer STATUS_NOT_SUPPORTED, even
// with sending enabled.
#define APPSVC_PPAG_UNSET 0xFFFFFF00u
#define APPSVC_SENSOR_RECORD_BYTES 61
#define APPSVC_EBRD2_CONFIG_BYTES 38

// The sensor query fetches, copies, dumps and clears by this fixed count, so a change to the
// record must fail the build rather than cut the reply short or run past the field.
static_assert(sizeof(((POWER_SENSOR_CONTEXT*)0)->Record) == APPSVC_SENSOR_RECORD_BYTES,
              "sensor record is 61 bytes");
// The old-generation configuration reply runs from Enable to the end of the structure. A field
// added after Enable, or changed packing, would alter the reply's size and is caught here.
static_assert(sizeof(SAR_EBRD_REV1_TABLE) - offsetof(SAR_EBRD_REV1_TABLE, Enable) ==
                  APPSVC_EBRD2_CONFIG_BYTES,
              "EBRD2 configuration reply is 38 bytes");
// Pins where the EBRD sets lie inside the configuration report, so a field inserted ahead of them
// cannot move them unnoticed.
static_assert(offsetof(CONFIG_REPORT, EbrdTable) + offsetof(SAR_EBRD_TABLE, Sets) == 115,
              "EBRD sets at report offset 115");

static BOOLEAN AppServiceTxBusy(tFILTER_EXTENSION* Context)
{
    return (Context->DevicePowerState >= APPSVC_DEVICE_LEAVING_D0) ? TRUE : FALSE;
}

static BOOLEAN AppServiceSetInRange(USHORT Set)
{
    return (Set >= APPSVC_SET_FIRST && Set <= APPSVC_SET_LAST) ? TRUE : FALSE;
}

// Fetches Size output bytes, copies Data there and dumps it under Label.
static NTSTATUS AppServiceReply(WDFREQUEST Request, const VOID* Data, ULONG Size, PCSTR Label,
                                ULONG_PTR* Information)
{
    PVOID out = NULL;

    // The framework refuses a buffer shorter than Size, and that refusal reaches the caller as
    // STATUS_INVALID_PARAMETER. *Information then keeps the zero that AppServiceTxPowerQuery
    // stored.
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, Size, &out, NULL)) || out == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(out, Data, Size);
    // A NULL label means copy without a dump, as the configuration source query asks.
    if (Label != NULL) {
        TraceHexDumpDefault(Label, out, Size);
    }
    *Information = Size;
    return STATUS_SUCCESS;
}

// Replies with the values of the selected set alone: 7 bytes from the report's table on a
// new-generation controller, 2 bytes from the revision 1 table on an old one. The checks run in
// the order generation, power state, set number, table present, and the first that fails decides
// the status.
static NTSTATUS AppServiceEbrdValues(tFILTER_EXTENSION* Context, WDFREQUEST Request,
                                     ULONG_PTR* Information)
{
    USHORT setA = Context->PowerSensor.SelectedSetA;
    USHORT setB = Context->PowerSensor.SelectedSetB;
    BOOLEAN newGen = IsNewGenController(Context);
    ULONG k;

    if (!newGen && !IsOldGenController(Context)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (AppServiceTxBusy(Context)) {
        return STATUS_APPSVC_BUSY;
    }
    if (newGen) {
        if (!AppServiceSetInRange(setA)) {
            return STATUS_INVALID_PARAMETER;
        }
        // An empty table gives STATUS_NOT_SUPPORTED here, whereas AppServiceTxEbrdConfig answers
        // STATUS_INVALID_DEVICE_REQUEST for the same condition.
        if (Context->EbrdTable.SetCount == 0) {
            return STATUS_NOT_SUPPORTED;
        }
        // Set 3 gives k = 1, the second row of Sets. The range check above keeps this unsigned
        // subtraction from wrapping.
        k = setA - APPSVC_SET_FIRST;
        return AppServiceReply(Request, Context->ConfigReport.EbrdTable.Sets[k], 7, "EBRD VALUES",
                               Information);
    }
    // Refuses only when both sets lie on the same side of the range. Set A = 1 with set B = 5
    // passes here and is stopped by the check on set A that follows.
    if ((setA < APPSVC_SET_FIRST && setB < APPSVC_SET_FIRST) ||
        (setA > APPSVC_SET_LAST && setB > APPSVC_SET_LAST)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The pair is indexed by set A alone: a set A that names no set would read outside the
    // table, whatever set B holds.
    if (!AppServiceSetInRange(setA)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Context->EbrdRev1Table.SetCount == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // Values is a flat array with two bytes for each set: set A = 4 gives k = 2, so bytes 4 and 5
    // are returned.
    k = setA - APPSVC_SET_FIRST;
    return AppServiceReply(Request, &Context->EbrdRev1Table.Values[2 * k], 2, "EBRD2 VALUES",
                           Information);
}

// Chooses the table by controller. The new-generation and IsHwIdUpTo800With410 test comes first,
// so a controller that also counts as old generation still gets BrdsTable.
static NTSTATUS AppServiceTxSarLimits(tFILTER_EXTENSION* Context, WDFREQUEST Request,
                                      ULONG_PTR* Information)
{
    if (AppServiceTxBusy(Context)) {
        return STATUS_APPSVC_BUSY;
    }
    if (IsNewGenController(Context) || IsHwIdUpTo800With410(Context)) {
        if (Context->BrdsLegacy.Enable == 0) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return AppServiceReply(Request, &Context->BrdsTable, sizeof(SAR_BRDS_TABLE),
                               "Tx SAR Power Limits", Information);
    }
    if (IsOldGenController(Context)) {
        // The reply has the size and layout of the revision 2 table, so any other revision is
        // refused even when it is enabled.
        if (Context->BrdsRev2Table.Enable == 0 || Context->BrdsRev2Table.Revision != 2) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return AppServiceReply(Request, &Context->BrdsRev2Table, sizeof(SAR_BRDS_REV2_TABLE),
                               "Increased Mode Tx Limits", Information);
    }
    return STATUS_NOT_SUPPORTED;
}

// Hands out the sensor record and clears it, so a successful query consumes the data. Each check
// comes before the copy, and a refused request leaves the record for the next caller.
static NTSTATUS AppServiceSensorTxLimits(tFILTER_EXTENSION* Context, WDFREQUEST Request,
                                         ULONG_PTR* Information)
{
    PVOID out = NULL;

    if (!IsNewGenController(Context) && !IsOldGenController(Context)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, APPSVC_SENSOR_RECORD_BYTES, &out,
                                                   NULL)) ||
        out == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The buffer is fetched before this check, so a short buffer is reported as
    // STATUS_INVALID_PARAMETER even while the device is busy.
    if (AppServiceTxBusy(Context)) {
        return STATUS_APPSVC_BUSY;
    }
    RtlCopyMemory(out, Context->PowerSensor.Record, APPSVC_SENSOR_RECORD_BYTES);
    TraceHexDumpDefault("Sensor Tx Limits", out, APPSVC_SENSOR_RECORD_BYTES);
    // Read once: a second read returns zeros until the sensor writes the record again.
    RtlZeroMemory(Context->PowerSensor.Record, APPSVC_SENSOR_RECORD_BYTES);
    *Information = APPSVC_SENSOR_RECORD_BYTES;
    return STATUS_SUCCESS;
}

// Returns the whole EBRD configuration rather than one set, so the selected sets play no part and
// are not checked.
static NTSTATUS AppServiceTxEbrdConfig(tFILTER_EXTENSION* Context, WDFREQUEST Request,
                                       ULONG_PTR* Information)
{
    BOOLEAN newGen = IsNewGenController(Context);

    if (!newGen && !IsOldGenController(Context)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (AppServiceTxBusy(Context)) {
        return STATUS_APPSVC_BUSY;
    }
    if (newGen) {
        if (Context->EbrdTable.SetCount == 0) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return AppServiceReply(Request, &Context->ConfigReport.EbrdTable, sizeof(SAR_EBRD_TABLE),
                               "TX EBRD CONFIG Table", Information);
    }
    if (Context->EbrdRev1Table.SetCount == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The copy starts at Enable, so whatever precedes that field in the structure stays out of the
    // reply.
    return AppServiceReply(Request, &Context->EbrdRev1Table.Enable, APPSVC_EBRD2_CONFIG_BYTES,
                           "TX EBRD2 CONFIG Table", Information);
}

// Both conditions are needed: the send flag must be exactly 1, and a mode must have been stored.
static BOOLEAN AppServicePpagInUse(tFILTER_EXTENSION* Context)
{
    return (Context->PpagSendEnabled == 1 && Context->PpagMode != APPSVC_PPAG_UNSET) ? TRUE
                                                                                      : FALSE;
}

// Fetch, then the busy check, then the copy: the order the PPAG queries have.
static NTSTATUS AppServicePpag(tFILTER_EXTENSION* Context, WDFREQUEST Request, const VOID* Data,
                               ULONG Size, PCSTR Label, ULONG_PTR* Information)
{
    PVOID out = NULL;

    // Tested before the buffer and the power state, so with PPAG unused the answer is
    // STATUS_NOT_SUPPORTED whatever the other two would have given.
    if (!AppServicePpagInUse(Context)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, Size, &out, NULL)) || out == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AppServiceTxBusy(Context)) {
        return STATUS_APPSVC_BUSY;
    }
    RtlCopyMemory(out, Data, Size);
    TraceHexDumpDefault(Label, out, Size);
    *Information = Size;
    return STATUS_SUCCESS;
}

// Returns TRUE when Code is one of the queries here, with the outcome in *Status, which may itself
// be a failure. *Information is zeroed first, so each failing path reports no bytes without having
// to reset it.
_Use_decl_annotations_ BOOLEAN AppServiceTxPowerQuery(tFILTER_EXTENSION* Context,
                                                      WDFREQUEST Request,
                                                      size_t OutputBufferLength, ULONG Code,
                                                      NTSTATUS* Status, ULONG_PTR* Information)
{
    *Information = 0;
    switch (Code) {
    case IOCTL_APPSVC_GET_EBRD_VALUES:
        *Status = AppServiceEbrdValues(Context, Request, Information);
        return TRUE;
    case IOCTL_APPSVC_GET_TX_SAR_LIMITS:
        *Status = AppServiceTxSarLimits(Context, Request, Information);
        return TRUE;
    case IOCTL_APPSVC_GET_SENSOR_TX_LIMITS:
        *Status = AppServiceSensorTxLimits(Context, Request, Information);
        return TRUE;
    case IOCTL_APPSVC_GET_TX_EBRD_CONFIG:
        *Status = AppServiceTxEbrdConfig(Context, Request, Information);
        return TRUE;
    // Has neither a generation nor a power check, so it also answers while the device is leaving
    // D0. Its own length test makes a short buffer STATUS_BUFFER_TOO_SMALL, unlike the other
    // queries.
    case IOCTL_APPSVC_GET_TX_CONFIG_SOURCES:
        *Status = (OutputBufferLength < sizeof(ULONG))
                      ? STATUS_BUFFER_TOO_SMALL
                      : AppServiceReply(Request, &Context->ConfigReport.ConfigSourceBits,
                                        sizeof(ULONG), NULL, Information);
        return TRUE;
    case IOCTL_APPSVC_GET_PPAG_CHINA_STATUS:
        *Status = AppServicePpag(Context, Request, &Context->ConfigReport.PpagChina, 1,
                                 "PPAG CHINA Status", Information);
        return TRUE;
    case IOCTL_APPSVC_GET_PPAG_EU_STATUS:
        *Status = AppServicePpag(Context, Request, &Context->ConfigReport.PpagEu, 1,
                                 "PPAG EU Status", Information);
        return TRUE;
    case IOCTL_APPSVC_GET_PPAG_STATUS:
        *Status = AppServicePpag(Context, Request, &Context->PpagMode, sizeof(ULONG),
                                 "PPAG Status", Information);
        return TRUE;
    // *Status is left unwritten, so the caller must not read it after FALSE.
    default:
        return FALSE;
    }
}

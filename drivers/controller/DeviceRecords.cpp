// The recovery record: its packed time, the 15-second window that forgets old recoveries.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "DeviceRecords.h"
#include "DriverUtils.h"
#include "FilterExtension.h"

//
// Packs Time into LastRecoveryTime and writes it as "LastRecoveryTime". IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ NTSTATUS RegWriteLastRecoveryTime(tFILTER_EXTENSION* Context,
                                                         WDFDRIVER Driver, const TIME_FIELDS* Time)
{
    PAGED_CODE();
    ULONG packed;

    if (Context == NULL || Driver == NULL || Time == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    packed = PackRecoveryTime(Time);
    Context->LastRecoveryTime = packed;
    return RegParamWrite(Driver, L"LastRecoveryTime", &packed, REG_PARAM_TYPE_DWORD);
}

//
// Forgets the in-memory counter once the window since the last recovery has passed (the
// registry value stays). IRQL: <= DISPATCH_LEVEL.
//
_Use_decl_annotations_ VOID ClearRecoveryCounterIfExpired(tFILTER_EXTENSION* Context)
{
    TIME_FIELDS now;
    NTSTATUS status;

    if (Context == NULL || Context->LastRecoveryCounter == 0) {
        return;
    }
    status = GetLocalTimeFields(&now);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "recovery window: no local time 0x%08X",
                 (unsigned)status);
        return;
    }
    if (HasIntervalElapsed15s(Context, &now)) {
        Context->LastRecoveryCounter = 0;
    }
}

//
// At the end of a successful D0 entry: a recovery window that has passed clears the record.
// IRQL: PASSIVE_LEVEL.
//
_Use_decl_annotations_ VOID CheckRecoveryWindowOnD0Entry(tFILTER_EXTENSION* Context)
{
    PAGED_CODE();
    TIME_FIELDS now;
    NTSTATUS status;

    if (Context == NULL) {
        return;
    }
    status = GetLocalTimeFields(&now);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_DEVICE,
                 "D0 recovery window: no local time 0x%08X", (unsigned)status);
        return;
    }
    if (HasIntervalElapsed15s(Context, &now)) {
        RefreshRecoveryRecord(Context, TRUE);
    }
}

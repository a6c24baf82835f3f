// CFA S0 and Smart programming, and CFA and dock advertising around power transitions.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "AvqTrace.h"
#include "EventReport.h"
#include "Filter.h"
#include "UrbRouter.h"

#define EVTLOG_CFA_CONFIG_OK ((NTSTATUS)0x4006076EL)
// Severity bits 10 make this a warning; 0x4006076E above has 01, informational.
#define EVTLOG_CFA_CONFIG_FAILED ((NTSTATUS)0x80060755L)
// Severity bits 11 make NT_SUCCESS false, so a caller that checks the status sees a busy refusal
// as a failure.
#define CFA_BUSY_STATUS ((NTSTATUS)0xC0060010L)
#define CFA_DEVICE_D2 3
// Equal to WdfPowerDeviceD3, so the >= test in CfaConfigureS0 also catches WdfPowerDeviceD3Final
// (5), while D0 (1) to D2 (3) pass.
#define CFA_DEVICE_LEAVING_D0 4
#define CFA_KNOWN_FID_COUNT (2 + CFA_OEM_FID_COUNT)

// A controller idling in D2 is woken through the Bluetooth stack before it is programmed.
static NTSTATUS CfaWakeController(tFILTER_EXTENSION* Context)
{
    // No power state is tested here: CfaConfigureS0 calls this whenever DevicePowerState is below
    // CFA_DEVICE_LEAVING_D0.
    NTSTATUS status = WakeControllerViaStack(Context->Device);

    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE, "controller not woken %#x",
                 (unsigned)status);
    }
    return status;
}

static VOID CfaLogResult(WDFDEVICE Device, tFILTER_EXTENSION* Context, NTSTATUS Status,
                         PCWSTR Success, PCWSTR Failure)
{
    if (Context->EventLogEnabled) {
        WriteErrorLogEntry(Device,
                           NT_SUCCESS(Status) ? EVTLOG_CFA_CONFIG_OK : EVTLOG_CFA_CONFIG_FAILED,
                           NULL, 0, NT_SUCCESS(Status) ? Success : Failure);
    }
}

// Flag is 0 from CfaConfigureS0 and 1 from CfaConfigureAllS0Locked, which tells a single FID from
// a run over the list.
static VOID CfaWriteConfiguredEvent(tFILTER_EXTENSION* Context, USHORT Fid, ULONG State, ULONG Flag,
                                    PCSTR Text, NTSTATUS Status)
{
    if (BtFdEventEnabled(&CfaConfiguredEvent)) {
        (VOID) EtwWriteEventHD3SD(&CfaConfiguredEvent, NULL, Fid, State, Context->RadioState, Flag,
                                  Text, (ULONG)Status);
    }
}

static PUCHAR CfaAllocRecordCopy(VOID)
{
    // Sized for the largest record, so one buffer suits the plain and the extended form. The
    // caller frees it with the same tag.
    return (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, CFA_MAX_RECORD_SIZE, CFA_NODE_POOL_TAG);
}

//
// The S0 sequence for one FID, sent from a copy of its record so that a request changing the
// list meanwhile cannot pull it away. Caller holds the advertising lock.
//
NTSTATUS CfaProgramS0AdvLocked(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PUCHAR record;
    const CFA_RECORD_BODY* body = NULL;
    BOOLEAN extended = FALSE;
    NTSTATUS status;
    NTSTATUS release;

    if (ctx == NULL || WdfDeviceGetIoTarget(Device) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Smart has its own polled sequence in CfaSmartConfigure. Returning here skips the log, the
    // wait state and the release at the end.
    if (Fid == CFA_FID_SMART) {
        return STATUS_INVALID_PARAMETER;
    }
    record = CfaAllocRecordCopy();
    if (record == NULL) {
        // With no memory or no record, body stays NULL: no command is sent, but the result is
        // still logged and held requests are released below.
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (CfaCopyRecord(ctx, Fid, record, CFA_MAX_RECORD_SIZE, &extended) == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        if (Fid == CFA_FID_S0) {
            // S0 accepts both record forms; only the header length before the body differs.
            body = (const CFA_RECORD_BODY*)(record + (extended ? CFA_EX_HEADER_SIZE
                                                               : CFA_PLAIN_HEADER_SIZE));
        } else if (CfaIsOemFid(Fid) && extended) {
            // An OEM FID needs the extended form; a plain record with such a FID ends in the
            // branch below.
            body = &((const CFA_CONFIG_EX_RECORD*)record)->Body;
        } else {
            ExFreePoolWithTag(record, CFA_NODE_POOL_TAG);
            return STATUS_INVALID_PARAMETER;
        }
        status = STATUS_SUCCESS;
    }

    if (body != NULL) {
        ctx->CfaWait.State = CFA_ADV_CONFIG_IN_PROGRESS;
        // Each step runs only if the one before succeeded, and the enable comes last, so a
        // half-programmed set is not switched on.
        status = CfaSetAdvParams(Device, Fid, body->AdvParams);
        if (NT_SUCCESS(status)) {
            status = CfaSetAdvData(Device, Fid, body->AdvData);
        }
        if (NT_SUCCESS(status) && Fid == CFA_FID_S0) {
            status = CfaSendAdvCmd(Device, Fid, (const UCHAR*)body);
        }
        if (NT_SUCCESS(status) && Fid != CFA_FID_S0) {
            // Bit 0 adds the scan response, bit 1 the random address: flags of 0x3 send both, 0x2
            // only the address, and 0 goes straight to the enable.
            ULONG flags = body->u.Oem.OemFlags;
            if ((flags & 0x1) != 0) {
                status = CfaSetScanRespData(Device, Fid, body->u.Oem.ScanRespData);
            }
            if (NT_SUCCESS(status) && (flags & 0x2) != 0) {
                status = CfaSetAdvRandomAddress(Device, Fid, body->u.Oem.Bda);
            }
        }
        if (NT_SUCCESS(status)) {
            status = CfaEnableAdv(Device, Fid);
        }
        if (NT_SUCCESS(status) && (ctx->CfaServiceMask & CFA_SERVICE_BTSC) != 0) {
            ctx->ConfigReport.CfaConfigured = 1;
        }
    }
    // body points into this buffer and must not be used after the free. The test is needed because
    // a failed allocation also gets here.
    if (record != NULL) {
        ExFreePoolWithTag(record, CFA_NODE_POOL_TAG);
    }

    CfaLogResult(Device, ctx, status, L"CFA configured for S0 successfully",
                 L"CFA configuration for S0 failed");
    // Set on failure too, and before the release, so requests let go next no longer find a run in
    // progress.
    ctx->CfaWait.State = CFA_ADV_CONFIG_COMPLETED;
    release = ReleaseHeldRequests(Device);
    if (!NT_SUCCESS(release)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x", (unsigned)release);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "CFA %#06x S0 programming %#x",
                 (unsigned)Fid, (unsigned)status);
    }
    return status;
}

// For callers that do not hold the advertising lock yet; CfaFidTimerFunc already does and uses the
// locked form. The FID's state is not updated here.
NTSTATUS CfaProgramS0Adv(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    AdvLockAcquire(ctx);
    status = CfaProgramS0AdvLocked(Device, Fid);
    AdvLockRelease(ctx);
    return status;
}

// The save is attempted first and its result dropped, so a refusal further down does not prevent
// it. A FID already configured succeeds without a command.
NTSTATUS CfaConfigureS0(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;
    NTSTATUS release;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    (VOID) CfaSaveConfig(Device, Fid);
    if (CfaIsConfigured(Device, Fid)) {
        return STATUS_SUCCESS;
    }
    if (!CfaIsS0Allowed(Device)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (ctx->DevicePowerState >= CFA_DEVICE_LEAVING_D0) {
        return CFA_BUSY_STATUS;
    }
    AdvLockAcquire(ctx);
    // Woken under the lock, so no other locked run gets between the wake and the programming. A
    // failed wake leaves the FID's state unchanged and writes no event.
    status = CfaWakeController(ctx);
    if (!NT_SUCCESS(status)) {
        AdvLockRelease(ctx);
        return status;
    }
    status = CfaProgramS0AdvLocked(Device, Fid);
    // CfaProgramS0AdvLocked releases at its own end, but not when it rejects the FID early; this
    // call covers those returns as well.
    release = ReleaseHeldRequests(Device);
    if (!NT_SUCCESS(release)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x", (unsigned)release);
    }
    if (NT_SUCCESS(status)) {
        CfaSetState(Device, Fid, CFA_FID_CONFIGURED);
    }
    AdvLockRelease(ctx);
    CfaWriteConfiguredEvent(ctx, Fid, 0, 0, "CFA configuration for s0", status);
    return status;
}

//
// Every due FID in list order, newest first. The FIDs are taken from the list first: nothing is
// sent while the list lock is held.
//
NTSTATUS CfaConfigureAllS0Locked(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    // Holds FID values, not node pointers: CfaRemoveNode may free a node once the list lock is
    // dropped.
    USHORT due[CFA_KNOWN_FID_COUNT];
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    irql = CfaListLock(ctx);
    for (PSINGLE_LIST_ENTRY e = ctx->CfaFidList.Next; e != NULL && count < ARRAYSIZE(due);
         e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        // Both record forms start with the FID, so it can be read before the form is known.
        USHORT fid = *(const USHORT*)node->Record;
        // An extended record with Delay 30 is passed over here, one with Delay 0 is due; a plain
        // record goes by Enable.
        BOOLEAN isDue = node->Extended ? (((const CFA_CONFIG_EX_RECORD*)node->Record)->Delay == 0)
                                       : (((const CFA_CONFIG_RECORD*)node->Record)->Enable != 0);
        if (fid != CFA_FID_SMART && isDue) {
            due[count++] = fid;
        }
    }
    CfaListUnlock(ctx, irql);

    for (ULONG i = 0; i < count; i++) {
        // Asked again before each FID, since the answer may change while earlier ones are being
        // sent.
        if (!CfaIsS0Allowed(Device)) {
            continue;
        }
        // One failure does not stop the others, and the result returned is that of the last FID
        // sent. Unlike CfaConfigureS0, this also sends FIDs already marked configured.
        status = CfaProgramS0AdvLocked(Device, due[i]);
        if (NT_SUCCESS(status)) {
            CfaSetState(Device, due[i], CFA_FID_CONFIGURED);
        }
    }
    // One event for the whole run, under the S0 FID whichever FIDs were sent, and even if none was
    // due.
    CfaWriteConfiguredEvent(ctx, CFA_FID_S0, 0, 1, "CFA configuration for s0", status);
    return status;
}

NTSTATUS CfaConfigureAllS0(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    AdvLockAcquire(ctx);
    status = CfaConfigureAllS0Locked(Device);
    AdvLockRelease(ctx);
    return status;
}

//
// The Smart sequence on the way to S4 or S5, polled. D0 exit, its only caller, holds the
// advertising lock around it.
//
NTSTATUS CfaSmartConfigure(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    const CFA_RECORD_BODY* body;
    BOOLEAN extended = FALSE;
    PUCHAR record;
    NTSTATUS status;

    if (ctx == NULL || WdfDeviceGetIoTarget(Device) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    record = CfaAllocRecordCopy();
    if (record == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Only the extended form carries a Smart configuration; a missing or plain record returns
    // without a log entry.
    if (CfaCopyRecord(ctx, Fid, record, CFA_MAX_RECORD_SIZE, &extended) == 0 || !extended) {
        ExFreePoolWithTag(record, CFA_NODE_POOL_TAG);
        return STATUS_INVALID_PARAMETER;
    }
    body = &((const CFA_CONFIG_EX_RECORD*)record)->Body;
    if (Fid != CFA_FID_SMART) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The order is that of the S0 FID, but CfaWait, the held requests and ConfigReport are not
        // touched.
        status = CfaSetAdvParamsPolled(Device, Fid, body->AdvParams);
        if (NT_SUCCESS(status)) {
            status = CfaSetAdvDataPolled(Device, Fid, body->AdvData);
        }
        if (NT_SUCCESS(status)) {
            status = CfaSendAdvCmdPolled(Device, Fid, (const UCHAR*)body);
        }
        if (NT_SUCCESS(status)) {
            status = CfaEnableAdvPolled(Device, Fid);
        }
    }
    ExFreePoolWithTag(record, CFA_NODE_POOL_TAG);
    CfaLogResult(Device, ctx, status, L"CFA Smart configured successfully",
                 L"CFA Smart configuration failed");
    return status;
}

// Delayed CFA configurations: one one-shot timer per arming.
//
// A node's Timer is the one armed timer; a timer that fired moves to FiredTimer. Both are
// stopped (with wait) and deleted outside the advertising lock, since the callback takes it,
// and never from a timer's own callback.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "AvqTrace.h"
#include "EventReport.h"

#define CFA_DEVICE_D2 3
#define CFA_100NS_PER_SECOND 10000000LL

static PCFA_FID_NODE CfaNodeOfLocked(tFILTER_EXTENSION* Context, USHORT Fid)
{
    for (PSINGLE_LIST_ENTRY e = Context->CfaFidList.Next; e != NULL; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        if (*(const USHORT*)node->Record == Fid) {
            return node;
        }
    }
    return NULL;
}

static VOID CfaRetireTimer(WDFTIMER Timer)
{
    if (Timer != NULL) {
        (VOID) WdfTimerStop(Timer, TRUE);
        WdfObjectDelete(Timer);
    }
}

// Takes both timer objects off the FID's node. Returns whether an armed one was there.
static BOOLEAN CfaDetachTimers(tFILTER_EXTENSION* Context, USHORT Fid, WDFTIMER* Armed,
                               WDFTIMER* Fired)
{
    PCFA_FID_NODE node;
    KIRQL irql;

    *Armed = NULL;
    *Fired = NULL;
    irql = CfaListLock(Context);
    node = CfaNodeOfLocked(Context, Fid);
    if (node != NULL) {
        *Armed = node->Timer;
        *Fired = node->FiredTimer;
        node->Timer = NULL;
        node->FiredTimer = NULL;
    }
    CfaListUnlock(Context, irql);
    return (*Armed != NULL) ? TRUE : FALSE;
}

_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN CfaStopFidTimer(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFTIMER armed;
    WDFTIMER fired;

    if (ctx == NULL) {
        return FALSE;
    }
    if (!CfaDetachTimers(ctx, Fid, &armed, &fired)) {
        CfaRetireTimer(fired);
        return FALSE;
    }
    CfaRetireTimer(armed);
    CfaRetireTimer(fired);
    CfaSetState(Device, Fid, CFA_FID_IDLE);
    return TRUE;
}

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaStartFidTimer(WDFDEVICE Device, USHORT Fid, SHORT Delay)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDF_TIMER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFTIMER timer = NULL;
    WDFTIMER armed;
    WDFTIMER fired;
    PCFA_FID_NODE node;
    NTSTATUS status;
    KIRQL irql;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Below one second the due time would lie in the past.
    if (Delay < 1 || Delay > CFA_DELAY_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    if (CfaIsTimerPending(Device, Fid) && !CfaStopFidTimer(Device, Fid)) {
        return STATUS_UNSUCCESSFUL;
    }
    // A timer left running by a host reset, or one that fired: gone before the new one.
    (VOID) CfaDetachTimers(ctx, Fid, &armed, &fired);
    CfaRetireTimer(armed);
    CfaRetireTimer(fired);

    WDF_TIMER_CONFIG_INIT(&config, CfaFidTimerFunc);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CFA_TIMER_DATA);
    attributes.ParentObject = Device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    status = WdfTimerCreate(&config, &attributes, &timer);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "FID %#06x timer create failed %#x",
                 (unsigned)Fid, (unsigned)status);
        return status;
    }
    GetCfaTimerData(timer)->Fid = Fid;

    irql = CfaListLock(ctx);
    node = CfaNodeOfLocked(ctx, Fid);
    if (node != NULL) {
        node->State = CFA_FID_TIMER_PENDING;
        node->Timer = timer;
    }
    CfaListUnlock(ctx, irql);
    if (node == NULL) {
        // Nobody would ever stop or delete a timer of a FID without a node.
        WdfObjectDelete(timer);
        return STATUS_NOT_FOUND;
    }
    (VOID) WdfTimerStart(timer, -(LONGLONG)Delay * CFA_100NS_PER_SECOND);
    TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "FID %#06x programmed in %d s",
             (unsigned)Fid, (int)Delay);
    return STATUS_SUCCESS;
}

VOID CfaFidTimerFunc(WDFTIMER Timer)
{
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    PCFA_TIMER_DATA data = GetCfaTimerData(Timer);
    PCFA_FID_NODE node;
    BOOLEAN current = FALSE;
    ULONG state = CFA_FID_IDLE;
    NTSTATUS status;
    USHORT fid;
    KIRQL irql;

    if (ctx == NULL || data == NULL) {
        return;
    }
    fid = data->Fid;
    AdvLockAcquire(ctx);

    irql = CfaListLock(ctx);
    node = CfaNodeOfLocked(ctx, fid);
    if (node != NULL) {
        current = (node->Timer == Timer) ? TRUE : FALSE;
        state = node->State;
        if (current && state != CFA_FID_TIMER_PENDING) {
            // Fired after a host reset made the FID idle: nothing to do, deleted later.
            node->Timer = NULL;
            node->FiredTimer = Timer;
        }
    }
    CfaListUnlock(ctx, irql);

    if (node == NULL) {
        status = STATUS_NOT_FOUND;
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "FID %#06x timer: no record %#x",
                 (unsigned)fid, (unsigned)status);
        AdvLockRelease(ctx);
        return;
    }
    if (!current || state != CFA_FID_TIMER_PENDING) {
        // Superseded by a later arming, or the FID is no longer pending.
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "FID %#06x timer: %s", (unsigned)fid,
                 current ? "not pending" : "superseded");
        AdvLockRelease(ctx);
        return;
    }

    status = STATUS_SUCCESS;
    if (ctx->DevicePowerState == CFA_DEVICE_D2) {
        // Waking through the stack is not available: the FID stays pending.
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "FID %#06x timer: controller in D2",
                 (unsigned)fid);
        AdvLockRelease(ctx);
        return;
    }
    status = CfaProgramS0AdvLocked(device, fid);

    irql = CfaListLock(ctx);
    node = CfaNodeOfLocked(ctx, fid);
    if (node != NULL && node->Timer == Timer) {
        node->State = NT_SUCCESS(status) ? CFA_FID_CONFIGURED : CFA_FID_IDLE;
        node->Timer = NULL;
        node->FiredTimer = Timer;
    }
    CfaListUnlock(ctx, irql);

    if (BtFdEventEnabled(&CfaConfiguredEvent)) {
        (VOID) EtwWriteEventHD3SD(&CfaConfiguredEvent, NULL, fid, 0, ctx->RadioState, 0,
                                  "CFA configuration for s0", (ULONG)status);
    }
    AdvLockRelease(ctx);
}

// One timer object at a time off any node; NULL when none is left.
static WDFTIMER CfaDetachAnyTimer(tFILTER_EXTENSION* Context)
{
    WDFTIMER timer = NULL;
    KIRQL irql;

    irql = CfaListLock(Context);
    for (PSINGLE_LIST_ENTRY e = Context->CfaFidList.Next; e != NULL && timer == NULL; e = e->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        if (node->Timer != NULL) {
            timer = node->Timer;
            node->Timer = NULL;
            if (node->State == CFA_FID_TIMER_PENDING) {
                node->State = CFA_FID_IDLE;
            }
        } else if (node->FiredTimer != NULL) {
            timer = node->FiredTimer;
            node->FiredTimer = NULL;
        }
    }
    CfaListUnlock(Context, irql);
    return timer;
}

_IRQL_requires_(PASSIVE_LEVEL) VOID CfaCancelAllTimers(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFTIMER timer;

    if (ctx == NULL) {
        return;
    }
    if (ctx->DockS0TimerPending != 0 && ctx->DockS0Timer != NULL) {
        (VOID) WdfTimerStop(ctx->DockS0Timer, TRUE);
        (VOID) InterlockedCompareExchange16((volatile SHORT*)&ctx->DockS0TimerPending, 0, 1);
    }
    // Every delayed configuration is dropped: nothing re-arms it at the next D0 entry.
    while ((timer = CfaDetachAnyTimer(ctx)) != NULL) {
        CfaRetireTimer(timer);
    }
}

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfaRemoveNode(WDFDEVICE Device, USHORT Fid)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    PSINGLE_LIST_ENTRY* link;
    PCFA_FID_NODE found = NULL;
    WDFTIMER armed;
    WDFTIMER fired;
    KIRQL irql;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    (VOID) CfaDetachTimers(ctx, Fid, &armed, &fired);
    CfaRetireTimer(armed);
    CfaRetireTimer(fired);

    irql = CfaListLock(ctx);
    for (link = &ctx->CfaFidList.Next; *link != NULL; link = &(*link)->Next) {
        PCFA_FID_NODE node = CONTAINING_RECORD(*link, CFA_FID_NODE, Next);
        if (*(const USHORT*)node->Record == Fid) {
            found = node;
            *link = node->Next.Next;
            break;
        }
    }
    CfaListUnlock(ctx, irql);
    if (found == NULL) {
        return STATUS_NOT_FOUND;
    }
    // Armed again while it was still linked.
    CfaRetireTimer(found->Timer);
    CfaRetireTimer(found->FiredTimer);
    ExFreePoolWithTag(found->Record, CFA_NODE_POOL_TAG);
    ExFreePoolWithTag(found, CFA_NODE_POOL_TAG);
    return STATUS_SUCCESS;
}

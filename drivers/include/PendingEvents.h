// Events met by the driver's own exchanges that belong to the stack, kept for its next read.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

#define PENDING_EVENT_POOL_TAG 'lloc' // "coll"

_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    QueuePendingHciEvent(_In_ WDFDEVICE Device, _In_reads_bytes_(Length) const UCHAR* Event,
                         _In_ SIZE_T Length);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID FlushPendingHciEvents(_Inout_ tFILTER_EXTENSION* Context);

// Takes the oldest pending event out of the collection under UrbInspectLock, so that no two
// consumers take the same one. Caller holds UrbInspectLock when LockHeld is TRUE. The caller
// owns the returned memory object (delete it); NULL when none is pending.
_IRQL_requires_max_(DISPATCH_LEVEL) WDFMEMORY
    PendingEventTakeFirst(_Inout_ tFILTER_EXTENSION* Context, _In_ BOOLEAN LockHeld);

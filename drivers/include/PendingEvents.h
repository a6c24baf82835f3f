// Events met by the driver's own exchanges that belong to the stack, kept for its next read.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

#define PENDING_EVENT_POOL_TAG 'lloc' // "coll"

NTSTATUS QueuePendingHciEvent(WDFDEVICE Device, const UCHAR* Event, SIZE_T Length);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID FlushPendingHciEvents(_Inout_ tFILTER_EXTENSION* Context);

// Takes the oldest pending event out of the collection under UrbInspectLock, so that no two
// consumers take the same one. Caller holds UrbInspectLock when LockHeld is TRUE. The caller
// owns the returned memory object (delete it); NULL when none is pending.
WDFMEMORY PendingEventTakeFirst(tFILTER_EXTENSION* Context, BOOLEAN LockHeld);

// Fixed-capacity ring of packet references for readers of the debug interface that have no read
// pending. No lock of its own: every caller holds the debug child's default-queue lock.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "DbgDevIfc.h"

//
// Allocates the header and a ring of Capacity entries. Either failure leaves nothing allocated.
// IRQL: <= DISPATCH_LEVEL.
//
NTSTATUS BufferQueueCreate(BufferQueue** Queue, ULONG64 Capacity)
{
    BufferQueue* queue;

    if (Queue == NULL || Capacity == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "BufferQueueCreate: invalid parameter %#x",
                    (unsigned)STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *Queue = NULL;
    // Rejects a capacity whose size in bytes would wrap the multiplication below and yield a ring
    // smaller than Capacity claims.
    if (Capacity > ((ULONG64)-1) / sizeof(BUFFER_QUEUE_ENTRY)) {
        return STATUS_INVALID_PARAMETER;
    }
    queue =
        (BufferQueue*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BufferQueue), BUFFER_QUEUE_TAG);
    if (queue == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "BufferQueueCreate: no header %#x",
                    (unsigned)STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // ExAllocatePool2 returns zeroed memory, so each slot starts with a NULL Object, which the
    // flush reads as nothing to release.
    queue->Entries = (PBUFFER_QUEUE_ENTRY)ExAllocatePool2(
        POOL_FLAG_NON_PAGED, (SIZE_T)(Capacity * sizeof(BUFFER_QUEUE_ENTRY)), BUFFER_QUEUE_TAG);
    if (queue->Entries == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "BufferQueueCreate: no ring %#x",
                    (unsigned)STATUS_INSUFFICIENT_RESOURCES);
        ExFreePoolWithTag(queue, BUFFER_QUEUE_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    queue->Count = 0;
    queue->Head = 0;
    queue->Tail = 0;
    queue->Capacity = Capacity;
    *Queue = queue;
    return STATUS_SUCCESS;
}

// Flushes before freeing, because the ring holds the only record of the references it took over.
// The caller's pointer dangles afterwards and has to be cleared by the caller.
VOID BufferQueueDestroy(BufferQueue* Queue)
{
    if (Queue == NULL || Queue->Entries == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "BufferQueueDestroy: no queue");
        return;
    }
    BufferQueueFlush(Queue);
    ExFreePoolWithTag(Queue->Entries, BUFFER_QUEUE_TAG);
    ExFreePoolWithTag(Queue, BUFFER_QUEUE_TAG);
}

// Releases every held reference, oldest first, and empties the queue.
VOID BufferQueueFlush(BufferQueue* Queue)
{
    ULONG64 index;
    ULONG64 i;

    if (Queue == NULL || Queue->Entries == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "BufferQueueFlush: no queue");
        return;
    }
    // Walks Count slots from Head and wraps at the end: with Capacity 4, Head 3 and Count 2 it
    // releases slot 3, then slot 0.
    index = Queue->Head;
    for (i = 0; i < Queue->Count; i++) {
        if (Queue->Entries[index].Object != NULL) {
            WdfObjectDereference(Queue->Entries[index].Object);
            Queue->Entries[index].Object = NULL;
        }
        index = (index + 1) % Queue->Capacity;
    }
    BufferQueueReset(Queue);
}

// Forgets the entries without releasing them, so on a queue that still holds packets it would leak
// their references. BufferQueueFlush calls it once the slots are cleared.
VOID BufferQueueReset(BufferQueue* Queue)
{
    if (Queue == NULL) {
        return;
    }
    Queue->Count = 0;
    Queue->Head = 0;
    Queue->Tail = 0;
}

//
// Takes over the caller's reference. A full queue drops its oldest packet instead of failing.
//
NTSTATUS BufferQueuePush(BufferQueue* Queue, WDFOBJECT Object, ULONG64 Length)
{
    if (Queue == NULL || Queue->Entries == NULL || Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Head and Tail are equal both when the ring is empty and when it is full; Count tells the two
    // apart. With Capacity 3 holding A, B, C and both indexes at 0, pushing D releases A, moves
    // Head to 1, stores D in slot 0 and moves Tail to 1. Count stays 3 and the next pops give B,
    // C, D.
    if (Queue->Count == Queue->Capacity && Queue->Tail == Queue->Head) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "BufferQueue full: oldest packet dropped");
        if (Queue->Entries[Queue->Head].Object != NULL) {
            WdfObjectDereference(Queue->Entries[Queue->Head].Object);
        }
        Queue->Entries[Queue->Head].Object = NULL;
        Queue->Head = (Queue->Head + 1) % Queue->Capacity;
    }
    Queue->Entries[Queue->Tail].Object = Object;
    Queue->Entries[Queue->Tail].Length = Length;
    Queue->Tail = (Queue->Tail + 1) % Queue->Capacity;
    if (Queue->Count < Queue->Capacity) {
        Queue->Count++;
    }
    return STATUS_SUCCESS;
}

// Hands the oldest entry's reference to the caller.
NTSTATUS BufferQueuePop(BufferQueue* Queue, WDFOBJECT* Object, ULONG64* Length)
{
    if (Queue == NULL || Queue->Entries == NULL || Object == NULL || Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Queue->Count == 0) {
        return STATUS_SOURCE_ELEMENT_EMPTY;
    }
    *Object = Queue->Entries[Queue->Head].Object;
    *Length = Queue->Entries[Queue->Head].Length;
    // The reference now belongs to the caller, so the slot is cleared to keep a later flush or
    // overwrite from releasing it again.
    Queue->Entries[Queue->Head].Object = NULL;
    Queue->Head = (Queue->Head + 1) % Queue->Capacity;
    Queue->Count--;
    return STATUS_SUCCESS;
}

// A missing queue counts as empty, so callers need no NULL test of their own before asking.
BOOLEAN BufferQueueIsEmpty(BufferQueue* Queue)
{
    return (Queue == NULL || Queue->Count == 0) ? TRUE : FALSE;
}

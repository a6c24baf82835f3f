// Memory objects, collections, timers, work items and DPCs.
#include <algorithm>

#include "Framework.h"

namespace km {

class MemoryObject : public Object {
  public:
    MemoryObject() : Object(ObjType::Memory) {}
    PVOID buffer = nullptr;
    size_t size = 0;
    bool ownsBuffer = false;
    ULONG tag = 0;

  protected:
    // The buffer lives as long as a reference does: a referenced memory object outlives its
    // deletion.
    void OnRelease() override
    {
        if (ownsBuffer && buffer)
            PoolFree(buffer, tag, false, "WDFMEMORY");
        buffer = nullptr;
    }
};

class CollectionObject : public Object {
  public:
    CollectionObject() : Object(ObjType::Collection) {}
    std::vector<Object*> items;

  protected:
    void OnDelete() override
    {
        for (Object* o : items)
            if (IsLive(o))
                o->Dereference();
        items.clear();
    }
};

class TimerObject : public Object {
  public:
    TimerObject() : Object(ObjType::Timer) {}
    WDF_TIMER_CONFIG config{};
    kmhost::ThreadId pending = 0;
    bool running = false;
    kmhost::ThreadId runner = 0;
    kmhost::Time due = 0; // when the armed expiry is due (periodic expiries count from it)

  protected:
    void OnDelete() override
    {
        // An armed expiry holds no reference (its run takes one when it starts): cancel it only.
        if (pending)
            (void)S().Cancel(pending);
        pending = 0;
    }
    bool InUse(std::string* why) const override
    {
        if (running && runner != S().Current()) {
            *why = "whose callback is running";
            return true;
        }
        return false;
    }
};

class WorkItemObject : public Object {
  public:
    WorkItemObject() : Object(ObjType::WorkItem) {}
    WDF_WORKITEM_CONFIG config{};
    kmhost::ThreadId pending = 0; // a run queued and not started yet
    bool running = false;
    kmhost::ThreadId runner = 0;

  protected:
    // The framework flushes a work item it deletes (its parent going, say): a running callback
    // returns first, and may delete the item itself on the way.
    void WaitBeforeDelete() override
    {
        if (running && runner != S().Current() && S().InWorld())
            S().WaitUntil([this] { return !running; }, kmhost::kForever);
    }
    void OnDelete() override
    {
        // A queued run that never starts gives back the reference its enqueue took (the object
        // keeps its own until the end of Delete).
        kmhost::ThreadId queued = pending;
        pending = 0;
        if (queued && S().Cancel(queued))
            Dereference();
        // The framework's rundown of a work item (its own deletion or its parent's) waits for a
        // running callback, unless the callback itself deletes it.
        if (running && runner != S().Current())
            S().WaitUntil([this] { return !running; }, kmhost::kForever);
    }
    bool InOwnRundown() const override { return running && runner == S().Current(); }
    bool InUse(std::string* why) const override
    {
        // Deleting a work item from its own callback is allowed; the framework frees it after the
        // callback.
        if (pending) {
            *why = "that is queued";
            return true;
        }
        return false;
    }
};

} // namespace km

using namespace km;

extern "C" {

// ---------------------------------------------------------------- memory
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer)
{
    if (PoolType == PagedPool)
        RequireIrqlAtMost(APC_LEVEL, "WdfMemoryCreate(PagedPool)");
    YieldPoint();
    km::Out(Memory, nullptr);
    if (BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    return km::CreateMemory(Attributes, PoolTag, BufferSize, Memory, Buffer);
}

} // extern "C"

namespace km {

NTSTATUS CreateMemory(PWDF_OBJECT_ATTRIBUTES Attributes, ULONG PoolTag, size_t BufferSize,
                      WDFMEMORY* Memory, PVOID* Buffer)
{
    km::Out(Memory, nullptr);
    NTSTATUS status;
    auto* m = CreateObject<MemoryObject>(Attributes, CurrentDriverObject(), &status);
    if (!m)
        return status;
    m->buffer = PoolAlloc(BufferSize, PoolTag ? PoolTag : 'FDWm', true);
    if (!m->buffer) {
        m->Delete();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m->size = BufferSize;
    m->ownsBuffer = true;
    m->tag = PoolTag ? PoolTag : 'FDWm';
    km::Out(Memory, (WDFMEMORY)m->Handle());
    if (Buffer)
        km::Out(Buffer, m->buffer);
    return STATUS_SUCCESS;
}

} // namespace km

extern "C" {

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer,
                                     size_t BufferSize, WDFMEMORY* Memory)
{
    YieldPoint();
    km::Out(Memory, nullptr);
    if (Buffer == nullptr || BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* m = CreateObject<MemoryObject>(Attributes, CurrentDriverObject(), &status);
    if (!m)
        return status;
    m->buffer = Buffer;
    m->size = BufferSize;
    km::Out(Memory, (WDFMEMORY)m->Handle());
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize)
{
    auto* m = As<MemoryObject>(Memory, ObjType::Memory, "WdfMemoryGetBuffer");
    if (BufferSize)
        km::Out(BufferSize, m->size);
    return m->buffer;
}

NTSTATUS WdfMemoryAssignBuffer(WDFMEMORY Memory, PVOID Buffer, size_t BufferSize)
{
    auto* m = As<MemoryObject>(Memory, ObjType::Memory, "WdfMemoryAssignBuffer");
    if (m->ownsBuffer)
        return STATUS_INVALID_DEVICE_REQUEST;
    m->buffer = Buffer;
    m->size = BufferSize;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                               size_t NumBytesToCopyTo)
{
    auto* m = As<MemoryObject>(SourceMemory, ObjType::Memory, "WdfMemoryCopyToBuffer");
    CheckBufferRange(m->size, SourceOffset, NumBytesToCopyTo, "WdfMemoryCopyToBuffer");
    memcpy(Buffer, (PCHAR)m->buffer + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset,
                                 PVOID Buffer, size_t NumBytesToCopyFrom)
{
    auto* m = As<MemoryObject>(DestinationMemory, ObjType::Memory, "WdfMemoryCopyFromBuffer");
    CheckBufferRange(m->size, DestinationOffset, NumBytesToCopyFrom, "WdfMemoryCopyFromBuffer");
    memcpy((PCHAR)m->buffer + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- collections
NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection)
{
    YieldPoint();
    NTSTATUS status;
    auto* c = CreateObject<CollectionObject>(CollectionAttributes, CurrentDriverObject(), &status);
    km::Out(Collection, c ? (WDFCOLLECTION)c->Handle() : nullptr);
    return status;
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection)
{
    return (ULONG)As<CollectionObject>(Collection, ObjType::Collection, "WdfCollectionGetCount")
        ->items.size();
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object)
{
    auto* c = As<CollectionObject>(Collection, ObjType::Collection, "WdfCollectionAdd");
    km::Object* o = FromHandle(Object, "WdfCollectionAdd");
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    // The collection holds a reference on each item.
    o->Reference();
    c->items.push_back(o);
    return STATUS_SUCCESS;
}

VOID WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item)
{
    auto* c = As<CollectionObject>(Collection, ObjType::Collection, "WdfCollectionRemove");
    auto it = std::find(c->items.begin(), c->items.end(), static_cast<km::Object*>(Item));
    if (it == c->items.end())
        Violation("COLLECTION_ITEM_NOT_FOUND",
                  "WdfCollectionRemove of an item not in the collection");
    km::Object* o = *it;
    c->items.erase(it);
    o->Dereference();
}

VOID WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index)
{
    auto* c = As<CollectionObject>(Collection, ObjType::Collection, "WdfCollectionRemoveItem");
    if (Index >= c->items.size())
        Violation("COLLECTION_ITEM_NOT_FOUND", "WdfCollectionRemoveItem index out of range");
    km::Object* o = c->items[Index];
    c->items.erase(c->items.begin() + Index);
    o->Dereference();
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index)
{
    auto* c = As<CollectionObject>(Collection, ObjType::Collection, "WdfCollectionGetItem");
    return Index < c->items.size() ? c->items[Index]->Handle() : nullptr;
}
WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION Collection)
{
    return WdfCollectionGetItem(Collection, 0);
}
WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION Collection)
{
    auto* c = As<CollectionObject>(Collection, ObjType::Collection, "WdfCollectionGetLastItem");
    return c->items.empty() ? nullptr : c->items.back()->Handle();
}

// ---------------------------------------------------------------- timers
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                        WDFTIMER* Timer)
{
    YieldPoint();
    if (Attributes == nullptr || Attributes->ParentObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* t = CreateObject<TimerObject>(Attributes, nullptr, &status);
    if (!t)
        return status;
    t->config = *Config;
    km::Out(Timer, (WDFTIMER)t->Handle());
    return STATUS_SUCCESS;
}

// A timer expires on a clock tick: at its due time or up to one tick (15.625 ms) later, by seed.
static kmhost::Time TimerLateness()
{
    constexpr kmhost::Time kTick = 156250;
    return S().Chance(0.5) ? (kmhost::Time)(S().Random() % (kTick + 1)) : 0;
}

static void ArmTimer(TimerObject* t, kmhost::Time due)
{
    t->due = due;
    kmhost::Time when = due + TimerLateness();
    KIRQL irql = t->ExecutionLevel() == WdfExecutionLevelPassive ? PASSIVE_LEVEL : DISPATCH_LEVEL;
    t->pending = SpawnCallback(
        "EvtTimerFunc", irql,
        [t] {
            t->pending = 0;
            if (!IsLive(t) || t->Deleted())
                return;
            t->running = true;
            t->runner = S().Current();
            t->Reference();
            t->config.EvtTimerFunc((WDFTIMER)t->Handle());
            t->running = false;
            bool again = !t->Deleted() && t->config.Period != 0 && t->pending == 0;
            if (again)
                ArmTimer(t, t->due + kmhost::Ms(t->config.Period));
            t->Dereference();
        },
        when);
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfTimerStart");
    auto* t = As<TimerObject>(Timer, ObjType::Timer, "WdfTimerStart");
    BOOLEAN wasQueued = FALSE;
    if (t->pending) {
        wasQueued = S().Cancel(t->pending) ? TRUE : FALSE;
        t->pending = 0;
    }
    kmhost::Time when =
        DueTime < 0 ? S().Now() - DueTime
                    : S().Now() + std::max<LONGLONG>(0, DueTime - kmhost::Kernel().SystemTime());
    ArmTimer(t, when);
    YieldPoint();
    return wasQueued;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait)
{
    auto* t = As<TimerObject>(Timer, ObjType::Timer, "WdfTimerStop");
    if (Wait)
        RequireIrqlAtMost(PASSIVE_LEVEL, "WdfTimerStop(Wait)");
    BOOLEAN wasQueued = FALSE;
    if (t->pending) {
        wasQueued = S().Cancel(t->pending) ? TRUE : FALSE;
        t->pending = 0;
    }
    if (Wait && t->running) {
        if (t->runner == S().Current())
            Violation("WAIT_IN_OWN_CALLBACK", "WdfTimerStop(Wait) from the timer's own callback");
        S().WaitUntil([t] { return !t->running; }, kmhost::kForever);
    }
    YieldPoint();
    return wasQueued;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer)
{
    auto* t = As<TimerObject>(Timer, ObjType::Timer, "WdfTimerGetParentObject");
    return t->Parent() ? t->Parent()->Handle() : nullptr;
}

// ---------------------------------------------------------------- work items
NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemCreate");
    YieldPoint();
    if (Attributes == nullptr || Attributes->ParentObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* w = CreateObject<WorkItemObject>(Attributes, nullptr, &status);
    if (!w)
        return status;
    w->config = *Config;
    km::Out(WorkItem, (WDFWORKITEM)w->Handle());
    return STATUS_SUCCESS;
}

// A system worker thread picks a queued item up at once or, when the workers are busy, up to a
// millisecond later: by seed, so work items land at different points among the other threads.
static kmhost::Time WorkerStartLatency()
{
    constexpr kmhost::Time kMaxLatency = 10000; // 1 ms
    return S().Chance(0.5) ? (kmhost::Time)(S().Random() % (kMaxLatency + 1)) : 0;
}

VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemEnqueue");
    auto* w = As<WorkItemObject>(WorkItem, ObjType::WorkItem, "WdfWorkItemEnqueue");
    // An item that is queued and not yet running stays queued once; one queued from its own
    // callback runs again after it.
    if (w->pending)
        return;
    w->Reference();
    w->pending = SpawnCallback(
        "EvtWorkItem", PASSIVE_LEVEL,
        [w] {
            if (w->running) {
                // Runs of one work item do not overlap: wait for the current one.
                S().WaitUntil([w] { return !w->running; }, kmhost::kForever);
            }
            w->pending = 0;
            w->running = true;
            w->runner = S().Current();
            if (!w->Deleted())
                w->config.EvtWorkItemFunc((WDFWORKITEM)w->Handle());
            w->running = false;
            w->runner = 0;
            w->Dereference();
        },
        S().Now() + WorkerStartLatency());
    YieldPoint();
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem)
{
    auto* w = As<WorkItemObject>(WorkItem, ObjType::WorkItem, "WdfWorkItemGetParentObject");
    return w->Parent() ? w->Parent()->Handle() : nullptr;
}

VOID WdfWorkItemFlush(WDFWORKITEM WorkItem)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfWorkItemFlush");
    auto* w = As<WorkItemObject>(WorkItem, ObjType::WorkItem, "WdfWorkItemFlush");
    w->Reference();
    S().WaitUntil([w] { return w->pending == 0 && !w->running; }, kmhost::kForever);
    w->Dereference();
}

} // extern "C"

// IRQL, dispatcher events and waits, delays, spin locks (kernel and framework), wait locks, fast
// mutexes.
#include <map>

#include "Internal.h"

namespace km {
namespace {

// Out-of-line state of the opaque kernel objects, keyed by their address.
struct EventState {
    // A SynchronizationEvent is reset by the wait it satisfies, while a NotificationEvent stays
    // signaled until it is cleared explicitly.
    EVENT_TYPE type = NotificationEvent;
    bool signaled = false;
};
// KeReleaseSemaphore keeps count from going above limit, and a satisfied KeWaitForSingleObject
// takes one off count.
struct SemaphoreState {
    LONG count = 0;
    LONG limit = 0;
};
// One record serves spin locks, kernel mutexes and fast mutexes alike. A holder of 0 means free,
// and oldIrql is the level to go back to on release.
struct LockState {
    kmhost::ThreadId holder = 0;
    KIRQL oldIrql = PASSIVE_LEVEL;
};

std::map<const void*, EventState>& Events()
{
    // The map is allocated once and never destroyed, so no static destructor can take it away
    // while other code still runs at exit. The reset hook empties it instead.
    static auto& m = *new std::map<const void*, EventState>;
    // The comma expression makes registration part of initialising a static, so the hook is added
    // on the first call and not on later ones. The lambda needs no capture because m has static
    // storage.
    static bool hooked = (AddResetHook([] { m.clear(); }), true);
    (void)hooked;
    return m;
}
std::map<const void*, SemaphoreState>& Semaphores()
{
    static auto& m = *new std::map<const void*, SemaphoreState>;
    static bool hooked = (AddResetHook([] { m.clear(); }), true);
    (void)hooked;
    return m;
}
// Having an entry here is also what makes KeWaitForSingleObject accept an address as a mutex, so
// pure queries should use find() and not operator[], which would create one.
std::map<const void*, LockState>& Locks()
{
    static auto& m = *new std::map<const void*, LockState>;
    static bool hooked = (AddResetHook([] { m.clear(); }), true);
    (void)hooked;
    return m;
}

// Gives the id stored as a lock's holder. Outside a scheduled world there is no current thread, so
// an all-ones id stands in. It is nonzero, so a lock taken there still reads as held.
kmhost::ThreadId Me()
{
    return S().InWorld() ? S().Current() : ~0ull;
}

// Converts a kernel time-out (NULL forever, negative relative, positive absolute system time) to a
// deadline.
kmhost::Time Deadline(const LARGE_INTEGER* timeout)
{
    // A null pointer and a pointer to zero mean opposite things: null waits forever, while zero
    // falls through to the absolute branch and becomes a deadline of now, which is a poll.
    if (timeout == nullptr)
        return kmhost::kForever;
    LONGLONG t = timeout->QuadPart;
    // Negative values are durations with the sign flipped: -10000 gives Now() + 10000.
    if (t < 0)
        return S().Now() + (-t);
    // An absolute time is turned into a distance from the current system time, because deadlines
    // are on the scheduler's clock. With t = 5000 and a system time of 8000, rel is -3000 and is
    // clamped, so the deadline is now and not in the past.
    LONGLONG rel = t - kmhost::Kernel().SystemTime();
    return S().Now() + (rel > 0 ? rel : 0);
}

} // namespace

// Shared by the framework lock objects.
void AcquireSpin(const void* lock, const char* what, KIRQL* oldIrql)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, what);
    YieldPoint();
    auto& st = Locks()[lock];
    // A thread that already holds the lock would wait forever for itself below, so recursion is
    // reported before the wait.
    if (st.holder == Me())
        Violation("SPINLOCK_RECURSION",
                  std::string(what) + " acquired again by " + S().CurrentName());
    // The condition looks the lock up by address each time it is evaluated, so it sees the holder
    // as it is at that moment.
    if (st.holder != 0)
        S().WaitUntil([lock] { return Locks()[lock].holder == 0; }, kmhost::kForever);
    // The level is read after the wait and before the raise, so the value saved is the caller's
    // own level. A caller already at DISPATCH_LEVEL stays there and gets DISPATCH_LEVEL back as
    // the old level.
    KIRQL old = CurrentIrql();
    if (old < DISPATCH_LEVEL)
        S().SetIrql(DISPATCH_LEVEL);
    auto& st2 = Locks()[lock];
    st2.holder = Me();
    st2.oldIrql = old;
    // KeAcquireSpinLockAtDpcLevel passes null here because its caller has no level to restore.
    if (oldIrql)
        km::Out(oldIrql, old);
    NoteLockAcquired(lock, what);
}

// Frees the lock and sets the IRQL to *newIrql, or to the level saved at acquire when newIrql is
// null. The caller must be the thread that acquired it.
void ReleaseSpin(const void* lock, const char* what, const KIRQL* newIrql)
{
    auto it = Locks().find(lock);
    // The code below dereferences it, so it relies on Violation not returning when there is no
    // entry.
    if (it == Locks().end() || it->second.holder != Me())
        Violation("SPINLOCK_NOT_OWNED",
                  std::string(what) + " released by a thread that does not hold it");
    KIRQL restore = newIrql ? *newIrql : it->second.oldIrql;
    // The holder is cleared before the yield point at the end, so a waiter that gets to run there
    // finds the lock free.
    it->second.holder = 0;
    NoteLockReleased(lock);
    S().SetIrql(restore);
    YieldPoint();
}

// Asks about the calling thread, whereas SpinHeld asks about any thread. An address that was never
// used as a lock gives false and gains no entry.
bool HoldsSpin(const void* lock)
{
    auto it = Locks().find(lock);
    return it != Locks().end() && it->second.holder == Me();
}

bool SpinHeld(const void* lock)
{
    auto it = Locks().find(lock);
    return it != Locks().end() && it->second.holder != 0;
}

// Waits on an event (used by the I/O manager as well). Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS WaitEvent(PKEVENT event, kmhost::Time deadline)
{
    auto it = Events().find(event);
    if (it == Events().end())
        Violation("INVALID_KERNEL_OBJECT", "wait on an uninitialised KEVENT");
    bool ok = S().WaitUntil([event] { return Events()[event].signaled; }, deadline);
    if (!ok)
        return STATUS_TIMEOUT;
    // The signal is consumed right after the wait succeeds, with no yield point in between, so one
    // signal of a SynchronizationEvent lets one waiter through.
    auto& st = Events()[event];
    if (st.type == SynchronizationEvent)
        st.signaled = false;
    return STATUS_SUCCESS;
}

// Unlike KeSetEvent, this neither checks the IRQL nor yields, and an unknown event is created as a
// signaled NotificationEvent rather than reported.
void SignalEvent(PKEVENT event)
{
    auto& st = Events()[event];
    st.signaled = true;
}

} // namespace km

using namespace km;

// ---------------------------------------------------------------- framework locks
namespace km {

// The held state lives in the Locks() table under this object's address. The object itself keeps
// just the IRQL that WdfSpinLockRelease will restore.
class SpinLockObject : public Object {
  public:
    SpinLockObject() : Object(ObjType::SpinLock) {}
    KIRQL oldIrql = PASSIVE_LEVEL;

  protected:
    // Returns true while any thread holds the lock and fills why with a phrase meant to complete a
    // longer message. When the lock is free, why is left untouched.
    bool InUse(std::string* why) const override
    {
        if (SpinHeld(this)) {
            *why = "that is held";
            return true;
        }
        return false;
    }
};

// Unlike SpinLockObject, this keeps its holder in the object and has no entry in Locks(). A holder
// of 0 means free.
class WaitLockObject : public Object {
  public:
    WaitLockObject() : Object(ObjType::WaitLock) {}
    kmhost::ThreadId holder = 0;

  protected:
    bool InUse(std::string* why) const override
    {
        if (holder != 0) {
            *why = "that is held";
            return true;
        }
        return false;
    }
};

} // namespace km

extern "C" {

KIRQL KeGetCurrentIrql(VOID)
{
    return CurrentIrql();
}

// Raising to the current level is accepted; a lower target is a violation. OldIrql receives the
// level that a later KeLowerIrql should be given.
VOID KfRaiseIrqlKm(KIRQL NewIrql, PKIRQL OldIrql)
{
    KIRQL old = CurrentIrql();
    if (NewIrql < old)
        Violation("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower IRQL");
    km::Out(OldIrql, old);
    S().SetIrql(NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > CurrentIrql())
        Violation("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher IRQL");
    S().SetIrql(NewIrql);
    // Lowering can make other threads eligible to run, so the yield point comes after the new
    // level is in force.
    YieldPoint();
}

// Goes through KfRaiseIrqlKm, so calling it above DISPATCH_LEVEL is reported as an attempt to
// lower the IRQL.
KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old;
    KfRaiseIrqlKm(DISPATCH_LEVEL, &old);
    return old;
}

// Registers the event by address; the caller's structure is just zeroed and carries no state.
// Waiting on, setting or clearing an event that was not registered here is a violation.
// Initialising again overwrites the type and the signal.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    memset(Event, 0, sizeof(KEVENT));
    auto& st = Events()[Event];
    st.type = Type;
    st.signaled = State != FALSE;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    auto it = Events().find(Event);
    if (it == Events().end())
        Violation("INVALID_KERNEL_OBJECT", "KeSetEvent on an uninitialised KEVENT");
    // The old state is read before it is overwritten, because it is the return value: 1 if the
    // event was already signaled, otherwise 0.
    LONG previous = it->second.signaled ? 1 : 0;
    it->second.signaled = true;
    // The yield comes after the signal is set, so a waiter scheduled here finds its condition
    // true.
    YieldPoint();
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    auto it = Events().find(Event);
    if (it == Events().end())
        Violation("INVALID_KERNEL_OBJECT", "KeClearEvent on an uninitialised KEVENT");
    it->second.signaled = false;
}

// Same effect as KeClearEvent, but it also returns the state the event had before.
LONG KeResetEvent(PRKEVENT Event)
{
    auto it = Events().find(Event);
    if (it == Events().end())
        Violation("INVALID_KERNEL_OBJECT", "KeResetEvent on an uninitialised KEVENT");
    LONG previous = it->second.signaled ? 1 : 0;
    it->second.signaled = false;
    return previous;
}

// An unknown event reads as not signaled instead of raising a violation, and find() keeps the
// query from registering it.
LONG KeReadStateEvent(PRKEVENT Event)
{
    auto it = Events().find(Event);
    return (it != Events().end() && it->second.signaled) ? 1 : 0;
}

// Finds out what Object is by looking its address up in the event, semaphore and lock tables, in
// that order. Each kind has its own ready condition and its own way of consuming the object once
// the wait succeeds.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    // A zero time-out only polls and is allowed at DISPATCH_LEVEL.
    if (Timeout == nullptr || Timeout->QuadPart != 0)
        RequireWaitAllowed("KeWaitForSingleObject");
    YieldPoint();
    kmhost::Time deadline = Deadline(Timeout);
    if (Events().count(Object))
        return WaitEvent(static_cast<PKEVENT>(Object), deadline);
    if (Semaphores().count(Object)) {
        // A semaphore is ready while its count is above 0, and success takes one unit. With a
        // count of 2, two waits pass and a third blocks until a release.
        bool ok = S().WaitUntil([Object] { return Semaphores()[Object].count > 0; }, deadline);
        if (!ok)
            return STATUS_TIMEOUT;
        Semaphores()[Object].count--;
        return STATUS_SUCCESS;
    }
    if (Locks().count(Object)) { // mutex objects share the lock table
        bool ok = S().WaitUntil([Object] { return Locks()[Object].holder == 0; }, deadline);
        if (!ok)
            return STATUS_TIMEOUT;
        Locks()[Object].holder = Me();
        return STATUS_SUCCESS;
    }
    // No value is returned after this call, so the function depends on Violation not returning.
    Violation("INVALID_KERNEL_OBJECT", "KeWaitForSingleObject on an object km does not know");
}

// Waits on events only; semaphores and mutexes are rejected before the wait begins. WaitAny
// returns STATUS_WAIT_0 plus the index that satisfied it, and WaitAll returns STATUS_SUCCESS.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    if (Timeout == nullptr || Timeout->QuadPart != 0)
        RequireWaitAllowed("KeWaitForMultipleObjects");
    YieldPoint();
    for (ULONG i = 0; i < Count; ++i)
        if (!Events().count(Object[i]))
            Violation("INVALID_KERNEL_OBJECT", "KeWaitForMultipleObjects on a non-event");
    // The condition reads this private copy, so it does not depend on the caller's array while the
    // thread is waiting.
    std::vector<PVOID> objs(Object, Object + Count);
    ULONG hit = 0;
    bool ok = S().WaitUntil(
        [&] {
            if (WaitType == WaitAny) {
                // The lowest signaled index wins. If events 1 and 2 of three are signaled, hit
                // becomes 1, the result is STATUS_WAIT_0 + 1, and event 2 keeps its signal.
                for (ULONG i = 0; i < Count; ++i)
                    if (Events()[objs[i]].signaled) {
                        hit = i;
                        return true;
                    }
                return false;
            }
            // WaitAll needs the events to be signaled at the same moment. None is consumed while
            // another is still missing, so a timed-out wait leaves their signals alone.
            for (ULONG i = 0; i < Count; ++i)
                if (!Events()[objs[i]].signaled)
                    return false;
            return true;
        },
        Deadline(Timeout));
    if (!ok)
        return STATUS_TIMEOUT;
    if (WaitType == WaitAny) {
        auto& st = Events()[objs[hit]];
        if (st.type == SynchronizationEvent)
            st.signaled = false;
        return STATUS_WAIT_0 + (NTSTATUS)hit;
    }
    for (ULONG i = 0; i < Count; ++i) {
        auto& st = Events()[objs[i]];
        if (st.type == SynchronizationEvent)
            st.signaled = false;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval)
{
    RequireWaitAllowed("KeDelayExecutionThread");
    // The interval goes through Deadline and back to a duration, so both relative and absolute
    // forms work. An absolute time already past yields a sleep of 0.
    kmhost::Time deadline = Deadline(Interval);
    S().Sleep(deadline - S().Now()); // kept among the scheduler's waits
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // Busy-waits in the real kernel; here virtual time simply moves on for this thread.
    S().Sleep(kmhost::Us(MicroSeconds));
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    memset(Semaphore, 0, sizeof(KSEMAPHORE));
    Semaphores()[Semaphore] = {Count, Limit};
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    // A semaphore that was never initialised gets an entry with count 0 and limit 0, so any
    // positive adjustment exceeds its limit.
    auto& st = Semaphores()[Semaphore];
    LONG previous = st.count;
    // The check comes before the count changes. With count 1 and limit 2, an adjustment of 2 is a
    // violation, while 1 raises the count to 2 and returns 1.
    if (st.count + Adjustment > st.limit)
        Violation("SEMAPHORE_LIMIT_EXCEEDED", "KeReleaseSemaphore over its limit");
    st.count += Adjustment;
    YieldPoint();
    return previous;
}

// Creates the free lock entry that lets KeWaitForSingleObject recognise the mutex and acquire it.
// Level has no effect.
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    memset(Mutex, 0, sizeof(KMUTEX));
    Locks()[Mutex] = {};
}

// The counterpart of a successful KeWaitForSingleObject on the mutex. The IRQL is left alone,
// since acquiring the mutex did not change it.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    auto& st = Locks()[Mutex];
    if (st.holder != Me())
        Violation("MUTEX_NOT_OWNED", "KeReleaseMutex by a thread that does not own it");
    st.holder = 0;
    YieldPoint();
    return 0;
}

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    memset(FastMutex, 0, sizeof(FAST_MUTEX));
    Locks()[FastMutex] = {};
}

// Waits without a time limit, then raises the caller to APC_LEVEL until ExReleaseFastMutex
// restores the saved level.
VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    YieldPoint();
    if (Locks()[FastMutex].holder == Me())
        Violation("MUTEX_RECURSION", "ExAcquireFastMutex acquired again");
    S().WaitUntil([FastMutex] { return Locks()[FastMutex].holder == 0; }, kmhost::kForever);
    auto& st = Locks()[FastMutex];
    st.holder = Me();
    // The level must be saved before SetIrql, or the release would restore APC_LEVEL instead of
    // the caller's level.
    st.oldIrql = CurrentIrql();
    S().SetIrql(APC_LEVEL);
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    auto& st = Locks()[FastMutex];
    if (st.holder != Me())
        Violation("MUTEX_NOT_OWNED", "ExReleaseFastMutex by a thread that does not own it");
    st.holder = 0;
    S().SetIrql(st.oldIrql);
    YieldPoint();
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    KmStore(SpinLock, (KSPIN_LOCK)0);
    Locks()[SpinLock] = {};
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old;
    AcquireSpin(SpinLock, "KSPIN_LOCK", &old);
    return old;
}

// Restores the level the caller passes in, not the one stored in the lock entry.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    ReleaseSpin(SpinLock, "KSPIN_LOCK", &NewIrql);
}

// For callers already at DISPATCH_LEVEL. It leaves the IRQL as it is, and its partner
// KeReleaseSpinLockFromDpcLevel keeps DISPATCH_LEVEL after the release.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (CurrentIrql() < DISPATCH_LEVEL)
        Violation("IRQL_NOT_DISPATCH_LEVEL", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    AcquireSpin(SpinLock, "KSPIN_LOCK", nullptr);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    KIRQL level = DISPATCH_LEVEL;
    ReleaseSpin(SpinLock, "KSPIN_LOCK", &level);
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    // The lock's address is kept in the handle because the release call receives nothing but the
    // handle.
    LockHandle->LockQueue[0] = (ULONG64)(ULONG_PTR)SpinLock;
    AcquireSpin(SpinLock, "queued KSPIN_LOCK", &LockHandle->OldIrql);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ReleaseSpin((const void*)(ULONG_PTR)LockHandle->LockQueue[0], "queued KSPIN_LOCK",
                &LockHandle->OldIrql);
}

PLIST_ENTRY KmExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                          PKSPIN_LOCK Lock)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
    // The old tail must be read before the insertion changes Blink. It is the return value, with
    // null meaning that the list was empty.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : KmListLoad(&ListHead->Blink);
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

// Testing for empty and removing happen under the same lock hold, so no other user of this lock
// can empty the list in between. An empty list gives null.
PLIST_ENTRY KmExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

// Depends on the IRQL alone, because the critical region calls below do nothing.
BOOLEAN KeAreAllApcsDisabled(VOID)
{
    return CurrentIrql() >= APC_LEVEL;
}
VOID KeEnterCriticalRegion(VOID) {}
VOID KeLeaveCriticalRegion(VOID) {}
ULONG KeGetCurrentProcessorNumber(VOID)
{
    return 0;
}
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    if (ActiveProcessors)
        km::Out(ActiveProcessors, 1);
    return 1;
}
PKTHREAD KeGetCurrentThread(VOID)
{
    // The thread id plus one serves as an opaque token, so id 0 does not become a null pointer. It
    // does not point at a thread structure.
    return (PKTHREAD)(ULONG_PTR)(S().Current() + 1);
}
PETHREAD PsGetCurrentThread(VOID)
{
    return (PETHREAD)(ULONG_PTR)(S().Current() + 1);
}
HANDLE PsGetCurrentThreadId(VOID)
{
    // Ids come out as nonzero multiples of 4: scheduler id 0 gives 4 and id 1 gives 8.
    return (HANDLE)(ULONG_PTR)(S().Current() * 4 + 4);
}
HANDLE PsGetCurrentProcessId(VOID)
{
    return (HANDLE)(ULONG_PTR)4;
}
BOOLEAN PsIsSystemThread(PETHREAD Thread)
{
    return TRUE;
}

// ---------------------------------------------------------------- WDFSPINLOCK, WDFWAITLOCK
NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfSpinLockCreate");
    YieldPoint();
    NTSTATUS status;
    auto* o = CreateObject<SpinLockObject>(SpinLockAttributes, CurrentDriverObject(), &status);
    // When creation fails, the caller's handle is set to null and status carries the reason.
    km::Out(SpinLock, o ? (WDFSPINLOCK)o->Handle() : nullptr);
    return status;
}

VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    auto* o = As<SpinLockObject>(SpinLock, ObjType::SpinLock, "WdfSpinLockAcquire");
    KIRQL old;
    AcquireSpin(o, "WDFSPINLOCK", &old);
    // The level is stored after the lock is held. Writing it earlier could overwrite the value
    // belonging to the current holder.
    o->oldIrql = old;
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    auto* o = As<SpinLockObject>(SpinLock, ObjType::SpinLock, "WdfSpinLockRelease");
    // The level is copied out first, because once the lock is free another thread may acquire it
    // and store its own level in the object.
    KIRQL old = o->oldIrql;
    ReleaseSpin(o, "WDFSPINLOCK", &old);
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWaitLockCreate");
    YieldPoint();
    NTSTATUS status;
    auto* o = CreateObject<WaitLockObject>(LockAttributes, CurrentDriverObject(), &status);
    km::Out(Lock, o ? (WDFWAITLOCK)o->Handle() : nullptr);
    return status;
}

// Returns STATUS_TIMEOUT if the lock stays held up to the deadline. A null Timeout waits forever,
// and acquiring a lock the thread already holds is a violation.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    auto* o = As<WaitLockObject>(Lock, ObjType::WaitLock, "WdfWaitLockAcquire");
    // A zero time-out only tries and is allowed at DISPATCH_LEVEL.
    if (Timeout == nullptr || *Timeout != 0)
        RequireWaitAllowed("WdfWaitLockAcquire");
    YieldPoint();
    if (o->holder == Me())
        Violation("WAITLOCK_RECURSION", "WdfWaitLockAcquire by the thread that holds it");
    // Deadline takes a LARGE_INTEGER, so the plain 64-bit value is copied into one. Without a
    // Timeout, t stays unset and null is passed instead.
    LARGE_INTEGER t;
    if (Timeout)
        t.QuadPart = *Timeout;
    bool ok = S().WaitUntil([o] { return o->holder == 0; }, Deadline(Timeout ? &t : nullptr));
    if (!ok)
        return STATUS_TIMEOUT;
    o->holder = Me();
    return STATUS_SUCCESS;
}

// The holder check compares thread ids, so the thread that acquired the lock must also be the one
// that releases it.
VOID WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    auto* o = As<WaitLockObject>(Lock, ObjType::WaitLock, "WdfWaitLockRelease");
    if (o->holder != Me())
        Violation("WAITLOCK_NOT_OWNED", "WdfWaitLockRelease by a thread that does not hold it");
    o->holder = 0;
    YieldPoint();
}

} // extern "C"

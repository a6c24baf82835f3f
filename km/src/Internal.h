// km's internal core: objects, verifier, pool, scheduling helpers. Used by every km source file.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "kmhost/Kernel.h"
#include "kmhost/Scheduler.h"
#include "wdf.h"

namespace km {

// ---------------------------------------------------------------- scheduling and IRQL
inline kmhost::Scheduler& S()
{
    return kmhost::Sched();
}
// Verifier: requests completed lately whose context or URB changed since (Requests.cpp). The
// URB an upper driver sent is checked until the callback that completed it returns.
void CheckCompletedRequests();
void CallbackReturned(int depth);
// Nesting of RunCallback on the current thread.
int CallbackDepth();
inline void YieldPoint()
{
    CheckCompletedRequests();
    S().Yield();
}
inline KIRQL CurrentIrql()
{
    return S().Irql();
}

// Stores an out parameter. Drivers pass fields of byte-packed structures, so no alignment is
// assumed.
template <typename T, typename V> inline void Out(T* p, V&& v)
{
    static_assert(std::is_trivially_copyable_v<T>, "out parameters are plain data");
    T value = static_cast<T>(v);
    memcpy(static_cast<void*>(p), &value, sizeof value);
}

// Verifier: a violation records the finding and bug-checks the machine (never returns).
[[noreturn]] void Violation(const char* rule, const std::string& text);
// PASSIVE-only calls; "PASSIVE_CALL_AT_DISPATCH" above the given level.
void RequireIrqlAtMost(KIRQL max, const char* api);
// Blocking waits; "WAIT_AT_DISPATCH" above APC_LEVEL.
void RequireWaitAllowed(const char* api);
// A buffer access through a framework call; "BUFFER_OVERRUN" when offset+length exceeds size.
void CheckBufferRange(size_t size, size_t offset, size_t length, const char* api);

// Runs fn as a callback at the given IRQL on the current thread and checks that no spin lock taken
// inside is still held when it returns ("SPINLOCK_HELD_AT_RETURN").
void RunCallback(const char* what, KIRQL irql, const std::function<void()>& fn);
// Spawns a logical thread that runs fn as a callback.
kmhost::ThreadId SpawnCallback(const char* name, KIRQL irql, std::function<void()> fn,
                               kmhost::Time when = -1);

// Spin-lock bookkeeping for the callback check (KSPIN_LOCK and WDFSPINLOCK both report here).
void NoteLockAcquired(const void* lock, const char* what);
void NoteLockReleased(const void* lock);
size_t LocksHeldByCurrent();

// ---------------------------------------------------------------- pool
// Allocations honour failure injection and are accounted per tag. NULL on (injected) failure.
void* PoolAlloc(size_t bytes, ULONG tag, bool zero);
void PoolFree(void* p, ULONG tag, bool checkTag, const char* api);
// Failure injection for framework object allocations.
bool InjectFailure();

// Called by ResetKernel for modules that keep world state (registry, sinks...). Register once, e.g.
// from the first use of the module's state.
void AddResetHook(std::function<void()> hook);
void RunResetHooks();

// ---------------------------------------------------------------- objects
enum class ObjType {
    Generic,
    Driver,
    Device,
    Queue,
    Request,
    IoTarget,
    UsbDevice,
    UsbInterface,
    UsbPipe,
    Memory,
    Timer,
    WorkItem,
    Dpc,
    SpinLock,
    WaitLock,
    Collection,
    Key,
    String,
    FileObject,
};
const char* TypeName(ObjType t);

class Object {
  public:
    explicit Object(ObjType type);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjType Type() const { return type_; }
    WDFOBJECT Handle() { return static_cast<WDFOBJECT>(this); }
    Object* Parent() const { return parent_; }
    bool Deleted() const { return deleted_; }
    WDF_EXECUTION_LEVEL ExecutionLevel() const; // resolved through parents
    const std::vector<Object*>& Children() const { return children_; }

    // Applies attributes (context, callbacks, parent; defaultParent when the attributes name none).
    // Fails with STATUS_INSUFFICIENT_RESOURCES under allocation-failure injection.
    NTSTATUS Init(PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent);
    NTSTATUS AddContext(PWDF_OBJECT_ATTRIBUTES attributes, void** context);
    void* Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) const;
    // A digest of every context's bytes (to catch writes where none may happen).
    uint64_t ContextDigest() const;

    void Reference();
    void Dereference();
    // Framework deletion: children first (newest first), then this object's cleanup; freed once
    // unreferenced.
    void Delete();
    // Driver deletion through WdfObjectDelete: refuses objects the framework owns and objects in
    // use.
    void DriverDelete();
    // World reset: frees the object without running any callback.
    void Discard();

  protected:
    // Type-specific state that makes deletion unsafe; describes why.
    virtual bool InUse(std::string* why) const { return false; }
    virtual bool DriverMayDelete() const { return true; }
    // A delete from the object's own callback while the framework's rundown waits for it.
    virtual bool InOwnRundown() const { return false; }
    // Type-specific teardown before the driver's cleanup callback runs.
    virtual void OnDelete() {}
    // Waits, before a deletion from another thread, for what must finish first (a work item's
    // running callback). The object may have been deleted meanwhile.
    virtual void WaitBeforeDelete() {}
    // Teardown once the last reference is gone (after the destroy callback).
    virtual void OnRelease() {}

  private:
    struct ContextSlot {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO info;
        void* block; // header + context
        void* context;
        size_t size;
    };
    void Release();

    ObjType type_;
    Object* parent_ = nullptr;
    std::vector<Object*> children_;
    std::vector<ContextSlot> contexts_;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    WDF_EXECUTION_LEVEL level_ = WdfExecutionLevelInheritFromParent;
    long refs_ = 1;
    bool deleted_ = false;
    bool freed_ = false;
};

// Handle validation: a handle that names no live object (or an object of another type) is a bug
// check.
Object* FromHandle(WDFOBJECT handle, const char* api);
template <typename T> T* As(WDFOBJECT handle, ObjType type, const char* api)
{
    Object* o = FromHandle(handle, api);
    if (o->Type() != type)
        Violation("INVALID_HANDLE", std::string(api) + ": handle is a " + TypeName(o->Type()));
    return static_cast<T*>(o);
}
bool IsLive(const Object* o);
// Objects alive now (for leak checks).
std::vector<Object*> LiveObjects();
// ResetKernel: every object of the old world goes, no callback runs.
void DiscardAllObjects();
// The top of an object's parent chain.
Object* RootOf(Object* o);

// Creates a T (constructed with args), applies attributes and returns it; NULL with *status on
// failure.
template <typename T, typename... Args>
T* CreateObject(PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent, NTSTATUS* status,
                Args&&... args)
{
    if (InjectFailure()) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    T* o = new T(std::forward<Args>(args)...);
    *status = o->Init(attributes, defaultParent);
    if (!NT_SUCCESS(*status)) {
        o->Delete();
        return nullptr;
    }
    return o;
}

// The driver object of the running driver (the default parent of objects created without one).
Object* CurrentDriverObject();

// UTF-16 helpers.
std::string Narrow(PCUNICODE_STRING s);
std::string Narrow(const WCHAR* s);

} // namespace km

// Kernel state: pool accounting, failure injection, verifier findings, bug checks, IRQL checks,
// reset.
#include <cstdlib>
#include <map>

#include "Internal.h"

namespace kmhost {

// Sums the requested sizes of live blocks with this tag by scanning the whole map. PoolAdd stores
// the size as the caller gave it, so alignment padding is not counted and a zero-byte allocation
// adds nothing.
size_t KernelState::PoolBytesOutstanding(ULONG tag) const
{
    size_t total = 0;
    for (auto& [p, b] : pool_)
        if (b.tag == tag)
            total += b.bytes;
    return total;
}

size_t KernelState::PoolAllocationsOutstanding() const
{
    return pool_.size();
}

// Folds the live blocks into one entry per tag. The std::map makes the result come out in
// ascending tag value, whatever order the blocks were allocated in.
std::vector<PoolLeak> KernelState::PoolLeaks() const
{
    std::map<ULONG, size_t> byTag;
    for (auto& [p, b] : pool_)
        byTag[b.tag] += b.bytes;
    std::vector<PoolLeak> out;
    for (auto& [tag, bytes] : byTag)
        out.push_back({tag, bytes, TagText(tag)});
    return out;
}

// Arms a one-shot countdown: with n = 3 the third call of ShouldFailAllocation from now fails and
// later ones are left to failChance_. Zero or a negative n disarms it.
void KernelState::FailAllocationsAfter(int n)
{
    failAfter_ = n;
}
void KernelState::FailAllocationChance(double p)
{
    failChance_ = p;
}
void KernelState::StopFailingAllocations()
{
    failAfter_ = 0;
    failChance_ = 0.0;
}

// Each call uses up one step of the countdown, so callers that are not pool allocations move it
// too.
bool KernelState::ShouldFailAllocation()
{
    // The step from 1 to 0 is the one that fails. At 0 the countdown is off, which is why it fires
    // once.
    if (failAfter_ > 0) {
        if (--failAfter_ == 0)
            return true;
    }
    // With a chance of zero the scheduler is not asked for a draw at all.
    return failChance_ > 0.0 && Sched().Chance(failChance_);
}

void KernelState::SetOsVersion(ULONG major, ULONG minor, ULONG build)
{
    osMajor_ = major;
    osMinor_ = minor;
    osBuild_ = build;
}
void KernelState::SetSystemTime(LARGE_INTEGER base)
{
    systemBase_ = base.QuadPart;
}
void KernelState::SetTimeZoneBias(LONG minutes)
{
    biasMinutes_ = minutes;
}
// The base is added to the scheduler's clock, not to the time since the base was set: a base of
// 1000 set when Now() is 50 reads 1050 at once.
LONGLONG KernelState::SystemTime() const
{
    return systemBase_ + Sched().Now();
}

void KernelState::Report(const std::string& rule, const std::string& text)
{
    findings_.push_back({rule, text});
}

// Records the finding, then stops the run. Every violation is added to the findings, but bugCheck_
// keeps the first one, so follow-on failures can't hide the original cause.
void KernelState::Violation(const std::string& rule, const std::string& text)
{
    Report(rule, text);
    if (!bugCheck_.happened) {
        bugCheck_.happened = true;
        bugCheck_.code = 0xC4; // the driver verifier's code
        bugCheck_.rule = rule;
        bugCheck_.text = text;
        bugCheck_.thread = Sched().CurrentName();
    }
    fprintf(stderr, "km: bug check %s: %s (thread %s)\n", rule.c_str(), text.c_str(),
            Sched().CurrentName().c_str());
    // Outside the scheduler's world there is no logical thread to halt, so the scheduler is halted
    // and the exception unwinds the host caller. Inside it, the current thread does the halting.
    if (!Sched().InWorld()) {
        Sched().Halt();
        throw BugCheckStop{rule};
    }
    Sched().HaltFromCurrent();
}

void KernelState::BugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    char text[160];
    snprintf(text, sizeof text, "KeBugCheckEx(0x%X, 0x%llX, 0x%llX, 0x%llX, 0x%llX)", code,
             (unsigned long long)p1, (unsigned long long)p2, (unsigned long long)p3,
             (unsigned long long)p4);
    // Filled in before Violation runs: that call sees happened already set and leaves the driver's
    // own code in place instead of 0xC4.
    if (!bugCheck_.happened) {
        bugCheck_.happened = true;
        bugCheck_.code = code;
        bugCheck_.rule = "KE_BUGCHECK";
        bugCheck_.text = text;
        bugCheck_.thread = Sched().CurrentName();
    }
    Violation("KE_BUGCHECK", text);
}

// Takes p into the books; until PoolRemove succeeds, ResetKernel will free it. poolTotal_ counts
// allocations since the last reset and does not go down on a free.
void KernelState::PoolAdd(void* p, size_t bytes, ULONG tag)
{
    pool_[p] = {bytes, tag};
    ++poolTotal_;
}

// Returns false for an address that is not live or, with checkTag, for a different tag. A refused
// block stays in the map, so it still shows up as outstanding.
bool KernelState::PoolRemove(void* p, ULONG tag, bool checkTag)
{
    auto it = pool_.find(p);
    if (it == pool_.end())
        return false;
    if (checkTag && it->second.tag != tag)
        return false;
    pool_.erase(it);
    return true;
}

KernelState& Kernel()
{
    static KernelState* k = new KernelState; // outlives every static host object
    return *k;
}

// Reads the tag from its low byte up, the order it has in little-endian memory: 'enoN' gives
// "None". Bytes outside printable ASCII become dots.
std::string TagText(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

} // namespace kmhost

namespace km {
namespace {

// One lock held by one logical thread; what is the text used in reports. The list is shared by all
// threads and keeps the order of acquisition.
struct HeldLock {
    const void* lock;
    kmhost::ThreadId thread;
    std::string what;
};
std::vector<HeldLock>& Held()
{
    static auto* h = new std::vector<HeldLock>;
    return *h;
}
std::vector<std::function<void()>>& Hooks()
{
    static auto* h = new std::vector<std::function<void()>>;
    return *h;
}

} // namespace

void Violation(const char* rule, const std::string& text)
{
    kmhost::Kernel().Violation(rule, text);
}

// The rule name is the same for every limit, so the text carries both the current IRQL and the
// allowed one.
void RequireIrqlAtMost(KIRQL max, const char* api)
{
    KIRQL irql = CurrentIrql();
    if (irql > max)
        Violation("PASSIVE_CALL_AT_DISPATCH", std::string(api) + " called at IRQL " +
                                                  std::to_string(irql) + " (at most " +
                                                  std::to_string(max) + ")");
}

void RequireWaitAllowed(const char* api)
{
    KIRQL irql = CurrentIrql();
    if (irql > APC_LEVEL)
        Violation("WAIT_AT_DISPATCH", std::string(api) + " waits at IRQL " + std::to_string(irql));
}

// The offset is checked first so that size - offset can't wrap, and offset + length is avoided
// because it could. For 16 bytes, offset 8 with length 9 is reported, while offset 16 with length
// 0 passes.
void CheckBufferRange(size_t size, size_t offset, size_t length, const char* api)
{
    if (offset > size || length > size - offset)
        Violation("BUFFER_OVERRUN", std::string(api) + ": " + std::to_string(length) +
                                        " bytes at offset " + std::to_string(offset) + " of a " +
                                        std::to_string(size) + "-byte buffer");
}

// Call this once the lock is owned: an entry for the same address counts as recursion, whichever
// thread it belongs to.
void NoteLockAcquired(const void* lock, const char* what)
{
    for (auto& h : Held())
        if (h.lock == lock)
            Violation("SPINLOCK_RECURSION",
                      std::string(what) + " acquired again by thread " + S().CurrentName());
    Held().push_back({lock, S().Current(), what});
}

// Matches on the address alone and ignores a lock that is not listed. It returns right after
// erase, which invalidates the iterator.
void NoteLockReleased(const void* lock)
{
    auto& h = Held();
    for (auto it = h.begin(); it != h.end(); ++it)
        if (it->lock == lock) {
            h.erase(it);
            return;
        }
}

size_t LocksHeldByCurrent()
{
    size_t n = 0;
    for (auto& h : Held())
        if (h.thread == S().Current())
            ++n;
    return n;
}

// Per logical thread: the scheduler runs them all on one OS thread.
kmhost::LogicalLocal<int> tlsCallbackDepth;
int CallbackDepth()
{
    return tlsCallbackDepth.Get();
}

// Runs fn as the kernel would call a driver routine: at the given IRQL, one level deeper, with its
// IRQL and locks compared afterwards. The caller's IRQL is put back last, because the checks need
// the one fn left behind.
void RunCallback(const char* what, KIRQL irql, const std::function<void()>& fn)
{
    KIRQL saved = CurrentIrql();
    size_t before = LocksHeldByCurrent();
    S().SetIrql(irql);
    // A destructor does the decrement so that the depth also drops when an exception such as
    // BugCheckStop unwinds through fn.
    struct Depth {
        Depth() { ++tlsCallbackDepth.Get(); }
        ~Depth() { --tlsCallbackDepth.Get(); }
    } depth;
    fn();
    // The depth still includes this callback, so an outermost one passes 1.
    CallbackReturned(tlsCallbackDepth.Get());
    // A changed lock count is left out here, since taking or dropping a spin lock moves the IRQL
    // too. A lock kept by fn gets its own finding below.
    if (CurrentIrql() != irql && LocksHeldByCurrent() == before)
        Violation("IRQL_NOT_RESTORED", std::string(what) + " called at IRQL " +
                                           std::to_string(irql) + " returned at IRQL " +
                                           std::to_string(CurrentIrql()));
    if (LocksHeldByCurrent() > before) {
        std::string names;
        // Lists all the thread's locks, including those it already held before fn was called.
        for (auto& h : Held())
            if (h.thread == S().Current())
                names += " " + h.what;
        Violation("SPINLOCK_HELD_AT_RETURN", std::string(what) + " returned holding" + names);
    }
    S().SetIrql(saved);
}

// A negative when starts the thread through Spawn, without a start time; zero and above go to
// SpawnAt.
kmhost::ThreadId SpawnCallback(const char* name, KIRQL irql, std::function<void()> fn,
                               kmhost::Time when)
{
    // The body runs later, when the caller's name buffer may be gone, so it captures its own copy.
    std::string n = name;
    auto body = [n, irql, fn = std::move(fn)] { RunCallback(n.c_str(), irql, fn); };
    if (when < 0)
        return S().Spawn(name, irql, body);
    return S().SpawnAt(when, name, irql, body);
}

bool InjectFailure()
{
    return kmhost::Kernel().ShouldFailAllocation();
}

// Yields first, so another thread may run before the block exists. Returns null on an injected
// failure or when the host is out of memory, and records the block only on success.
void* PoolAlloc(size_t bytes, ULONG tag, bool zero)
{
    YieldPoint();
    if (InjectFailure())
        return nullptr;
    // A zero-byte request still gets a distinct block. The size is rounded up because
    // aligned_alloc wants a multiple of the alignment: 20 bytes become 32, while the books keep
    // 20.
    size_t n = bytes == 0 ? 1 : bytes;
    void* p = aligned_alloc(16, (n + 15) & ~size_t(15));
    if (p == nullptr)
        return nullptr;
    // Uninitialised pool is filled with a pattern so that reads of unwritten memory show up.
    memset(p, zero ? 0 : 0xCD, n);
    kmhost::Kernel().PoolAdd(p, bytes, tag);
    return p;
}

// The entry is removed before the memory goes back to the host, so an address the host hands out
// again can't meet a stale one.
void PoolFree(void* p, ULONG tag, bool checkTag, const char* api)
{
    if (p == nullptr)
        Violation("BAD_POOL_CALLER", std::string(api) + " of NULL");
    if (!kmhost::Kernel().PoolRemove(p, tag, checkTag))
        Violation("BAD_POOL_CALLER",
                  std::string(api) + ": not a live allocation" +
                      (checkTag ? " of tag '" + kmhost::TagText(tag) + "'" : std::string()));
    free(p);
}

// Hooks run in the order they were added, and stay registered across resets.
void AddResetHook(std::function<void()> hook)
{
    Hooks().push_back(std::move(hook));
}
void RunResetHooks()
{
    for (auto& h : Hooks())
        h();
}

} // namespace km

namespace kmhost {

// The order matters: hooks and object teardown run while pool blocks are still allocated, and only
// then are the leftovers freed. The remaining fields return to their defaults, with OS version
// 10.0 build 22621.
void ResetKernel(uint64_t seed)
{
    Sched().Reset(seed);
    km::Held().clear();
    km::RunResetHooks();
    km::DiscardAllObjects();
    KernelState& k = Kernel();
    for (auto& [p, b] : k.pool_)
        free(p);
    k.pool_.clear();
    k.poolTotal_ = 0;
    k.failAfter_ = 0;
    k.failChance_ = 0.0;
    k.osMajor_ = 10;
    k.osMinor_ = 0;
    k.osBuild_ = 22621;
    k.systemBase_ = 0;
    k.biasMinutes_ = 0;
    k.findings_.clear();
    k.bugCheck_ = BugCheckInfo{};
}

} // namespace kmhost

// ---------------------------------------------------------------- kernel entry points
extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Paged pool may fault, which is not allowed at DISPATCH_LEVEL, so its limit is one level
    // lower than for the other pool types.
    if (PoolType == PagedPool || PoolType == PagedPoolCacheAligned)
        km::RequireIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag(PagedPool)");
    else
        km::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    return km::PoolAlloc(NumberOfBytes, Tag, false);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN');
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    if (Flags & POOL_FLAG_PAGED)
        km::RequireIrqlAtMost(APC_LEVEL, "ExAllocatePool2(POOL_FLAG_PAGED)");
    else
        km::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePool2");
    if (Tag == 0)
        km::Violation("BAD_POOL_CALLER", "ExAllocatePool2 with tag 0");
    // ExAllocatePool2 zeroes unless POOL_FLAG_UNINITIALIZED is given.
    return km::PoolAlloc(NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    if (PoolType == PagedPool)
        km::RequireIrqlAtMost(APC_LEVEL, "ExAllocatePoolZero(PagedPool)");
    return km::PoolAlloc(NumberOfBytes, Tag, true);
}

PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    km::PoolFree(P, Tag, true, "ExFreePoolWithTag");
}
// Passes no tag and turns the tag check off, so a block of any tag can be freed here.
VOID ExFreePool(PVOID P)
{
    km::PoolFree(P, 0, false, "ExFreePool");
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    kmhost::Kernel().BugCheckEx(BugCheckCode, P1, P2, P3, P4);
}
VOID KeBugCheck(ULONG BugCheckCode)
{
    kmhost::Kernel().BugCheckEx(BugCheckCode, 0, 0, 0, 0);
}

ULONG DbgPrint(PCSTR Format, ...)
{
    (void)Format;
    return 0;
}
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    (void)Format;
    return 0;
}
VOID DbgBreakPoint(VOID) {}
// Stands behind PAGED_CODE: APC_LEVEL is still accepted, anything above it is reported with the
// routine's name.
void KmPagedCode(const char* Routine)
{
    KIRQL irql = km::CurrentIrql();
    if (irql > APC_LEVEL)
        km::Violation("PAGED_CODE_AT_DISPATCH", std::string(Routine) +
                                                    " (PAGED_CODE) entered at IRQL " +
                                                    std::to_string(irql));
}

VOID KmAssertFailed(PCSTR Expression, PCSTR File, ULONG Line)
{
    km::Violation("ASSERTION_FAILED",
                  std::string(Expression) + " at " + File + ":" + std::to_string(Line));
}

} // extern "C"

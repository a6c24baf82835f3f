// Deterministic scheduler: logical threads are cooperative contexts (Boost.Context fibers) on the
// OS thread that drives the world. A logical thread runs only while it holds the baton; all
// switching goes through the driving host context, which picks the next runnable thread with a
// seeded PRNG. With AddressSanitizer, every switch tells it which stack is about to run.
#include "kmhost/Scheduler.h"

#include "kmhost/Kernel.h"

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KM_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM_ASAN_FIBERS 1
#endif
#endif
#if KM_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace kmhost {
namespace {

namespace ctx = boost::context;

// Thrown inside a parked logical thread when the world is reset; caught at the thread root only.
struct ThreadUnwind {};

enum class State { Pending, Runnable, Blocked, Done };

// Stacks of finished threads are kept for the next ones: most logical threads live briefly. The
// leak checker scans them as roots: a thread parked for good (a bug check) still holds what it
// allocated.
class StackPool {
  public:
    static constexpr size_t kSize = 8u << 20; // what an OS thread gets by default
    ctx::stack_context allocate()
    {
        char* base;
        if (!free_.empty()) {
            base = free_.back();
            free_.pop_back();
        } else {
            void* block = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (block == MAP_FAILED)
                throw std::bad_alloc();
            base = static_cast<char*>(block);
            size_t page = size_t(sysconf(_SC_PAGESIZE));
            mprotect(base, page, PROT_NONE); // guard page at the bottom; stacks are never freed
#if KM_ASAN_FIBERS
            __lsan_register_root_region(base + page, kSize - page);
#endif
        }
        ctx::stack_context sc;
        sc.size = kSize;
        sc.sp = base + kSize;
        return sc;
    }
    void deallocate(ctx::stack_context& sc)
    {
        free_.push_back(static_cast<char*>(sc.sp) - sc.size);
    }

  private:
    std::vector<char*> free_;
};

// Stack bounds for the sanitizer's switch hooks.
struct StackBounds {
    const void* bottom = nullptr;
    size_t size = 0;
};

// The allocator handed to Boost.Context; the pool outlives every fiber. It tells the thread where
// its stack is.
struct PooledStack {
    StackPool* pool;
    StackBounds* bounds;
    ctx::stack_context allocate()
    {
        ctx::stack_context sc = pool->allocate();
        bounds->bottom = static_cast<char*>(sc.sp) - sc.size;
        bounds->size = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) { pool->deallocate(sc); }
};

struct LocalValue {
    void* value = nullptr;
    void (*destroy)(void*) = nullptr;
};

struct Locals {
    std::vector<LocalValue> slots;
    ~Locals()
    {
        for (LocalValue& v : slots)
            if (v.value)
                v.destroy(v.value);
    }
};

struct LThread {
    ThreadId id = 0;
    std::string name;
    KIRQL irql = PASSIVE_LEVEL;
    std::function<void()> fn;
    State state = State::Pending;
    Time wakeAt = 0;             // Pending: start time; Blocked: deadline
    std::function<bool()> ready; // Blocked: readiness predicate
    bool unwind = false;         // world reset: unwind when resumed
    bool halted = false;         // bug check stopped this thread
    bool started = false;        // has a context
    ctx::fiber context;          // where it resumes while parked
    StackBounds stack;
    Locals locals;
};

LThread* tlsCurrent = nullptr; // the running logical thread; null on the host context

} // namespace

struct Scheduler::Impl {
    std::mutex m; // uncontended: every context runs on one OS thread; kept off across switches
    std::map<ThreadId, std::unique_ptr<LThread>> threads; // ordered: deterministic iteration
    ThreadId nextId = 1;
    Time now = 0;
    uint64_t seed = 1;
    std::mt19937_64 rng{1};
    bool running = false; // a logical thread holds the baton
    bool halted = false;
    int driving = 0; // nesting of RunUntil on the host thread
    double deferChance = kDefaultDeferredCompletionChance;
    std::vector<std::string> runLog;
    std::vector<Scheduler::WaitSpan> waits;
    KIRQL hostIrql = PASSIVE_LEVEL;
    Locals hostLocals;
    StackPool stacks;
    ctx::fiber host;       // the driving context while a logical thread runs
    StackBounds hostStack; // learnt at the first switch back

    // Sanitizer hooks around a switch: before it (`from` null when the leaving context ends), and
    // after it in the context that now runs.
    static void StartSwitch(void** fake, const StackBounds& to)
    {
#if KM_ASAN_FIBERS
        __sanitizer_start_switch_fiber(fake, to.bottom, to.size);
#else
        (void)fake;
        (void)to;
#endif
    }
    static void FinishSwitch(void* fake, StackBounds* from)
    {
#if KM_ASAN_FIBERS
        const void* bottom = nullptr;
        size_t size = 0;
        __sanitizer_finish_switch_fiber(fake, &bottom, &size);
        if (from) {
            from->bottom = bottom;
            from->size = size;
        }
#else
        (void)fake;
        (void)from;
#endif
    }

    // Host side: give the baton to t and wait until it comes back.
    void RunOne(std::unique_lock<std::mutex>& lk, LThread* t)
    {
        if (t->state == State::Pending) {
            t->state = State::Runnable;
            StartContext(t);
        }
        t->state = State::Runnable;
        t->ready = nullptr;
        Enter(lk, t);
    }

    void Enter(std::unique_lock<std::mutex>& lk, LThread* t)
    {
        running = true;
        tlsCurrent = t;
        lk.unlock();
        void* fake = nullptr;
        StartSwitch(&fake, t->stack);
        t->context = std::move(t->context).resume();
        FinishSwitch(fake, nullptr);
        lk.lock();
        tlsCurrent = nullptr;
        running = false;
    }

    void StartContext(LThread* t)
    {
        t->started = true;
        t->context = ctx::fiber(std::allocator_arg, PooledStack{&stacks, &t->stack},
                                [this, t](ctx::fiber&& from) {
                                    host = std::move(from);
                                    FinishSwitch(nullptr, &hostStack);
                                    if (!t->unwind) {
                                        try {
                                            t->fn();
                                        } catch (const ThreadUnwind&) {
                                        }
                                    }
                                    t->state = State::Done;
                                    t->fn = nullptr;
                                    // This context ends: the sanitizer drops its fake stack.
                                    StartSwitch(nullptr, hostStack);
                                    return std::move(host);
                                });
    }

    // Logical-thread side: hand the baton back and wait for it again.
    void Park(std::unique_lock<std::mutex>& lk, LThread* t)
    {
        lk.unlock();
        void* fake = nullptr;
        StartSwitch(&fake, hostStack);
        host = std::move(host).resume();
        FinishSwitch(fake, &hostStack);
        if (t->unwind)
            throw ThreadUnwind{};
        lk.lock();
    }

    bool IsRunnable(LThread* t)
    {
        switch (t->state) {
        case State::Runnable:
            return true;
        case State::Pending:
            return t->wakeAt <= now;
        case State::Blocked:
            if (t->halted)
                return false;
            return (t->ready && t->ready()) || t->wakeAt <= now;
        default:
            return false;
        }
    }

    // One scheduling step; false when nothing could run before the limit. When a timer or deadline
    // lies beyond the limit, time moves to the limit; an idle world keeps its time.
    bool Step(std::unique_lock<std::mutex>& lk, Time limit)
    {
        std::vector<LThread*> runnable;
        for (auto& [id, t] : threads)
            if (IsRunnable(t.get()))
                runnable.push_back(t.get());
        if (runnable.empty()) {
            Time next = kForever;
            for (auto& [id, t] : threads)
                if ((t->state == State::Pending || t->state == State::Blocked) && !t->halted)
                    next = std::min(next, t->wakeAt);
            if (next == kForever)
                return false;
            if (next > limit) {
                now = std::max(now, limit);
                return false;
            }
            now = std::max(now, next);
            return true;
        }
        LThread* pick = runnable[runnable.size() == 1 ? 0 : rng() % runnable.size()];
        runLog.push_back(std::to_string(now) + " " + pick->name);
        RunOne(lk, pick);
        Reap();
        return true;
    }

    void Reap()
    {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->second->state == State::Done) {
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Clear(std::unique_lock<std::mutex>& lk)
    {
        for (auto& entry : threads) {
            LThread* t = entry.second.get();
            if (t->started && t->state != State::Done) {
                t->unwind = true;
                Enter(lk, t);
            }
        }
        threads.clear();
        running = false;
    }
};

Scheduler::Scheduler() : impl_(std::make_unique<Impl>()) {}

Scheduler::~Scheduler()
{
    std::unique_lock<std::mutex> lk(impl_->m);
    impl_->Clear(lk);
}

void Scheduler::Reset(uint64_t seed)
{
    std::unique_lock<std::mutex> lk(impl_->m);
    impl_->Clear(lk);
    impl_->now = 0;
    impl_->seed = seed;
    impl_->rng.seed(seed);
    impl_->halted = false;
    impl_->runLog.clear();
    impl_->waits.clear();
    impl_->nextId = 1;
    impl_->deferChance = kDefaultDeferredCompletionChance;
    impl_->hostIrql = PASSIVE_LEVEL;
}

Time Scheduler::Now() const
{
    return impl_->now;
}
uint64_t Scheduler::Seed() const
{
    return impl_->seed;
}

ThreadId Scheduler::Spawn(const char* name, KIRQL irql, std::function<void()> fn)
{
    return SpawnAt(impl_->now, name, irql, std::move(fn));
}

ThreadId Scheduler::SpawnAt(Time when, const char* name, KIRQL irql, std::function<void()> fn)
{
    std::unique_lock<std::mutex> lk(impl_->m);
    auto t = std::make_unique<LThread>();
    t->id = impl_->nextId++;
    t->name = name ? name : "thread";
    t->irql = irql;
    t->fn = std::move(fn);
    t->state = State::Pending;
    t->wakeAt = std::max(when, impl_->now);
    ThreadId id = t->id;
    impl_->threads.emplace(id, std::move(t));
    return id;
}

bool Scheduler::Cancel(ThreadId id)
{
    std::unique_lock<std::mutex> lk(impl_->m);
    auto it = impl_->threads.find(id);
    if (it == impl_->threads.end() || it->second->state != State::Pending)
        return false;
    impl_->threads.erase(it);
    return true;
}

bool Scheduler::Finished(ThreadId id) const
{
    std::unique_lock<std::mutex> lk(impl_->m);
    return impl_->threads.find(id) == impl_->threads.end();
}

void Scheduler::Yield()
{
    LThread* t = tlsCurrent;
    if (t == nullptr)
        return;
    std::unique_lock<std::mutex> lk(impl_->m);
    t->state = State::Runnable;
    impl_->Park(lk, t);
}

void Scheduler::Sleep(Time delta)
{
    Time begin = impl_->now;
    Time deadline =
        delta >= kForever - impl_->now ? kForever : impl_->now + std::max<Time>(delta, 0);
    WaitUntil([] { return false; }, deadline);
    if (tlsCurrent != nullptr && deadline != kForever)
        impl_->waits.push_back({begin, impl_->now, tlsCurrent->name});
}

bool Scheduler::WaitUntil(std::function<bool()> ready, Time deadline)
{
    LThread* t = tlsCurrent;
    if (t == nullptr) {
        // The host thread waits by driving the world; a wait that times out uses up its time.
        RunUntil(ready, deadline);
        if (ready())
            return true;
        if (!impl_->halted && deadline != kForever && impl_->now < deadline)
            impl_->now = deadline;
        return false;
    }
    std::unique_lock<std::mutex> lk(impl_->m);
    for (;;) {
        if (ready())
            return true;
        if (impl_->now >= deadline)
            return false;
        t->state = State::Blocked;
        t->ready = ready;
        t->wakeAt = deadline;
        impl_->Park(lk, t);
    }
}

bool Scheduler::RunUntilIdle(Time limit)
{
    return RunUntil([] { return false; }, limit);
}

bool Scheduler::RunUntil(std::function<bool()> done, Time limit)
{
    if (tlsCurrent != nullptr) {
        // Called from inside the world: just wait.
        WaitUntil(done, limit);
        return !impl_->halted;
    }
    std::unique_lock<std::mutex> lk(impl_->m);
    ++impl_->driving;
    while (!impl_->halted) {
        lk.unlock();
        bool isDone = done();
        lk.lock();
        if (isDone)
            break;
        if (!impl_->Step(lk, limit))
            break;
    }
    --impl_->driving;
    return !impl_->halted;
}

bool Scheduler::InWorld() const
{
    return tlsCurrent != nullptr;
}
ThreadId Scheduler::Current() const
{
    return tlsCurrent ? tlsCurrent->id : 0;
}
bool Scheduler::CurrentStack(uintptr_t* low, uintptr_t* high) const
{
    if (!tlsCurrent || !tlsCurrent->stack.bottom)
        return false;
    *low = reinterpret_cast<uintptr_t>(tlsCurrent->stack.bottom);
    *high = *low + tlsCurrent->stack.size;
    return true;
}
std::string Scheduler::CurrentName() const
{
    return tlsCurrent ? tlsCurrent->name : std::string("host");
}
KIRQL Scheduler::Irql() const
{
    return tlsCurrent ? tlsCurrent->irql : impl_->hostIrql;
}
void Scheduler::SetIrql(KIRQL irql)
{
    if (tlsCurrent)
        tlsCurrent->irql = irql;
    else
        impl_->hostIrql = irql;
}

void Scheduler::Halt()
{
    impl_->halted = true;
}
bool Scheduler::Halted() const
{
    return impl_->halted;
}

void Scheduler::HaltFromCurrent()
{
    impl_->halted = true;
    LThread* t = tlsCurrent;
    if (t == nullptr) {
        // A bug check on the host thread (a test calling the framework directly): nothing to park.
        throw BugCheckStop{};
    }
    std::unique_lock<std::mutex> lk(impl_->m);
    t->halted = true;
    t->state = State::Blocked;
    t->ready = nullptr;
    t->wakeAt = kForever;
    for (;;)
        impl_->Park(lk, t);
}

uint64_t Scheduler::Random()
{
    return impl_->rng();
}
bool Scheduler::Chance(double p)
{
    if (p <= 0.0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(impl_->rng) < p;
}
void Scheduler::SetDeferredCompletionChance(double p)
{
    impl_->deferChance = p;
}
double Scheduler::DeferredCompletionChance() const
{
    return impl_->deferChance;
}
const std::vector<Scheduler::WaitSpan>& Scheduler::Waits() const
{
    return impl_->waits;
}
const std::vector<std::string>& Scheduler::RunLog() const
{
    return impl_->runLog;
}

size_t Scheduler::NewLocalSlot()
{
    static size_t next = 0;
    return next++;
}

void* Scheduler::GetLocal(size_t slot, void* (*make)(), void (*destroy)(void*))
{
    Locals& l = tlsCurrent ? tlsCurrent->locals : impl_->hostLocals;
    if (slot >= l.slots.size())
        l.slots.resize(slot + 1);
    LocalValue& v = l.slots[slot];
    if (!v.value) {
        v.value = make();
        v.destroy = destroy;
    }
    return v.value;
}

Scheduler& Sched()
{
    // Never destroyed: host objects with static lifetime (a World) may reset the kernel at exit.
    static Scheduler* s = new Scheduler;
    return *s;
}

} // namespace kmhost

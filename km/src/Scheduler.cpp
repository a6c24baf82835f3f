// Deterministic scheduler: logical threads are host threads that run only while they hold the
// baton. All switching goes through the driving host thread, which picks the next runnable thread
// with a seeded PRNG.
#include "kmhost/Scheduler.h"

#include "kmhost/Kernel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace kmhost {
namespace {

// Thrown inside a parked logical thread when the world is reset; caught at the thread root only.
struct ThreadUnwind {};

enum class State { Pending, Runnable, Blocked, Done };

struct LThread {
    ThreadId id = 0;
    std::string name;
    KIRQL irql = PASSIVE_LEVEL;
    std::function<void()> fn;
    State state = State::Pending;
    Time wakeAt = 0;             // Pending: start time; Blocked: deadline
    std::function<bool()> ready; // Blocked: readiness predicate
    bool go = false;             // baton handed to this thread
    bool unwind = false;         // world reset: unwind when resumed
    bool halted = false;         // bug check stopped this thread
    std::condition_variable cv;
    std::thread host;
};

thread_local LThread* tlsCurrent = nullptr;

} // namespace

struct Scheduler::Impl {
    std::mutex m;
    std::condition_variable hostCv;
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

    // Host side: give the baton to t and wait until it comes back.
    void RunOne(std::unique_lock<std::mutex>& lk, LThread* t)
    {
        if (t->state == State::Pending) {
            t->state = State::Runnable;
            StartHostThread(t);
        }
        t->state = State::Runnable;
        t->ready = nullptr;
        running = true;
        t->go = true;
        t->cv.notify_one();
        hostCv.wait(lk, [&] { return !running; });
    }

    void StartHostThread(LThread* t)
    {
        t->host = std::thread([this, t] {
            std::unique_lock<std::mutex> lk(m);
            t->cv.wait(lk, [&] { return t->go; });
            tlsCurrent = t;
            bool unwound = false;
            if (!t->unwind) {
                lk.unlock();
                try {
                    t->fn();
                } catch (const ThreadUnwind&) {
                    unwound = true;
                }
                lk.lock();
            }
            (void)unwound;
            t->state = State::Done;
            t->fn = nullptr;
            t->go = false;
            running = false;
            tlsCurrent = nullptr;
            hostCv.notify_all();
        });
    }

    // Logical-thread side: hand the baton back and wait for it again.
    void Park(std::unique_lock<std::mutex>& lk, LThread* t)
    {
        t->go = false;
        running = false;
        hostCv.notify_all();
        t->cv.wait(lk, [&] { return t->go; });
        if (t->unwind) {
            lk.unlock();
            throw ThreadUnwind{};
        }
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
                if (it->second->host.joinable())
                    it->second->host.join();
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
            if (t->host.joinable()) {
                t->unwind = true;
                running = true;
                t->go = true;
                t->cv.notify_one();
                hostCv.wait(lk, [&] { return t->state == State::Done; });
                lk.unlock();
                t->host.join();
                lk.lock();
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

Scheduler& Sched()
{
    // Never destroyed: host objects with static lifetime (a World) may reset the kernel at exit.
    static Scheduler* s = new Scheduler;
    return *s;
}

} // namespace kmhost

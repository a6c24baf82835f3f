// Deterministic scheduler with virtual time. Every execution context is a logical thread; exactly one runs at a
// time and the next one is chosen by a seeded generator at every yield point. Logical threads are cooperative
// contexts on the OS thread that drives the world, so thread_local cannot tell them apart: per-thread state
// lives in a LogicalLocal.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Types.h"

namespace kmhost {

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Drops every logical thread (parked ones unwind), sets time to 0 and reseeds.
  void Reset(uint64_t seed);
  Time Now() const;
  uint64_t Seed() const;

  ThreadId Spawn(const char* name, KIRQL irql, std::function<void()> fn);
  ThreadId SpawnAt(Time when, const char* name, KIRQL irql, std::function<void()> fn);
  // Removes a thread that has not started yet; false when it already runs or ended.
  bool Cancel(ThreadId id);
  bool Finished(ThreadId id) const;

  // A yield point: the scheduler may run another thread before returning.
  void Yield();
  void Sleep(Time delta);
  // Blocks the calling thread until ready() or the deadline (false). From the host thread it drives the world.
  bool WaitUntil(std::function<bool()> ready, Time deadline);

  // Drive the world from the host thread; false if a bug check stopped it.
  bool RunUntilIdle(Time limit = kForever);
  bool RunUntil(std::function<bool()> done, Time limit = kForever);

  // The calling logical thread (0 and PASSIVE_LEVEL on the host thread).
  bool InWorld() const;
  ThreadId Current() const;
  // The stack of the calling logical thread: [low, high); false on the host context.
  bool CurrentStack(uintptr_t* low, uintptr_t* high) const;
  std::string CurrentName() const;
  KIRQL Irql() const;
  void SetIrql(KIRQL irql);

  // Stops the world: the calling thread never resumes (when it is a logical thread).
  [[noreturn]] void HaltFromCurrent();
  void Halt();
  bool Halted() const;

  // Seeded choices for the framework.
  uint64_t Random();
  bool Chance(double p);
  // How often a completion that happens inside the IoCallDriver of its IRP is deferred to a DPC of
  // its own instead of running inline (0: always inline, 1: always deferred). Reset restores the
  // default, so different seeds explore both.
  static constexpr double kDefaultDeferredCompletionChance = 0.5;
  void SetDeferredCompletionChance(double p);
  double DeferredCompletionChance() const;

  // Fixed waits of logical threads (Sleep: KeDelayExecutionThread, KeStallExecutionProcessor), for
  // telling a driver's prescribed delays from the time it waits on the device.
  struct WaitSpan {
    Time begin;
    Time end;
    std::string thread;
  };
  const std::vector<WaitSpan>& Waits() const;

  // The order in which threads ran, as "time name" lines: two runs with one seed give the same list.
  const std::vector<std::string>& RunLog() const;

  // Per-logical-thread storage (the host thread has its own): a slot is taken once per variable, its value is
  // created on first use in each thread and destroyed with the thread.
  static size_t NewLocalSlot();
  void* GetLocal(size_t slot, void* (*make)(), void (*destroy)(void*));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Scheduler& Sched();

// A variable with one value per logical thread: what thread_local is to OS threads.
template <typename T>
class LogicalLocal {
 public:
  LogicalLocal() : slot_(Scheduler::NewLocalSlot()) {}
  T& Get() const {
    return *static_cast<T*>(Sched().GetLocal(
        slot_, [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); }));
  }

 private:
  size_t slot_;
};

}  // namespace kmhost

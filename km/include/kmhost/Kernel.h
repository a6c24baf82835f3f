// Kernel state of the simulated machine: pool accounting, failure injection, OS version, clock, verifier.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "Types.h"

namespace kmhost {

struct Finding {
  std::string rule;  // e.g. "REQUEST_COMPLETED_TWICE"
  std::string text;
};

struct BugCheckInfo {
  bool happened = false;
  ULONG code = 0;
  std::string rule;
  std::string text;
  std::string thread;
};

// Raised on the host thread when a bug check happens outside the world (a test calling the framework directly).
struct BugCheckStop {
  std::string rule;
};

struct PoolLeak {
  ULONG tag;
  size_t bytes;
  std::string tagText;
};

class KernelState {
 public:
  // Pool.
  size_t PoolBytesOutstanding(ULONG tag) const;
  size_t PoolAllocationsOutstanding() const;
  // Successful pool allocations (framework memory included) since the last ResetKernel.
  size_t PoolAllocationsTotal() const { return poolTotal_; }
  std::vector<PoolLeak> PoolLeaks() const;

  // Allocation-failure injection (pool, framework memory and framework objects).
  void FailAllocationsAfter(int n);  // the nth next allocation fails (1 = the next one)
  void FailAllocationChance(double p);
  void StopFailingAllocations();
  bool ShouldFailAllocation();  // used by km itself

  // Platform.
  void SetOsVersion(ULONG major, ULONG minor, ULONG build);
  ULONG OsMajor() const { return osMajor_; }
  ULONG OsMinor() const { return osMinor_; }
  ULONG OsBuild() const { return osBuild_; }
  void SetSystemTime(LARGE_INTEGER base);  // system time at virtual time 0
  void SetTimeZoneBias(LONG minutes);       // local = system - bias (as Windows counts the bias)
  LONGLONG SystemTime() const;
  LONG TimeZoneBias() const { return biasMinutes_; }
  void SetRandomSeed(ULONG seed);
  // The next draws of RtlRandomEx, in order, before the generator goes on (tests of what the
  // driver does with an unlucky draw).
  void ScriptRandomDraws(std::vector<ULONG> draws);

  // Verifier.
  const std::vector<Finding>& Findings() const { return findings_; }
  const BugCheckInfo& BugCheck() const { return bugCheck_; }
  // Records a finding and bug-checks the machine (the calling logical thread stops).
  [[noreturn]] void Violation(const std::string& rule, const std::string& text);
  // Records a finding without stopping (used where the world must go on, e.g. leak reports at unload).
  void Report(const std::string& rule, const std::string& text);
  [[noreturn]] void BugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

  // Internal bookkeeping used by km's pool.
  void PoolAdd(void* p, size_t bytes, ULONG tag);
  bool PoolRemove(void* p, ULONG tag, bool checkTag);

 private:
  friend void ResetKernel(uint64_t seed);
  struct PoolBlock {
    size_t bytes;
    ULONG tag;
  };
  std::map<void*, PoolBlock> pool_;
  size_t poolTotal_ = 0;
  int failAfter_ = 0;
  double failChance_ = 0.0;
  ULONG osMajor_ = 10, osMinor_ = 0, osBuild_ = 22621;
  LONGLONG systemBase_ = 0;
  LONG biasMinutes_ = 0;
  std::vector<Finding> findings_;
  BugCheckInfo bugCheck_;
};

KernelState& Kernel();
// A new world in the same process: scheduler, kernel state, registry, sinks, devices and drivers.
void ResetKernel(uint64_t seed);

std::string TagText(ULONG tag);

}  // namespace kmhost

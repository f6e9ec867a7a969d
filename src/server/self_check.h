// Keeps the worker within its memory and CPU budget: every 60 s it measures the process's
// working set and CPU share, and when either is not below its limit and still above it 10 s
// later it writes the results waiting to be sent to disk and ends the process with exit code
// 1, so that the watchdog starts a fresh worker, which sends them.
// One instance per worker (Singleton<SelfCheck>); it runs on the timer thread only.
#pragma once

#include <cstdint>

namespace server {

class SelfCheck {
 public:
  // Reads max_mem_use and max_cpu_use from the configuration and adds the self-check timer
  // (every 60 s, first after 30 s).
  SelfCheck();
  SelfCheck(const SelfCheck&) = delete;
  SelfCheck& operator=(const SelfCheck&) = delete;

  // One check. 0 when the process is within its limits; otherwise it does not return.
  int32_t Check();

  // CPU share of process pid in percent of the whole machine since the previous sample;
  // 0 at the first sample and when the times cannot be read. Timer thread only.
  double GetCpuUsage(int32_t pid);
  // The share that a CPU time of cpu_time (100-ns units, already divided by the processor
  // count) at wall time now gives since the previous sample, which it then replaces; 0 at
  // the first sample. GetCpuUsage's bookkeeping. Timer thread only.
  double CpuShareSince(uint64_t cpu_time, uint64_t now);
  // Working set of process pid in KB; 0 when it cannot be read.
  int64_t GetMemoryUsageKB(int32_t pid);

  // The first comparison of a check: both figures strictly below their limits.
  static bool BelowLimits(int64_t memory_kb, double cpu, int32_t memory_limit_kb,
                          double cpu_limit);
  // The second comparison, 10 s later: a figure exactly at its limit passes.
  static bool WithinLimits(int64_t memory_kb, double cpu, int32_t memory_limit_kb,
                           double cpu_limit);

 private:
  void LogUsage(int32_t pid, int64_t memory_kb, double cpu) const;

  int32_t cpu_cores_;
  int32_t memory_limit_kb_;
  double cpu_limit_;
  // The previous CPU sample, in 100-ns units, valid once has_prev_sample_ is set: a fresh
  // process may well read 0 CPU time at its first sample. Touched only on the timer thread.
  bool has_prev_sample_;
  uint64_t prev_cpu_time_;
  uint64_t prev_wall_time_;
};

}  // namespace server

#include "server/self_check.h"

#include <apr_time.h>

#include <cstdlib>

#include "common/config.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/timer_queue.h"
#include "platform/platform.h"
#include "server/server_talk.h"
#include "server/timer_callbacks.h"

namespace server {

namespace {

constexpr int32_t kCheckIntervalSec = 60;
constexpr int32_t kFirstCheckDelaySec = 30;
constexpr apr_interval_time_t kRecheckDelayUs = 10 * APR_USEC_PER_SEC;

}  // namespace

SelfCheck::SelfCheck()
    : cpu_cores_(platform::OnlineProcessorCount()),
      memory_limit_kb_(0),
      cpu_limit_(0),
      has_prev_sample_(false),
      prev_cpu_time_(0),
      prev_wall_time_(0) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  memory_limit_kb_ = config->GetMaxMemUse() / 1024;
  cpu_limit_ = config->GetMaxCpuUse();
  if (cpu_cores_ < 1) cpu_cores_ = 1;
  common::Singleton<common::TimerQueue>::GetInstance()->AddTimer(
      kCheckIntervalSec, kFirstCheckDelaySec, OnSelfCheckTimer, this,
      common::TimerQueue::PARAM_NONE, false);
}

bool SelfCheck::BelowLimits(int64_t memory_kb, double cpu, int32_t memory_limit_kb,
                            double cpu_limit) {
  return memory_kb < memory_limit_kb && cpu < cpu_limit;
}

bool SelfCheck::WithinLimits(int64_t memory_kb, double cpu, int32_t memory_limit_kb,
                             double cpu_limit) {
  return memory_kb <= memory_limit_kb && cpu <= cpu_limit;
}

void SelfCheck::LogUsage(int32_t pid, int64_t memory_kb, double cpu) const {
  LOG_PRINT(LOG_INFO, "pid:%d, cpu_core:%d, memory_use:%d(limit:%d KB), cpu_use:%.2f(limit:%.2f)",
            pid, cpu_cores_, static_cast<int>(memory_kb), memory_limit_kb_, cpu, cpu_limit_);
}

int32_t SelfCheck::Check() {
  int32_t pid = platform::CurrentProcessId();
  int64_t memory_kb = GetMemoryUsageKB(pid);
  double cpu = GetCpuUsage(pid);
  LogUsage(pid, memory_kb, cpu);
  if (BelowLimits(memory_kb, cpu, memory_limit_kb_, cpu_limit_)) return 0;

  // A short peak is forgiven: only a process still over a limit 10 s later is ended.
  apr_sleep(kRecheckDelayUs);
  memory_kb = GetMemoryUsageKB(pid);
  cpu = GetCpuUsage(pid);
  LogUsage(pid, memory_kb, cpu);
  if (WithinLimits(memory_kb, cpu, memory_limit_kb_, cpu_limit_)) return 0;

  LOG_PRINT(LOG_WARN, "resource exceed, exit...");
  // Results waiting in memory go to disk, for the next worker to send.
  common::Singleton<ServerTalk>::GetInstance()->SaveQueue();
  // The main and link threads are still running: end at once, without running exit
  // handlers that would tear down what they use. Log lines are already on disk.
  std::_Exit(1);
}

double SelfCheck::GetCpuUsage(int32_t pid) {
  uint64_t now = platform::SystemTime100ns();
  uint64_t process_time = 0;
  if (!platform::ProcessCpuTime100ns(pid, process_time)) {
    LOG_PRINT(LOG_WARN, "get process times failed");
    return 0;
  }
  return CpuShareSince(process_time / static_cast<uint64_t>(cpu_cores_), now);
}

double SelfCheck::CpuShareSince(uint64_t cpu_time, uint64_t now) {
  double usage = 0;
  if (has_prev_sample_) {
    if (now == prev_wall_time_) {
      LOG_PRINT(LOG_WARN, "time interval of getting cpu time is 0");
      return 0;
    }
    // In double precision and signed, so that a clock set back or a smaller CPU time gives
    // a small or negative share instead of a wrapped unsigned figure.
    usage = 100.0 * (static_cast<double>(cpu_time) - static_cast<double>(prev_cpu_time_)) /
            (static_cast<double>(now) - static_cast<double>(prev_wall_time_));
  }
  has_prev_sample_ = true;
  prev_cpu_time_ = cpu_time;
  prev_wall_time_ = now;
  return usage;
}

int64_t SelfCheck::GetMemoryUsageKB(int32_t pid) {
  uint64_t bytes = 0;
  if (!platform::ProcessWorkingSetBytes(pid, bytes)) return 0;
  return static_cast<int64_t>(bytes / 1024);
}

}  // namespace server

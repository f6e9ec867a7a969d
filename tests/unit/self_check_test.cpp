#include "server/self_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/singleton.h"
#include "platform/platform.h"
#include "scoped_log_file.h"

namespace {

constexpr int32_t kNoSuchPid = 0x7FFFFFF0;

TEST(SelfCheck, FirstComparisonIsStrictAndTheRecheckForgivesAValueAtItsLimit) {
  struct Case {
    const char* what;
    int64_t memory_kb;
    double cpu;
    bool below;   // first measurement passes
    bool within;  // second measurement passes
  } cases[] = {
      {"both under", 1000, 10.0, true, true},
      {"memory at its limit", 2048, 10.0, false, true},
      {"cpu at its limit", 1000, 50.0, false, true},
      {"memory over", 2049, 10.0, false, false},
      {"cpu over", 1000, 50.01, false, false},
      {"both at their limits", 2048, 50.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server::SelfCheck::BelowLimits(c.memory_kb, c.cpu, 2048, 50.0), c.below);
    EXPECT_EQ(server::SelfCheck::WithinLimits(c.memory_kb, c.cpu, 2048, 50.0), c.within);
  }
  // A limit of 0 KB (max_mem_use below 1024) fails every measurement.
  EXPECT_FALSE(server::SelfCheck::WithinLimits(1, 0.0, 0, 50.0));
}

TEST(SelfCheck, MeasuresItsOwnProcess) {
  server::SelfCheck* check = common::Singleton<server::SelfCheck>::GetInstance();
  int32_t pid = platform::CurrentProcessId();
  EXPECT_GT(check->GetMemoryUsageKB(pid), 0);
  uint64_t start = 0;
  ASSERT_TRUE(platform::ProcessCpuTime100ns(pid, start));
  check->GetCpuUsage(pid);  // sets the previous sample
  // Keep one processor busy until the process has used half a second of CPU time, however
  // long a loaded machine takes to give it that: the share is then above 0, and at most one
  // processor's worth give or take the clock ticks the times are counted in.
  constexpr uint64_t kBusy100ns = 5000000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  volatile uint64_t spin = 0;
  uint64_t used = start;
  while (used - start < kBusy100ns && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    ASSERT_TRUE(platform::ProcessCpuTime100ns(pid, used));
  }
  ASSERT_GE(used - start, kBusy100ns);
  double share = check->GetCpuUsage(pid);
  EXPECT_GT(share, 0.0);
  EXPECT_LE(share, 110.0 / platform::OnlineProcessorCount() + 1.0);
}

TEST(SelfCheck, AFirstSampleOfZeroCpuTimeStillStartsTheInterval) {
  // Fresh bookkeeping; static, since the timer entry it adds keeps pointing at it.
  static server::SelfCheck check;
  constexpr uint64_t kStart = 1000;
  EXPECT_EQ(check.CpuShareSince(0, kStart), 0.0);
  // Half a processor-second within one second of wall time.
  EXPECT_DOUBLE_EQ(check.CpuShareSince(5000000, kStart + 10000000), 50.0);
  EXPECT_DOUBLE_EQ(check.CpuShareSince(5000000, kStart + 20000000), 0.0);
}

TEST(SelfCheck, UnreadableProcessGivesZeroFigures) {
  server::SelfCheck* check = common::Singleton<server::SelfCheck>::GetInstance();
  EXPECT_EQ(check->GetMemoryUsageKB(kNoSuchPid), 0);
  ScopedLogFile log("info");
  EXPECT_EQ(check->GetCpuUsage(kNoSuchPid), 0.0);
  EXPECT_TRUE(log.Has("get process times failed"));
}

}  // namespace

#include "common/timer_queue.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scoped_log_file.h"

namespace {

constexpr int64_t kSec = 1000000;

// Records which timer ran at which pass.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<int64_t, int>> calls;  // (pass time, tag)
  int64_t pass_time = 0;
};

struct Tagged {
  Recorder* recorder;
  int tag;
};

int Record(void* param) {
  auto* tagged = static_cast<Tagged*>(param);
  std::lock_guard<std::mutex> lock(tagged->recorder->mutex);
  tagged->recorder->calls.emplace_back(tagged->recorder->pass_time, tagged->tag);
  return 0;
}

int Nothing(void*) { return 0; }

// A timer whose runs go to tagged's recorder.
int32_t AddRecorded(common::TimerQueue& queue, int32_t interval, int32_t delay, Tagged* tagged) {
  return queue.AddTimer(interval, delay, Record, tagged, common::TimerQueue::PARAM_NONE, false);
}

// Runs one pass at base + offset seconds and returns the log lines it wrote.
std::string PassAt(common::TimerQueue& queue, Recorder& recorder, int64_t base, double offset) {
  recorder.pass_time = base + static_cast<int64_t>(offset * kSec);
  ScopedLogFile log;
  queue.RunPass(recorder.pass_time);
  return log.Text();
}

TEST(TimerQueueTest, RefusesBadIntervalsAndMissingDeclaredParameters) {
  common::TimerQueue queue;
  int value = 0;
  struct Case {
    int32_t interval;
    void* param;
    common::TimerQueue::PARAM_TYPE type;
    bool has_param;
    const char* log;
  } cases[] = {
      {0, nullptr, common::TimerQueue::PARAM_NONE, false, "second must has a positive value"},
      {-5, nullptr, common::TimerQueue::PARAM_NONE, false, "second must has a positive value"},
      {10, &value, common::TimerQueue::PARAM_NONE, true, "Wrong param"},
      {10, nullptr, static_cast<common::TimerQueue::PARAM_TYPE>(3), true, "Wrong param"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ScopedLogFile log;
    EXPECT_EQ(queue.AddTimer(c.interval, 1, Nothing, c.param, c.type, c.has_param), -1);
    EXPECT_TRUE(log.Has(c.log));
  }
  // Without a declared parameter anything goes, and the refusals took no handle.
  EXPECT_EQ(queue.AddTimer(10, 1, Nothing, nullptr, common::TimerQueue::PARAM_NONE, false), 1);
}

TEST(TimerQueueTest, HandlesCountUpFromOneAndDeletionDoesNotReuseBelowTheLargest) {
  common::TimerQueue queue;
  for (int32_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(queue.AddTimer(60, 30, Nothing, nullptr, common::TimerQueue::PARAM_NONE, false),
              expected);
  }
  queue.DelTimer(2);
  EXPECT_EQ(queue.AddTimer(60, 30, Nothing, nullptr, common::TimerQueue::PARAM_NONE, false), 4);
  ScopedLogFile log;
  queue.DelTimer(0);
  EXPECT_TRUE(log.Has("delTimer, handle is 0"));
}

TEST(TimerQueueTest, RunsDueTimersInTriggerOrderAndReArmsFromTheMomentFound) {
  common::TimerQueue queue;
  Recorder recorder;
  Tagged a{&recorder, 1};
  Tagged b{&recorder, 2};
  Tagged c{&recorder, 3};
  AddRecorded(queue, 4, 2, &a);  // handle 1
  AddRecorded(queue, 2, 0, &b);  // handle 2
  AddRecorded(queue, 3, 1, &c);  // handle 3
  int64_t base = apr_time_now();
  // Passes every half second, with a late one at 7.3 s: no catch-up, re-armed from 7.3 s.
  for (double t : {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 7.3, 9.3, 10.3}) {
    PassAt(queue, recorder, base, t);
  }
  auto at = [base](double t) { return base + static_cast<int64_t>(t * kSec); };
  std::vector<std::pair<int64_t, int>> expected = {
      {at(0.0), 2},                // b due at once
      {at(1.0), 3},                // c after its first delay
      {at(2.0), 1}, {at(2.0), 2},  // a's trigger lies just before b's
      {at(4.0), 2}, {at(4.0), 3},  // b (2.0 + 2) and c (1.0 + 3) tie: handle order
      {at(7.3), 1}, {at(7.3), 2},  // a and b both due at 6.0, found only at 7.3
      {at(7.3), 3},                // c due at 7.0
      {at(9.3), 2},                // b re-armed from 7.3, not from 6.0
      {at(10.3), 3},               // c likewise
  };
  EXPECT_EQ(recorder.calls, expected);
}

TEST(TimerQueueTest, FirstDelayFarBeyondTheIntervalIsCutToOneInterval) {
  common::TimerQueue queue;
  Recorder recorder;
  Tagged a{&recorder, 1};
  AddRecorded(queue, 10, 60, &a);
  int64_t base = apr_time_now();
  std::string log = PassAt(queue, recorder, base, 0);
  EXPECT_NE(log.find("recorrect triger, handler:1, interval:10, trigger:"), std::string::npos);
  EXPECT_TRUE(PassAt(queue, recorder, base, 9.5).empty());
  EXPECT_TRUE(recorder.calls.empty());
  PassAt(queue, recorder, base, 10);
  ASSERT_EQ(recorder.calls.size(), 1u);
}

TEST(TimerQueueTest, ClockSetBackReArmsFarTriggersOnceAndKeepsNearOnes) {
  common::TimerQueue queue;
  Recorder recorder;
  Tagged a{&recorder, 1};
  Tagged b{&recorder, 2};
  AddRecorded(queue, 5, 0, &a);
  AddRecorded(queue, 3600, 0, &b);
  int64_t base = apr_time_now();
  PassAt(queue, recorder, base, 0);  // both run; a at base+5, b at base+3600
  recorder.calls.clear();
  // One hour back: a's trigger is 3605 s ahead (beyond 5 + 10), b's 7200 s (beyond 3610).
  std::string log = PassAt(queue, recorder, base, -3600);
  EXPECT_NE(log.find("recorrect triger, handler:1, interval:5"), std::string::npos);
  EXPECT_NE(log.find("recorrect triger, handler:2, interval:3600"), std::string::npos);
  EXPECT_TRUE(PassAt(queue, recorder, base, -3599).empty());  // logged once only
  PassAt(queue, recorder, base, -3595);
  std::vector<std::pair<int64_t, int>> expected = {{base - 3595 * kSec, 1}};
  EXPECT_EQ(recorder.calls, expected);
}

TEST(TimerQueueTest, ClockJumpForwardRunsEachTimerOnceThenKeepsItsInterval) {
  common::TimerQueue queue;
  Recorder recorder;
  Tagged a{&recorder, 1};
  Tagged b{&recorder, 2};
  AddRecorded(queue, 5, 5, &a);
  AddRecorded(queue, 7, 7, &b);
  int64_t base = apr_time_now();
  PassAt(queue, recorder, base, 3600);
  PassAt(queue, recorder, base, 3604);
  PassAt(queue, recorder, base, 3605);
  PassAt(queue, recorder, base, 3607);
  std::vector<std::pair<int64_t, int>> expected = {
      {base + 3600 * kSec, 1}, {base + 3600 * kSec, 2}, {base + 3605 * kSec, 1},
      {base + 3607 * kSec, 2}};
  EXPECT_EQ(recorder.calls, expected);
}

TEST(TimerQueueTest, DeletedTimerStopsAndItsDeclaredParameterIsReportedNotFreed) {
  common::TimerQueue queue;
  Recorder recorder;
  Tagged a{&recorder, 1};
  int32_t handle =
      queue.AddTimer(1, 0, Record, &a, static_cast<common::TimerQueue::PARAM_TYPE>(7), true);
  ASSERT_EQ(handle, 1);
  queue.DelTimer(5);  // unknown: nothing changes
  int64_t base = apr_time_now();
  PassAt(queue, recorder, base, 0);
  queue.DelTimer(handle);
  EXPECT_NE(PassAt(queue, recorder, base, 1).find("Wrong param type,7"), std::string::npos);
  EXPECT_TRUE(PassAt(queue, recorder, base, 2).empty());
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(a.tag, 1);  // still ours
}

// With the real thread: the first run comes about one pass after the first delay, the next
// one interval later, and a slow callback holds up the others of its pass but not the lock.
TEST(TimerQueueTest, ThreadRunsTimersAtTheirDelaysAndASlowOneDelaysItsPass) {
  using Clock = std::chrono::steady_clock;
  struct Shared {
    std::mutex mutex;
    std::vector<Clock::time_point> slow_start, slow_end, fast;
    std::atomic<bool> added_meanwhile{false};
    common::TimerQueue* queue = nullptr;
  } shared;
  auto slow = [](void* p) -> int {
    auto* s = static_cast<Shared*>(p);
    { std::lock_guard<std::mutex> lock(s->mutex); s->slow_start.push_back(Clock::now()); }
    // Another thread can still add a timer while this callback runs.
    std::thread adder([s] {
      s->queue->AddTimer(3600, 3600, Nothing, nullptr, common::TimerQueue::PARAM_NONE, false);
      s->added_meanwhile = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    adder.join();
    { std::lock_guard<std::mutex> lock(s->mutex); s->slow_end.push_back(Clock::now()); }
    return 0;
  };
  auto fast = [](void* p) -> int {
    auto* s = static_cast<Shared*>(p);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->fast.push_back(Clock::now());
    return 0;
  };
  auto queue = std::make_unique<common::TimerQueue>();
  shared.queue = queue.get();
  Clock::time_point added = Clock::now();
  queue->AddTimer(3600, 1, slow, &shared, common::TimerQueue::PARAM_NONE, false);
  queue->AddTimer(2, 1, fast, &shared, common::TimerQueue::PARAM_NONE, false);
  ASSERT_TRUE(queue->Start(queue.get()));
  // Polls for up to two minutes: a busy machine may run the timer thread late.
  for (int i = 0; i < 1200; ++i) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (shared.fast.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  queue.reset();
  std::lock_guard<std::mutex> lock(shared.mutex);
  ASSERT_EQ(shared.slow_start.size(), 1u);
  ASSERT_EQ(shared.slow_end.size(), 1u);
  ASSERT_GE(shared.fast.size(), 2u);
  EXPECT_TRUE(shared.added_meanwhile.load());
  EXPECT_GE(shared.slow_start[0] - added, std::chrono::milliseconds(900));
  EXPECT_GE(shared.fast[0], shared.slow_end[0]);  // same pass, after the slow one
  // Re-armed from the moment its pass found it due (just before the slow callback started),
  // not from when it ran.
  EXPECT_GE(shared.fast[1] - shared.slow_start[0], std::chrono::milliseconds(1900));
}

}  // namespace

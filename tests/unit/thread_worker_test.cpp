/*
 * Runs small workers built on common::ThreadWorker through start, stop, join, destruction and a
 * failed start. Their Run bodies note progress in atomics, which the test thread polls with
 * WaitUntil before taking its next step, so the tests wait for events and not for guessed delays.
 * Workers that run a body stop and join in their own destructors, because Run uses members of the
 * derived class that are gone by the time the base destructor runs.
 */
#include "common/thread_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Counts its runs and loops, sleeping through the stop-aware wait, until stopped.
class LoopWorker : public common::ThreadWorker {
 public:
  explicit LoopWorker(int64_t sleep_us) : sleep_us_(sleep_us) {}
  ~LoopWorker() override {
    Stop();
    Join();
  }
  void Run() override {
    ++runs;
    while (!stopped_.load()) {
      ++passes;
      SleepUnlessStopped(sleep_us_);
    }
    // Set only once the loop has ended, so a true value after Join shows that Run came to its end.
    returned = true;
  }
  std::atomic<int> runs{0};
  std::atomic<int> passes{0};
  std::atomic<bool> returned{false};

 private:
  int64_t sleep_us_;
};

// Tests the predicate before the deadline, so a condition that already holds costs no sleep. The
// limit matters only when a test fails.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ThreadWorker, SecondStartWithoutStopCreatesNoThread) {
  LoopWorker worker(1000);
  EXPECT_TRUE(worker.Start(&worker));
  EXPECT_TRUE(worker.Start(&worker));
  ASSERT_TRUE(WaitUntil([&] { return worker.passes.load() > 0; }));
  worker.Stop();
  worker.Join();
  // Read after Join, when the count can no longer change.
  EXPECT_EQ(worker.runs.load(), 1);
  EXPECT_TRUE(worker.returned.load());
}

// Release is set only after Stop has returned, so a Stop that waited for Run would block here for
// good.
TEST(ThreadWorker, StopReturnsAtOnceWhileRunIsBusy) {
  // A body that ignores the flag until released: Stop must not wait for it.
  class Busy : public common::ThreadWorker {
   public:
    ~Busy() override {
      Stop();
      Join();
    }
    void Run() override {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.wait(lock, [this] { return release; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> entered{false};
  } worker;
  ASSERT_TRUE(worker.Start(&worker));
  ASSERT_TRUE(WaitUntil([&] { return worker.entered.load(); }));
  EXPECT_TRUE(worker.Stop());
  EXPECT_TRUE(worker.IsStopped());
  {
    // Changing release under the mutex keeps the notification from falling between Run's check of
    // it and its wait, where it would be lost.
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.release = true;
  }
  worker.cv.notify_all();
  worker.Join();
}

TEST(ThreadWorker, JoinWithoutStartReturnsAtOnce) {
  LoopWorker worker(1000);
  worker.Join();
  EXPECT_TRUE(worker.IsStopped());
  EXPECT_EQ(worker.runs.load(), 0);
}

TEST(ThreadWorker, StopWakesALongSleepSoJoinDoesNotHang) {
  // The body sleeps an hour between passes; Stop must cut that short.
  auto worker = std::make_unique<LoopWorker>(int64_t{3600} * 1000000);
  ASSERT_TRUE(worker->Start(worker.get()));
  ASSERT_TRUE(WaitUntil([&] { return worker->passes.load() > 0; }));
  auto before = std::chrono::steady_clock::now();
  worker->Stop();
  worker->Join();
  EXPECT_TRUE(worker->returned.load());
  // Far less than the hour the body sleeps, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(30));
}

// The flag lives outside the worker because it is read after the worker is destroyed. The 200 ms
// pause gives a destructor that did not wait time to return with the flag still false.
TEST(ThreadWorker, DestroyingARunningWorkerWaitsForRun) {
  // The body lingers after it sees the flag; destruction must wait for it to finish.
  class Lingering : public common::ThreadWorker {
   public:
    explicit Lingering(std::atomic<bool>& finished) : finished_(finished) {}
    ~Lingering() override {
      Stop();
      Join();
    }
    void Run() override {
      started = true;
      while (!stopped_.load()) SleepUnlessStopped(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished_ = true;
    }
    std::atomic<bool> started{false};

   private:
    std::atomic<bool>& finished_;
  };
  std::atomic<bool> finished{false};
  auto worker = std::make_unique<Lingering>(finished);
  ASSERT_TRUE(worker->Start(worker.get()));
  ASSERT_TRUE(WaitUntil([&] { return worker->started.load(); }));
  worker.reset();
  EXPECT_TRUE(finished.load());
}

TEST(ThreadWorker, FailedStartLeavesItIdleAndALaterStartTriesAgain) {
  LoopWorker worker(1000);
  // No system can map a stack this large: thread creation fails.
  ASSERT_TRUE(worker.SetStackSize(size_t{1} << 60));
  EXPECT_FALSE(worker.Start(&worker));
  EXPECT_TRUE(worker.IsStopped());
  EXPECT_EQ(worker.runs.load(), 0);
  ASSERT_TRUE(worker.SetStackSize(size_t{1} << 20));
  EXPECT_TRUE(worker.Start(&worker));
  // A true result from Start is not enough, since a second start also returns true without a new
  // thread. Only the run count shows that a thread was made.
  ASSERT_TRUE(WaitUntil([&] { return worker.runs.load() == 1; }));
}

}  // namespace

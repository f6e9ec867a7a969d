#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "common/startup.h"

namespace {

struct Counted {
  static std::atomic<int> constructed;
  Counted() { ++constructed; }
  int untouched;  // left alone by the constructor: starts at zero
};
std::atomic<int> Counted::constructed{0};

TEST(Singleton, ConcurrentFirstUseConstructsOnce) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = common::Singleton<Counted>::GetInstance(); });
  }
  for (auto& t : threads) t.join();
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(Counted::constructed.load(), 1);
  EXPECT_EQ(seen[0]->untouched, 0);
}

TEST(Startup, VersionTexts) {
  EXPECT_EQ(common::InitApr(), 0);
  EXPECT_EQ(common::InitApr(), 0);
  EXPECT_EQ(common::GetVersion(), "1.0.2");
  EXPECT_EQ(common::GetVersionText(), "Agent version:1.0.2");
}

TEST(Mutex, OwnerRelocksAndOthersWait) {
  common::Mutex mutex;
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  mutex.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace

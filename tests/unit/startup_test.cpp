#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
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

// Whether a thread of this process is blocked (state "S" in its stat line).
bool Sleeping(long tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(Mutex, OwnerRelocksAndOthersWait) {
  common::Mutex mutex;
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> acquired{false};
  std::atomic<long> other_tid{0};
  std::thread other([&] {
    other_tid = syscall(SYS_gettid);
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  mutex.Unlock();
  // Past the id, the other thread only takes the lock: once it sleeps, it waits for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!acquired.load() && !Sleeping(other_tid.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(acquired.load());
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace

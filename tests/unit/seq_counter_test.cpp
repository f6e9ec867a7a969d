/*
 * Checks that a counter hands out consecutive ids from zero, starts over after 100000000, and
 * never gives two threads the same id.
 */
#include "common/seq_counter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SeqCounter, CountsFromZero) {
  common::SeqCounter counter;
  EXPECT_EQ(counter.Next(), 0);
  EXPECT_EQ(counter.Next(), 1);
  EXPECT_EQ(counter.Next(), 2);
}

TEST(SeqCounter, WrapsToZeroAfterHandingOutTheMaximum) {
  // The seed is itself the first id handed out, and 100000000 still comes out before the return to
  // 0.
  common::SeqCounter counter(99999999);
  EXPECT_EQ(counter.Next(), 99999999);
  EXPECT_EQ(counter.Next(), 100000000);
  EXPECT_EQ(counter.Next(), 0);
  EXPECT_EQ(counter.Next(), 1);
}

TEST(SeqCounter, ConcurrentCallersNeverShareAnId) {
  common::SeqCounter counter;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(counter.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int32_t> all;
  for (const auto& ids : seen) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // With 8000 distinct ids, a largest one of 7999 shows that none was skipped.
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
}

}  // namespace

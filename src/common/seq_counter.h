// Message ids of the agent's heartbeats to the job server: 0, 1, ..., 100000000, then 0 again.
// One instance per worker process (common::Singleton); the count starts at 0 in every process.
#pragma once

#include <cstdint>

#include "common/mutex.h"

namespace common {

class SeqCounter {
 public:
  // start is the first id handed out (tests begin near the wrap).
  explicit SeqCounter(int32_t start = 0) : count_(start), max_(100000000) {}
  SeqCounter(const SeqCounter&) = delete;
  SeqCounter& operator=(const SeqCounter&) = delete;

  // The next id. Any thread.
  int32_t Next();

 private:
  int32_t count_;  // guarded by mutex_: the next id to hand out
  const int32_t max_;
  Mutex mutex_;
};

}  // namespace common

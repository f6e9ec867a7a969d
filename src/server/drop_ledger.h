// Which job's output the send queue dropped: progress packages carry a tag naming their job,
// and the queue charges the job's output bytes here whenever it refuses or sheds one of them;
// the job queue takes a job's figure as it builds its final result, which says so. One per
// send queue (SendLog); its own lock, so that both threads reach it as they are.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/mutex.h"

namespace server {

// What a package means to its job, should the send queue drop it.
struct DropTag {
  uint64_t job = 0;   // the job's number in the job queue; 0: no job's output (never charged)
  int64_t bytes = 0;  // bytes of the job's output that the package carries
};

class DropLedger {
 public:
  // The send queue, as a progress package is offered: its job may lose it from now on, until
  // its final result is built. Any thread.
  void Offered(const DropTag& tag);
  // Whether the send queue may shed a queued progress package for a result: not once its
  // job's final result is built, which has said what its job lost (and lies behind it). Any
  // thread.
  bool Sheddable(const DropTag& tag);
  // The send queue refused or shed a progress package: its bytes count against its job. Any
  // thread.
  void Dropped(const DropTag& tag);
  // The job queue, as it builds the job's final result: the output bytes the job lost; none of
  // its progress is shed from now on. 0 for a job that lost nothing. Main thread.
  int64_t TakeForFinal(uint64_t job);

 private:
  common::Mutex mutex_;
  // Guarded by mutex_: the jobs that offered progress and whose final result is not built yet,
  // and the output bytes each lost so far.
  std::unordered_map<uint64_t, int64_t> open_;
};

}  // namespace server

// Clocks.
#include "platform/platform.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/linux_internal.h"

namespace platform {

uint64_t SystemTime100ns() {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kEpochOffsetSec = 11644473600ULL;
  // One second and 500 ns after 1970 gives (1 + 11644473600) * 10000000 + 5 = 116444736010000005;
  // what is below 100 ns is dropped.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kEpochOffsetSec) * 10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Without the cap a wait above INT_MAX milliseconds, about 24 days, could turn negative in the
// cast, and poll takes a negative timeout as endless.
int PollTimeout(int64_t ms) { return static_cast<int>(std::min<int64_t>(ms, INT_MAX)); }

}  // namespace platform

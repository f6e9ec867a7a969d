#include "common/send_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSec = 1000000;

// One pass of the link: the watch sees whether the library holds part of a frame and the
// count the connection has taken, or is asked whether the frame is given up then (and after
// how many whole seconds without progress).
struct Step {
  enum Kind { kSeen, kExpect } kind;
  int64_t at_us;
  bool held = false;
  int64_t taken = 0;
  bool expired = false;
  int64_t stalled_secs = 0;
};

Step Held(int64_t at_us, int64_t taken) { return {Step::kSeen, at_us, true, taken}; }
Step Free(int64_t at_us) { return {Step::kSeen, at_us, false, 0}; }
Step Expect(int64_t at_us, bool expired, int64_t stalled_secs) {
  return {Step::kExpect, at_us, false, 0, expired, stalled_secs};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// A large frame the peer reads slowly: a little more taken every 50 s, for 10 minutes.
std::vector<Step> SlowReader() {
  std::vector<Step> steps;
  for (int64_t at = 0; at <= 600 * kSec; at += 50 * kSec) {
    steps.push_back(Held(at, at / kSec * 100));
    steps.push_back(Expect(at + 50 * kSec - 1, false, 49));
  }
  return steps;
}

TEST(SendWatch, GivesUpAHeldFrameThatMakesNoProgressForItsBound) {
  const std::vector<Case> cases = {
      {"nothing held", {Free(0), Expect(0, false, 0), Expect(1000 * kSec, false, 0)}},
      {"the peer takes nothing",
       {Held(0, 5000), Held(30 * kSec, 5000), Expect(60 * kSec - 1, false, 59),
        Expect(60 * kSec, true, 60)}},
      {"what the peer takes is progress",
       {Held(0, 5000), Held(40 * kSec, 6000), Held(90 * kSec, 6000),
        Expect(100 * kSec - 1, false, 59), Expect(100 * kSec, true, 60)}},
      {"a slow reader", SlowReader()},
      // Once the library holds nothing the frame is gone to the system; the next one that it
      // holds part of has a bound of its own, however long the count stood still.
      {"each held frame has a bound of its own",
       {Held(0, 5000), Free(59 * kSec), Expect(70 * kSec, false, 0), Held(70 * kSec, 5000),
        Expect(129 * kSec, false, 59), Expect(130 * kSec, true, 60)}},
      {"an unknown count: the hold alone counts",
       {Held(0, -1), Held(59 * kSec, -1), Expect(60 * kSec, true, 60)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::SendWatch watch;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at_us);
      if (step.kind == Step::kSeen) {
        watch.Seen(step.at_us, step.held, step.taken);
        continue;
      }
      EXPECT_EQ(watch.Expired(step.at_us), step.expired);
      EXPECT_EQ(watch.StalledSecs(step.at_us), step.stalled_secs);
    }
  }
}

}  // namespace

#include "common/message_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSec = 1000 * kMs;

// One step of a message's life: it is seen at at_us with its counts, it ends, or the watch
// is asked whether it is given up then.
struct Step {
  enum Kind { kSeen, kClear, kExpect } kind;
  int64_t at_us;
  uint64_t handed = 0;
  uint64_t remaining = 0;
  bool expired = false;
};

Step Seen(int64_t at_us, uint64_t handed, uint64_t remaining) {
  return {Step::kSeen, at_us, handed, remaining};
}
Step Clear(int64_t at_us) { return {Step::kClear, at_us}; }
Step Expect(int64_t at_us, bool expired) { return {Step::kExpect, at_us, 0, 0, expired}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// A 4 KiB message that gains one byte every 10 s: each byte is progress, but the message as
// a whole has 30 s plus 4096 / 32768 s.
std::vector<Step> Trickle() {
  std::vector<Step> steps;
  for (uint64_t n = 1; n <= 4; ++n) {
    steps.push_back(Seen(static_cast<int64_t>(n - 1) * 10 * kSec, n, 4096 - n));
  }
  steps.push_back(Expect(30 * kSec + 124 * kMs, false));
  steps.push_back(Expect(30 * kSec + 125 * kMs, true));
  return steps;
}

// A message at the frame bound that arrives at 40 KiB/s, a piece every 100 ms: never given
// up on its way.
std::vector<Step> SlowButSteady() {
  constexpr uint64_t kTotal = 10485760;
  constexpr uint64_t kPiece = 4096;
  std::vector<Step> steps;
  int64_t at = 0;
  for (uint64_t handed = kPiece; handed <= kTotal; handed += kPiece, at += 100 * kMs) {
    steps.push_back(Seen(at, handed, kTotal - handed));
    steps.push_back(Expect(at + 99 * kMs, false));
  }
  return steps;
}

TEST(MessageWatch, GivesUpAMessageThatStallsOrIsTooSlowAsAWhole) {
  const std::vector<Case> cases = {
      {"nothing under way", {Expect(0, false), Expect(1000 * kSec, false)}},
      // 1 MiB has 62 s as a whole: these end by the 30 s without progress.
      {"no byte for 30 s",
       {Seen(0, 65536, 983040), Seen(5 * kSec, 65536, 983040), Expect(30 * kSec - 1, false),
        Expect(30 * kSec, true)}},
      {"the library reading on is progress",
       {Seen(0, 0, 1048576), Seen(20 * kSec, 0, 983040), Expect(50 * kSec - 1, false),
        Expect(50 * kSec, true)}},
      {"trickled byte by byte", Trickle()},
      {"slow but steady at the frame bound", SlowButSteady()},
      // A later frame of the same message announces more: the bound grows with it.
      {"fragments announce more",
       {Seen(0, 0, 32768), Seen(25 * kSec, 32768, 0), Seen(25 * kSec, 32768, 327680),
        Seen(40 * kSec, 65536, 294912), Expect(40 * kSec + 999 * kMs, false),
        Expect(41 * kSec, true)}},
      // The bound of a message starts at its own first byte, not at the one before it.
      {"each message has a bound of its own",
       {Seen(0, 0, 4096), Seen(29 * kSec, 100, 3996), Clear(29 * kSec),
        Seen(29 * kSec, 0, 4096), Seen(58 * kSec, 100, 3996), Expect(58 * kSec, false),
        Expect(59 * kSec + 125 * kMs, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::MessageWatch watch;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at_us);
      switch (step.kind) {
        case Step::kSeen:
          watch.Seen(step.at_us, step.handed, step.remaining);
          break;
        case Step::kClear:
          watch.Clear();
          break;
        case Step::kExpect:
          EXPECT_EQ(watch.Expired(step.at_us), step.expired);
          break;
      }
    }
  }
}

}  // namespace

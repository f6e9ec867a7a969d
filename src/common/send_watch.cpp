/*
 * Times how long an outgoing stream has stood still: Seen compares each sample with the previous
 * one and restarts the clock on movement, which Expired and StalledSecs then read.
 */
#include "common/send_watch.h"

namespace common {

namespace {

constexpr int64_t kUsPerSec = 1000000;

}  // namespace

void SendWatch::Seen(int64_t now_us, bool held, int64_t acked, int64_t unacked) {
  if (!held && unacked <= 0) {
    Clear();
    return;
  }
  // The first sample of a wait counts as movement, which starts the clock.
  bool moved = !waiting_;
  if (acked >= 0) {
    moved = moved || acked != acked_;
  } else if (unacked >= 0) {
    // No acknowledged count: what leaves the unacknowledged bytes has been acknowledged.
    moved = moved || unacked_ < 0 || unacked < unacked_;
  }
  if (moved) progress_us_ = now_us;
  waiting_ = true;
  acked_ = acked;
  unacked_ = unacked;
}

bool SendWatch::Expired(int64_t now_us) const {
  return waiting_ && now_us - progress_us_ >= kStallSecs * kUsPerSec;
}

int64_t SendWatch::StalledSecs(int64_t now_us) const {
  return waiting_ ? (now_us - progress_us_) / kUsPerSec : 0;
}

}  // namespace common

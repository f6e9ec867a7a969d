#include "common/send_watch.h"

namespace common {

namespace {

constexpr int64_t kUsPerSec = 1000000;

}  // namespace

void SendWatch::Seen(int64_t now_us, bool held, int64_t taken) {
  if (!held) {
    Clear();
    return;
  }
  if (!held_ || taken != taken_) progress_us_ = now_us;
  held_ = true;
  taken_ = taken;
}

bool SendWatch::Expired(int64_t now_us) const {
  return held_ && now_us - progress_us_ >= kStallSecs * kUsPerSec;
}

int64_t SendWatch::StalledSecs(int64_t now_us) const {
  return held_ ? (now_us - progress_us_) / kUsPerSec : 0;
}

}  // namespace common

#include "common/message_watch.h"

#include <algorithm>

namespace common {

namespace {

constexpr int64_t kUsPerSec = 1000000;
constexpr uint64_t kMaxCountedBytes = uint64_t{1} << 40;

}  // namespace

void MessageWatch::Seen(int64_t now_us, uint64_t handed, uint64_t remaining) {
  if (!begun_) {
    begun_ = true;
    first_us_ = now_us;
    progress_us_ = now_us;
  } else if (handed != handed_ || remaining != remaining_) {
    progress_us_ = now_us;
  }
  handed_ = handed;
  remaining_ = remaining;
  if (handed + remaining > announced_) announced_ = handed + remaining;
}

void MessageWatch::Clear() { *this = MessageWatch(); }

bool MessageWatch::Expired(int64_t now_us) const {
  if (!begun_) return false;
  if (now_us - progress_us_ >= kStallSecs * kUsPerSec) return true;
  // Owners refuse far shorter messages; the cap only keeps the product within 64 bits.
  const uint64_t counted = std::min<uint64_t>(announced_, kMaxCountedBytes);
  const int64_t allowed_us = kStallSecs * kUsPerSec +
                             static_cast<int64_t>(counted) * kUsPerSec / kMinBytesPerSec;
  return now_us - first_us_ >= allowed_us;
}

}  // namespace common

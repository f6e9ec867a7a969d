/*
 * Hands out ids under a lock, max_ included, before wrapping.
 */
#include "common/seq_counter.h"

namespace common {

int32_t SeqCounter::Next() {
  MutexGuard guard(mutex_);
  if (count_ > max_) count_ = 0;
  return count_++;
}

}  // namespace common

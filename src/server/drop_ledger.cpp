/*
 * A job's entry opens with an offer and ends in TakeForFinal; without one, its drops go uncharged
 * and its packages may not be shed.
 */
#include "server/drop_ledger.h"

namespace server {

void DropLedger::Offered(const DropTag& tag) {
  if (tag.job == 0) return;
  common::MutexGuard guard(mutex_);
  // An existing sum survives a repeated offer: after 300 dropped bytes, try_emplace leaves 300,
  // not 0.
  open_.try_emplace(tag.job, 0);
}

bool DropLedger::Sheddable(const DropTag& tag) {
  if (tag.job == 0) return true;
  common::MutexGuard guard(mutex_);
  return open_.count(tag.job) != 0;
}

void DropLedger::Dropped(const DropTag& tag) {
  if (tag.job == 0) return;
  common::MutexGuard guard(mutex_);
  auto it = open_.find(tag.job);
  if (it != open_.end()) it->second += tag.bytes;
}

int64_t DropLedger::TakeForFinal(uint64_t job) {
  common::MutexGuard guard(mutex_);
  auto it = open_.find(job);
  if (it == open_.end()) return 0;
  const int64_t bytes = it->second;
  open_.erase(it);
  return bytes;
}

}  // namespace server

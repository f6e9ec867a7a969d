/*
 * Keeps periodic timers in two containers under one mutex: a set ordered by trigger, whose front
 * is the next timer due, and a map by handle for numbering and deletion. Run makes passes on the
 * queue's own thread; a pass copies the due timers and re-arms them under the lock, then calls
 * them without it. Adding or deleting a timer must change both containers under one hold of the
 * lock.
 */
#include "common/timer_queue.h"

#include <apr_time.h>

#include "common/logger.h"
#include "common/utils.h"

namespace common {

namespace {

constexpr int32_t kMaxHandle = 0x3FFFFFFF;
constexpr int64_t kUsPerSec = 1000000;
// A trigger more than its interval plus this far ahead was pushed there by a clock jump.
constexpr int64_t kClockJumpSlackUs = 10 * kUsPerSec;
constexpr int64_t kPassSleepUs = 500000;
constexpr int64_t kRoundSleepUs = 1000000;

}  // namespace

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() {
  // Ends the thread while the mutex and containers still exist; the base destructor runs after
  // they are gone.
  Stop();
  Join();
}

int32_t TimerQueue::AddTimer(int32_t interval, int32_t first_delay, TimerCallback callback,
                             void* param, PARAM_TYPE param_type, bool has_param) {
  if (interval <= 0) {
    LOG_PRINT(LOG_WARN, "second must has a positive value");
    return -1;
  }
  if (has_param && (param_type == PARAM_NONE || param == nullptr)) {
    LOG_PRINT(LOG_WARN, "Wrong param");
    return -1;
  }
  TimerElement element{0,        interval,   apr_time_now() + first_delay * kUsPerSec,
                       callback, param,      param_type,
                       has_param};
  MutexGuard guard(mutex_);
  // Numbered under the same lock as the inserts, so two threads adding at once cannot get the same
  // handle.
  int32_t handle = NewHandle();
  if (handle == -1) return -1;
  element.handle = handle;
  timers_.insert(element);
  handles_[handle] = element;
  return handle;
}

int32_t TimerQueue::NewHandle() const {
  if (handles_.empty()) return 1;
  int32_t largest = handles_.rbegin()->first;
  if (largest < kMaxHandle) return largest + 1;
  int32_t candidate = 1;
  // Searched only once the top handle is taken. With 1, 2, 5 and kMaxHandle in use, candidate goes
  // from 1 to 3, and entry 5 shows that 3 is free.
  for (const auto& entry : handles_) {
    if (entry.first > candidate) return candidate;
    if (entry.first == candidate && ++candidate == kMaxHandle) return -1;
  }
  return -1;
}

void TimerQueue::DelTimer(int32_t handle) {
  if (handle < 1) {
    LOG_PRINT(LOG_WARN, "delTimer, handle is %d", handle);
    return;
  }
  MutexGuard guard(mutex_);
  auto found = handles_.find(handle);
  if (found == handles_.end()) return;
  if (found->second.has_param) released_.emplace_back(found->second.param_type, found->second.param);
  // Scanned by handle: the map's copy keeps its first trigger, so it cannot serve as a key into
  // the set once the timer was re-armed.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->handle == handle) {
      timers_.erase(it);
      break;
    }
  }
  handles_.erase(found);
}

void TimerQueue::DrainReleased() {
  MutexGuard guard(mutex_);
  for (const auto& entry : released_) {
    if (entry.first != PARAM_NONE) {
      LOG_PRINT(LOG_WARN, "Wrong param type,%d", static_cast<int>(entry.first));
    } else if (entry.second != nullptr) {
      LOG_PRINT(LOG_WARN, "args is not empty,please check!");
    }
  }
  released_.clear();
}

void TimerQueue::RunPass(int64_t now) {
  std::vector<TimerElement> due;
  {
    MutexGuard guard(mutex_);
    std::vector<TimerElement> misplaced;
    for (const TimerElement& timer : timers_) {
      if (timer.trigger - now > (timer.interval * kUsPerSec) + kClockJumpSlackUs) {
        misplaced.push_back(timer);
      }
    }
    // The trigger is part of the set's key, so a timer is erased before the change and inserted
    // after it.
    for (TimerElement timer : misplaced) {
      timers_.erase(timer);
      timer.trigger = now + timer.interval * kUsPerSec;
      timers_.insert(timer);
      LOG_PRINT(LOG_INFO, "recorrect triger, handler:%d, interval:%d, trigger:%s", timer.handle,
                timer.interval, FormatTimeUs(timer.trigger).c_str());
    }
    while (!timers_.empty() && timers_.begin()->trigger <= now) {
      TimerElement timer = *timers_.begin();
      timers_.erase(timers_.begin());
      due.push_back(timer);
      // Counted from now, not from the old trigger: a 5 s timer found 12 s late is called once and
      // is next due at now + 5 s. The new trigger lies after now, which ends the loop.
      timer.trigger = now + timer.interval * kUsPerSec;
      timers_.insert(timer);
    }
  }
  // Without the lock: a callback may add or delete timers, and a slow one only delays the
  // others of this pass.
  for (const TimerElement& timer : due) {
    if (timer.callback != nullptr) timer.callback(timer.param);
  }
  DrainReleased();
}

void TimerQueue::Run() {
  while (!stopped_.load()) {
    while (!stopped_.load()) {
      {
        MutexGuard guard(mutex_);
        if (timers_.empty()) break;
      }
      RunPass(apr_time_now());
      if (SleepUnlessStopped(kPassSleepUs)) break;
    }
    // After a stop this returns at once and the outer test ends the thread.
    SleepUnlessStopped(kRoundSleepUs);
  }
}

}  // namespace common

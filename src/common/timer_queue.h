// The worker's timer thread: periodic callbacks with an interval and a first delay, called in
// trigger order on the queue's own thread, each re-armed one interval after the moment it was
// found due. One instance per process (Singleton<TimerQueue>).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_worker.h"

namespace common {

class TimerQueue : public ThreadWorker {
 public:
  enum PARAM_TYPE : int32_t { PARAM_NONE = 0 };
  // Gets the parameter given to AddTimer; its result is ignored.
  using TimerCallback = int (*)(void* param);

  struct TimerElement {
    int32_t handle;
    int32_t interval;  // seconds, above 0
    int64_t trigger;   // next due time, microseconds since the epoch
    TimerCallback callback;
    void* param;  // never freed by the queue
    PARAM_TYPE param_type;
    bool has_param;
  };

  struct LessByTrigger {
    bool operator()(const TimerElement& a, const TimerElement& b) const {
      if (a.trigger != b.trigger) return a.trigger < b.trigger;
      return a.handle < b.handle;
    }
  };

  TimerQueue();
  ~TimerQueue() override;

  // Registers a timer due first_delay seconds from now and then every interval seconds.
  // Returns its handle (1 or more), or -1 for a non-positive interval, a declared parameter
  // that is missing, or no free handle. Any thread, before or after Start.
  int32_t AddTimer(int32_t interval, int32_t first_delay, TimerCallback callback, void* param,
                   PARAM_TYPE param_type, bool has_param);
  // Removes a timer; an unknown handle changes nothing. Any thread.
  void DelTimer(int32_t handle);

  // The thread body: a pass every 500 ms while timers exist, a 1 s pause between rounds.
  void Run() override;

  // One pass at wall time now (microseconds): re-arms triggers that a backwards clock jump
  // left too far ahead, re-arms and then calls every due timer in trigger order with the
  // lock released. Run calls it; tests drive it with chosen times.
  void RunPass(int64_t now);

 private:
  // REQUIRES: mutex_ held. A free handle from 1 to 0x3FFFFFFE, or -1.
  int32_t NewHandle() const;
  void DrainReleased();

  // mutex_ guards timers_, handles_ and released_; never held while callbacks run.
  Mutex mutex_;
  std::set<TimerElement, LessByTrigger> timers_;
  std::map<int32_t, TimerElement> handles_;  // as added; triggers not kept current
  std::list<std::pair<PARAM_TYPE, void*>> released_;
};

}  // namespace common

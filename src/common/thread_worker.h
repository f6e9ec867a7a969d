// Base of every object that runs on a thread of its own (the timer queue, the job-server
// link, the control tool's progress sender). The subclass's Run loops while the stop flag is
// clear; stopping is cooperative.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct apr_pool_t;
struct apr_thread_t;
struct apr_threadattr_t;

namespace common {

class ThreadWorker {
 public:
  ThreadWorker();
  // Sets the stop flag and waits until Run has returned. Subclasses call Stop and Join in
  // their own destructors first, so that Run never sees a half-destroyed object.
  virtual ~ThreadWorker();
  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;

  // The thread body; called once per Start on the new thread.
  virtual void Run() = 0;

  // Starts a thread that calls worker->Run (callers pass the object itself). True when a
  // thread runs afterwards, also when one was already running; false (object idle again) when
  // the thread cannot be created. Owning thread only.
  bool Start(ThreadWorker* worker);
  // Sets the stop flag and returns at once; any thread. A sleeping Run wakes up early.
  bool Stop();
  // Waits for the thread to end and forgets it; returns at once when there is none.
  // Owning thread only.
  void Join();
  // Stack size of threads started later; false when the attributes cannot be made.
  bool SetStackSize(size_t bytes);

  bool IsStopped() const { return stopped_.load(); }

 protected:
  // Sleeps for the given microseconds or until Stop, whichever comes first; true when the
  // stop flag is set. Run loops sleep through this so that a stop is noticed at once.
  bool SleepUnlessStopped(int64_t microseconds);

  // Read by Run on the worker thread, written by Start and Stop from others.
  std::atomic<bool> stopped_;

 private:
  apr_pool_t* pool_;
  apr_thread_t* thread_;
  apr_threadattr_t* attr_;
  // Wakes SleepUnlessStopped on Stop; guards nothing else.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace common

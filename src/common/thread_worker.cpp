/*
 * Runs a subclass's Run on an APR thread, with one atomic flag that tells it when to end. Start
 * clears the flag and creates the thread, Stop sets it and wakes a sleeper, and Join waits for the
 * thread and forgets it. A restart needs Stop, then Join, then Start.
 */
#include "common/thread_worker.h"

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <chrono>

#include "common/startup.h"

namespace common {

namespace {

void* APR_THREAD_FUNC ThreadEntry(apr_thread_t* /*thread*/, void* data) {
  static_cast<ThreadWorker*>(data)->Run();
  return nullptr;
}

}  // namespace

ThreadWorker::ThreadWorker() : stopped_(true), pool_(nullptr), thread_(nullptr), attr_(nullptr) {
  pool_ = CreatePool();
}

ThreadWorker::~ThreadWorker() {
  Stop();
  Join();
  // Only after Join, because the thread was created from this pool.
  if (pool_ != nullptr) apr_pool_destroy(pool_);
  pool_ = nullptr;
  attr_ = nullptr;
}

bool ThreadWorker::Start(ThreadWorker* worker) {
  if (!stopped_.load()) return true;  // already running
  if (pool_ == nullptr) return false;
  // Cleared before the thread exists; a Run loop that still saw it set would end at once.
  stopped_.store(false);
  apr_status_t rc = apr_thread_create(&thread_, attr_, ThreadEntry, worker, pool_);
  if (rc == APR_SUCCESS) return true;
  if (thread_ != nullptr) apr_thread_detach(thread_);
  thread_ = nullptr;
  stopped_.store(true);
  return false;
}

bool ThreadWorker::Stop() {
  {
    // Taking the lock orders the flag before a sleeper's wait, so no wake-up is lost.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopped_.store(true);
  }
  wake_.notify_all();
  return true;
}

void ThreadWorker::Join() {
  if (thread_ == nullptr) return;
  apr_status_t thread_rc = APR_SUCCESS;
  apr_thread_join(&thread_rc, thread_);
  thread_ = nullptr;
}

bool ThreadWorker::SetStackSize(size_t bytes) {
  if (attr_ == nullptr && apr_threadattr_create(&attr_, pool_) != APR_SUCCESS) {
    attr_ = nullptr;
    return false;
  }
  return apr_threadattr_stacksize_set(attr_, bytes) == APR_SUCCESS;
}

bool ThreadWorker::SleepUnlessStopped(int64_t microseconds) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  // The predicate is tested before waiting too, so an earlier Stop returns at once.
  wake_.wait_for(lock, std::chrono::microseconds(microseconds), [this] { return stopped_.load(); });
  return stopped_.load();
}

}  // namespace common

// The worker's script jobs from their acceptance until their final result is in the link's send
// queue: waiting, running and recycling lists. One instance per worker
// (Singleton<JobProcess>), created before the link thread starts and never destroyed. The
// link thread adds jobs; the main loop starts, collects, kills and reports them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "common/mutex.h"
#include "common/tlv_package.h"
#include "server/drop_ledger.h"
#include "server/job.h"
#include "server/send_priority.h"

namespace server {

class JobProcess {
 public:
  // Where result packages go, with what the send queue is to do with them at its bounds: the
  // link's send queue, unless a test catches them.
  using ResultSink = std::function<void(common::TLVPackage&&, SendPriority)>;
  // The same, with the tag that names the job whose output a progress package carries.
  using TaggedSink = std::function<void(common::TLVPackage&&, SendPriority, const DropTag&)>;
  // The output bytes of a job (by its number) that the sink dropped, taken as its final
  // result is built (DropLedger::TakeForFinal).
  using DropCount = std::function<int64_t(uint64_t)>;
  // Microseconds since the epoch, for the pacing of progress messages.
  using Clock = std::function<int64_t()>;
  // Whether the sink has room for the final results of the running jobs and one more
  // (ServerTalk::HasRoomForFinal); running: the jobs started whose finals are not queued yet.
  using RoomCheck = std::function<bool(int32_t running)>;

  JobProcess();
  // room: always room when not given. A sink that drops nothing.
  JobProcess(ResultSink sink, Clock clock, RoomCheck room = nullptr);
  // A sink that may drop progress and says how much of each job's output it dropped.
  JobProcess(TaggedSink sink, DropCount dropped, Clock clock, RoomCheck room = nullptr);
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;
  // Neither kills nor reports the jobs it still holds.
  ~JobProcess() = default;

  // Bytes of requests (Job::HeldBytes) that the jobs held from their acceptance until their
  // final result is queued may hold together: well under the worker's default memory limit.
  static constexpr int64_t kMaxHeldBytes = 16 * 1048576;

  // Link thread: moves job to the end of the waiting list. 0, or -1 (WARN, job left as it was)
  // when max_task_queue_size jobs already wait or its request would take the jobs held past
  // kMaxHeldBytes; the caller answers a refusal.
  int32_t AddJob(Job&& job);
  // The same with a copy of job, for a caller that keeps its own.
  int32_t AddJob(const Job& job) { return AddJob(Job(job)); }
  // Main thread, first step of each loop pass: starts at most one waiting job when a slot is
  // free (perhaps after one Collect) and the sink has room for another final result. A job
  // that fails to start goes to recycling, so the Collect of the same pass reports it. 0.
  int32_t Dispatch();
  // 0 when fewer than max_proc_size jobs run or wait to be ended, possibly after one
  // Collect; else -1.
  int32_t HasFreeSlot();
  // Main thread, second step of each loop pass: ProcessRecycling, then polls every running
  // job, queueing progress (more than 0.5 s after the job's previous one) and final results,
  // and moving timed-out jobs to recycling. 0.
  int32_t Collect();
  // Kills each recycled job; reports those whose process is gone (-1 or -100, or as it ended
  // when it ended by itself before its time-out was acted on). 0.
  int32_t ProcessRecycling();
  // Kills every running job with what it started, stepping until each tree got SIGKILL (5 s
  // at most for a tree that cannot be held, unless the host is very busy), and leaves them in
  // the running list for Collect to report; their number.
  int32_t StopAll();

  // For the control functions. The waiting list and total_/discard_ are read under
  // waiting_mutex_; the rest belongs to the main thread.
  int32_t GetWaitingSize();
  std::list<Job> GetWaitingJobs();
  // Calls visit for each waiting job, oldest first, under waiting_mutex_ (the link thread
  // waits meanwhile): visit reads only what it reports, copying no script or output.
  void VisitWaitingJobs(const std::function<void(const Job&)>& visit);
  int32_t GetRunningSize() const { return static_cast<int32_t>(running_.size()); }
  const std::list<Job>& GetRunningJobs() const { return running_; }
  int32_t GetRecyclingSize() const { return static_cast<int32_t>(recycling_.size()); }
  const std::list<Job>& GetRecyclingJobs() const { return recycling_; }
  int32_t GetTotal();
  int32_t GetDiscard();
  // Results cut to fit the frame bound (MessageWrapper::WrapJobResp). Any thread.
  int32_t GetCut();
  void CountCut();
  int32_t GetFinish() const { return finish_; }
  int32_t GetFailed() const { return failed_; }
  int64_t GetMaxTime() const { return max_time_; }  // microseconds
  int64_t GetMinTime() const { return min_time_; }

  // Removes the job's script file, but only one whose path begins with the job's temporary
  // prefix; whether the removal worked is not looked at.
  static void RemoveScript(const Job& job);

 private:
  // Builds the job's result package (progress while it has a process) and hands it on.
  void SendResult(const Job& job, SendPriority priority, const DropTag& tag = {});
  // Hands on the job's final result, whose errorMsg says how many bytes of the job's output
  // the sink dropped, if any; its request no longer counts in held_bytes_.
  void SendFinal(Job& job);
  // Reports a job without a process and counts it: its run time when it ended by itself,
  // else as failed.
  void Finish(Job& job);
  // Sends the running job's pending output as a progress message, keeping back a character
  // whose last bytes have not arrived yet for the next message.
  void SendProgress(Job& job, int64_t now);

  // After the last job of a busy spell: gives the memory its requests left free back.
  void ReturnMemoryWhenIdle();

  std::list<Job> running_;    // main thread
  std::list<Job> recycling_;  // main thread
  bool had_jobs_ = false;     // main thread: a job ran or waited to be ended at the last Collect
  common::Mutex waiting_mutex_;
  std::list<Job> waiting_;  // guarded by waiting_mutex_
  // Guarded by waiting_mutex_: HeldBytes of the jobs accepted whose final result is not
  // queued yet (the link thread adds, the main thread takes off).
  int64_t held_bytes_ = 0;
  int32_t cut_ = 0;            // guarded by waiting_mutex_: results cut to fit a frame
  int32_t total_ = 0;       // guarded by waiting_mutex_: jobs offered, refused ones included
  int32_t finish_ = 0;      // final results queued, failed ones included
  int32_t discard_ = 0;     // guarded by waiting_mutex_: refused, the waiting list being full
  int32_t failed_ = 0;      // final results of jobs that failed to start or timed out
  int64_t max_time_ = 0;    // run-time extremes of jobs that ended by themselves, microseconds;
  int64_t min_time_ = 0;    // 0 before the first
  uint64_t last_number_ = 0;  // main thread: the number of the job started last
  TaggedSink sink_;
  DropCount dropped_;
  Clock clock_;
  RoomCheck room_;
};

}  // namespace server

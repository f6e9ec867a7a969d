#include "server/job_process.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/config.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "server/message_wrapper.h"
#include "server/server_talk.h"

namespace server {

namespace {

// A running job sends its pending output no sooner than this after its previous message.
constexpr int64_t kProgressPauseUs = 500000;
// Between the rounds of StopAll's steps, for the stops they sent to land.
constexpr int64_t kStopAllPauseUs = 1000;

common::Config* Conf() { return common::Singleton<common::Config>::GetInstance(); }

}  // namespace

JobProcess::JobProcess()
    : JobProcess(
          [](common::TLVPackage&& pkg, SendPriority priority, const DropTag& tag) {
            common::Singleton<ServerTalk>::GetInstance()->Enqueue(std::move(pkg), priority, tag);
          },
          [](uint64_t job) {
            return common::Singleton<ServerTalk>::GetInstance()->Drops().TakeForFinal(job);
          },
          [] { return static_cast<int64_t>(apr_time_now()); },
          [](int32_t running) {
            return common::Singleton<ServerTalk>::GetInstance()->HasRoomForFinal(running);
          }) {}

JobProcess::JobProcess(ResultSink sink, Clock clock, RoomCheck room)
    : JobProcess(
          [sink = std::move(sink)](common::TLVPackage&& pkg, SendPriority priority,
                                   const DropTag&) { sink(std::move(pkg), priority); },
          [](uint64_t) { return int64_t{0}; }, std::move(clock), std::move(room)) {}

JobProcess::JobProcess(TaggedSink sink, DropCount dropped, Clock clock, RoomCheck room)
    : sink_(std::move(sink)),
      dropped_(std::move(dropped)),
      clock_(std::move(clock)),
      room_(std::move(room)) {
  if (!room_) room_ = [](int32_t) { return true; };
}

int32_t JobProcess::AddJob(Job&& job) {
  const int32_t max_waiting = Conf()->GetMaxTaskQueueSize();
  const int64_t bytes = job.HeldBytes();
  common::MutexGuard guard(waiting_mutex_);
  ++total_;
  if (static_cast<int64_t>(waiting_.size()) >= max_waiting) {
    LOG_PRINT(LOG_WARN, "JobProcess queue is full(%d), discard job",
              static_cast<int>(waiting_.size()));
    ++discard_;
    return -1;
  }
  if (held_bytes_ + bytes > kMaxHeldBytes) {
    LOG_PRINT(LOG_WARN, "JobProcess queue is full(%" PRId64 "+%" PRId64 ">%" PRId64
              " bytes), discard job", held_bytes_, bytes, kMaxHeldBytes);
    ++discard_;
    return -1;
  }
  held_bytes_ += bytes;
  waiting_.push_back(std::move(job));
  return 0;
}

int32_t JobProcess::HasFreeSlot() {
  // A job being ended still holds processes: it counts until its final result is queued.
  const size_t max_running = static_cast<size_t>(Conf()->GetMaxProcSize());
  if (running_.size() + recycling_.size() < max_running) return 0;
  Collect();
  return running_.size() + recycling_.size() < max_running ? 0 : -1;
}

int32_t JobProcess::Dispatch() {
  {
    common::MutexGuard guard(waiting_mutex_);
    if (waiting_.empty()) return 0;
  }
  // Final results past the send queue's bounds are never dropped: while it has no room for
  // another, jobs wait instead of adding more.
  if (HasFreeSlot() != 0 ||
      !room_(static_cast<int32_t>(running_.size() + recycling_.size()))) {
    return 0;
  }
  std::list<Job> taken;
  {
    common::MutexGuard guard(waiting_mutex_);
    // Only the main thread takes jobs out, so the list is still not empty.
    taken.splice(taken.end(), waiting_, waiting_.begin());
  }
  // Started outside the lock: the link thread may add jobs meanwhile.
  Job& job = taken.front();
  job.SetNumber(++last_number_);
  const int64_t held_before = job.HeldBytes();
  const bool started = job.Start() == 0;
  {
    // The script is in its file now, or gone with the failed start.
    common::MutexGuard guard(waiting_mutex_);
    held_bytes_ -= held_before - job.HeldBytes();
  }
  std::list<Job>& to = started ? running_ : recycling_;
  to.splice(to.end(), taken);
  return 0;
}

int32_t JobProcess::Collect() {
  ProcessRecycling();
  for (auto it = running_.begin(); it != running_.end();) {
    Job& job = *it;
    if (job.Poll() != 0) {
      recycling_.splice(recycling_.end(), running_, it++);
      continue;
    }
    if (job.IsFinished()) {
      Finish(job);
      it = running_.erase(it);
      continue;
    }
    const int64_t now = clock_();
    if (!job.message.empty() && now - job.GetLastSendTime() > kProgressPauseUs) {
      SendProgress(job, now);
    }
    ++it;
  }
  ReturnMemoryWhenIdle();
  return 0;
}

void JobProcess::ReturnMemoryWhenIdle() {
  if (!running_.empty() || !recycling_.empty()) {
    had_jobs_ = true;
    return;
  }
  if (!had_jobs_ || GetWaitingSize() != 0) return;
  had_jobs_ = false;
  // A burst of small requests leaves free memory between what stays, which the allocator
  // keeps unless asked: an idle worker holds what it needs, not its busiest moment.
  platform::ReturnFreeMemory();
}

int32_t JobProcess::ProcessRecycling() {
  for (auto it = recycling_.begin(); it != recycling_.end();) {
    Job& job = *it;
    if (job.Kill() != 0) {
      ++it;
      continue;
    }
    Finish(job);
    it = recycling_.erase(it);
  }
  return 0;
}

int32_t JobProcess::StopAll() {
  // Step after step, each tree in turn, until every one got SIGKILL: one step alone may leave
  // a job stopped, for nothing but its own time-out to end.
  for (bool ending = true; ending;) {
    ending = false;
    for (Job& job : running_) ending = !job.EndStepNow() || ending;
    if (ending) apr_sleep(kStopAllPauseUs);
  }
  for (Job& job : running_) job.Kill();
  const int32_t count = static_cast<int32_t>(running_.size());
  if (count > 0) LOG_PRINT(LOG_INFO, "stop %d running jobs", static_cast<int>(count));
  return count;
}

int32_t JobProcess::GetWaitingSize() {
  common::MutexGuard guard(waiting_mutex_);
  return static_cast<int32_t>(waiting_.size());
}

std::list<Job> JobProcess::GetWaitingJobs() {
  common::MutexGuard guard(waiting_mutex_);
  return waiting_;
}

void JobProcess::VisitWaitingJobs(const std::function<void(const Job&)>& visit) {
  common::MutexGuard guard(waiting_mutex_);
  for (const Job& job : waiting_) visit(job);
}

int32_t JobProcess::GetTotal() {
  common::MutexGuard guard(waiting_mutex_);
  return total_;
}

int32_t JobProcess::GetDiscard() {
  common::MutexGuard guard(waiting_mutex_);
  return discard_;
}

int32_t JobProcess::GetCut() {
  common::MutexGuard guard(waiting_mutex_);
  return cut_;
}

void JobProcess::CountCut() {
  common::MutexGuard guard(waiting_mutex_);
  ++cut_;
}

void JobProcess::SendResult(const Job& job, SendPriority priority, const DropTag& tag) {
  common::TLVPackage pkg;
  if (MessageWrapper::WrapJobResp(job, pkg) != 0) CountCut();
  sink_(std::move(pkg), priority, tag);
}

void JobProcess::Finish(Job& job) {
  if (job.Succeeded()) {
    const int64_t duration = job.endTime - job.startTime;
    if (duration > max_time_) max_time_ = duration;
    if (duration < min_time_ || min_time_ == 0) min_time_ = duration;
  } else {
    ++failed_;
  }
  RemoveScript(job);
  SendFinal(job);
  ++finish_;
  job.LogSummary();
}

void JobProcess::SendFinal(Job& job) {
  // Taken before the result is built: from now on the sink sheds none of the job's progress,
  // which this result would not mention.
  const int64_t dropped = dropped_(job.GetNumber());
  if (dropped > 0) {
    LOG_PRINT(LOG_WARN, "result of job %s: %" PRId64 " bytes of output dropped",
              common::EscapeForLog(job.jobId).c_str(), dropped);
    job.errorMsg += (job.errorMsg.empty() ? "" : "; ") + std::to_string(dropped) +
                    " bytes of output dropped";
  }
  SendResult(job, SendPriority::kFinal);
  common::MutexGuard guard(waiting_mutex_);
  held_bytes_ -= job.HeldBytes();
}

void JobProcess::SendProgress(Job& job, int64_t now) {
  // Converted on its own, a character split between two messages would become two
  // replacement characters; its first bytes wait for the rest instead.
  const size_t held = common::IncompleteUtf8Tail(job.message);
  if (held == job.message.size()) return;
  std::string tail = job.message.substr(job.message.size() - held);
  job.message.resize(job.message.size() - held);
  SendResult(job, SendPriority::kProgress,
             DropTag{job.GetNumber(), static_cast<int64_t>(job.message.size())});
  job.message = std::move(tail);
  ++job.seq;
  job.SetLastSendTime(now);
}

void JobProcess::RemoveScript(const Job& job) {
  const std::string& path = job.GetScriptPath();
  const std::string& prefix = job.GetTempPrefix();
  if (prefix.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
    return;
  std::remove(path.c_str());
}

}  // namespace server

#include "server/job_handler.h"

#include <json/value.h>

#include <utility>

#include "common/cmd_guard.h"
#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "server/message_wrapper.h"
#include "server/server_talk.h"

namespace server {

namespace {

constexpr int32_t kNoLimit = -1;
// A request holds a dozen members, its script and attachment each one string, and "extend"
// a few limits: a body of more values is no request, and is refused before it is built.
constexpr size_t kMaxRequestValues = 1024;

void ReadLimits(const std::string& extend, common::ResourceLimit& limit) {
  limit.cpu_time = limit.cpu_percent = limit.memory = kNoLimit;
  if (extend.empty()) return;
  common::JsonValue doc;
  if (!doc.Parse(extend, kMaxRequestValues)) return;
  const Json::Value* resource = common::FindMember(doc.GetRoot(), "resource_limit");
  if (resource == nullptr || !resource->isObject()) return;
  common::ReadIntMember(*resource, "cpu_percent", limit.cpu_percent);
  common::ReadIntMember(*resource, "cpu_time", limit.cpu_time);
  common::ReadIntMember(*resource, "memory", limit.memory);
}

// The members of a parsed request; the script last, just before the document goes.
void ReadJobMembers(const Json::Value& root, Job& job) {
  common::ReadTextMember(root, "agentId", job.agentId);
  common::ReadTextMember(root, "appId", job.appId);
  common::ReadTextMember(root, "jobId", job.jobId);
  common::ReadIntMember(root, "timeout", job.timeout);
  // An absent cmdUser is signed as the empty text; the check gives it "nobody" afterwards.
  job.cmdUser.clear();
  common::ReadTextMember(root, "cmdUser", job.cmdUser);
  common::ReadTextMember(root, "scriptArgs", job.scriptArgs);
  common::ReadTextMember(root, "scriptName", job.scriptName);
  common::ReadTextMember(root, "scriptType", job.scriptType);
  common::ReadTextMember(root, "attachment", job.attachment);
  common::ReadTextMember(root, "sign", job.sign);
  std::string extend;
  common::ReadTextMember(root, "extend", extend);
  ReadLimits(extend, job.limit);
  common::ReadTextMember(root, "scriptContent", job.scriptContent);
}

}  // namespace

JobHandler::JobHandler()
    : JobHandler(common::Singleton<JobProcess>::GetInstance(),
                 [](common::TLVPackage&& pkg, SendPriority priority) {
                   common::Singleton<ServerTalk>::GetInstance()->Enqueue(std::move(pkg),
                                                                         priority);
                 }) {}

JobHandler::JobHandler(JobProcess* queue, JobProcess::ResultSink refusals)
    : queue_(queue), refusals_(std::move(refusals)) {}

void JobHandler::ReadJobReq(const std::string& body, Job& job) {
  ReadJobReq(body.data(), body.data() + body.size(), job);
}

void JobHandler::ReadJobReq(const char* begin, const char* end, Job& job) {
  common::JsonValue doc;
  // A body that is not JSON, or not an object, leaves every member at its default.
  doc.Parse(begin, end, kMaxRequestValues);
  ReadJobMembers(doc.GetRoot(), job);
}

void JobHandler::ReadJobReq(std::string&& payload, uint64_t offset, Job& job) {
  common::JsonValue doc;
  {
    const std::string frame = std::move(payload);
    const char* end = frame.data() + frame.size();
    doc.Parse(offset < frame.size() ? frame.data() + offset : end, end, kMaxRequestValues);
  }
  ReadJobMembers(doc.GetRoot(), job);
}

int32_t JobHandler::Handle(common::TLVPackage&& pkg) {
  if (pkg.GetType() != common::MSG_JOB_REQ) return 0;
  Job job;
  job.msgId = pkg.GetMsgId();
  // The body is parsed where it lies in the frame, whose buffer then goes: a script of
  // megabytes is held by the parsed document and the job only, and the job then moves into
  // the queue.
  const uint64_t offset = static_cast<uint64_t>(pkg.GetPubHeadLen()) + pkg.GetMidLen();
  ReadJobReq(pkg.TakePayload(), offset, job);

  // A job whose result could not be sent, however much of it were cut, is never run.
  if (job.Validate() != 0 || !MessageWrapper::ResultAlwaysFits(job)) {
    job.errorMsg = "args wrong, no permit";
  }
  if (!common::Singleton<common::CmdGuard>::GetInstance()->HasNoShellMeta(job.scriptArgs)) {
    job.errorMsg = "args invalid, no permit";
  }
  const std::string app_id = common::EscapeForLog(job.appId);
  const std::string job_id = common::EscapeForLog(job.jobId);
  // AddJob takes an accepted job whole and leaves a refused one as it was, for the refusal.
  bool queued = false;
  if (job.errorMsg.empty()) {
    queued = queue_->AddJob(std::move(job)) == 0;
    if (!queued) job.errorMsg = "job queue is full, discard";
  }
  if (queued) {
    LOG_PRINT(LOG_INFO, "doJob, appId:%s, jobId:%s", app_id.c_str(), job_id.c_str());
    return 0;
  }
  common::TLVPackage refusal;
  if (MessageWrapper::WrapRefusal(job, refusal) != 0) queue_->CountCut();
  refusals_(std::move(refusal), SendPriority::kAnswer);
  LOG_PRINT(LOG_WARN, "doJob failed, appId:%s, jobId:%s : %s", app_id.c_str(), job_id.c_str(),
            common::EscapeForLog(job.errorMsg).c_str());
  return 0;
}

}  // namespace server

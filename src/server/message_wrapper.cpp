#include "server/message_wrapper.h"

#include <apr_time.h>

#include <algorithm>
#include <string_view>

#include "common/config.h"
#include "common/constants.h"
#include "common/hw_info.h"
#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/seq_counter.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "common/tlv_package.h"
#include "common/utf8.h"
#include "common/utils.h"
#include "common/ws_client.h"
#include "server/job.h"
#include "server/master.h"

namespace server {

namespace {

constexpr int64_t kUsPerMs = 1000;
// Bytes of a result frame for its public head and body.
constexpr size_t kResultRoom = common::TLVPackage::kMaxFrameLen - common::TLVPackage::kHeaderLen -
                               common::WsClient::kHeadroom;
// Bytes of a result beside its texts: member names, numbers, the public head's time stamp, and
// the own words of the error texts and of the note on a cut.
constexpr size_t kResultFixedBytes = 4096;

common::HwInfo* Host() { return common::Singleton<common::HwInfo>::GetInstance(); }

// Head and body back to back, the lengths in the header. A frame past the bound could never
// be written: it is dropped here with the line the link writes for such a frame, and pkg
// stays fresh (type 0, which the link never sends).
void FillPackage(common::TLVPackage& pkg, uint16_t type, uint32_t msg_id, const std::string& head,
                 const std::string& body) {
  if (pkg.Build(type, msg_id, head, body) != 0) {
    common::WsClient::LogDiscarded(common::TLVPackage::kHeaderLen + head.size() + body.size());
  }
}

// A process still attached: progress. Otherwise success, time-out or failure.
int32_t JobCode(const Job& job) {
  if (!job.IsFinished()) return common::JOB_RUNNING;
  if (job.Succeeded()) return common::JOB_SUCCESS;
  return job.errorMsg.find("run timeout") != std::string::npos ? common::JOB_TIMEOUT
                                                                : common::JOB_FAILED;
}

// Cuts the result's message, then its attachment, until body (resp's text) fits one frame
// with a head of head_len bytes, and says so in errorMsg; code and exitCode stay. 1 when
// something was cut, else 0. A body still too long without message and attachment (huge ids,
// which only a refusal can carry: ResultAlwaysFits) stays so; the link drops it and counts it.
int32_t FitResultFrame(common::JsonValue& resp, size_t head_len, std::string& body) {
  const size_t room = kResultRoom - head_len;
  if (body.size() <= room) return 0;
  Json::Value& root = resp.GetRoot();
  const std::string error = root["errorMsg"].asString();
  std::string what;
  for (const char* member : {"message", "attachment"}) {
    std::string text = root[member].asString();
    if (text.empty()) continue;
    what += what.empty() ? member : std::string(" and ") + member;
    const std::string note = (error.empty() ? "" : error + "; ") + "result too long, " + what +
                             " cut to fit the frame";
    root["errorMsg"] = note;
    body = resp.ToUtf8String();
    if (body.size() <= room) return 1;
    // The first cut takes the text's written share of the excess (escapes make a byte take
    // up to six); when escapes sit unevenly and it falls short, each further round cuts the
    // excess in bytes, which always ends: every byte cut shortens the text written.
    root[member] = "";
    const size_t written = body.size() - std::min(body.size(), resp.ToUtf8String().size());
    size_t drop = (body.size() - room) * text.size() / std::max<size_t>(written, 1) + 1;
    while (!text.empty()) {
      text.resize(drop >= text.size() ? 0 : common::Utf8CutLength(text, text.size() - drop));
      root[member] = text;
      body = resp.ToUtf8String();
      if (body.size() <= room) break;
      drop = body.size() - room;
    }
    if (body.size() <= room) return 1;
  }
  return what.empty() ? 0 : 1;
}

}  // namespace

void MessageWrapper::MakePubHead(common::JsonValue& head) {
  Json::Value& root = head.GetRoot();
  root["ts"] = std::to_string(apr_time_now() / kUsPerMs);
  root["agentId"] = Host()->GetAgentId();
}

int32_t MessageWrapper::WrapAgentHB(common::TLVPackage& pkg) {
  common::JsonValue head;
  MakePubHead(head);
  int32_t id = common::Singleton<common::SeqCounter>::GetInstance()->Next();
  FillPackage(pkg, common::MSG_AGENT_HB, static_cast<uint32_t>(id), head.ToFastString(), "");
  return 0;
}

int32_t MessageWrapper::WrapJobResp(const Job& job, common::TLVPackage& pkg) {
  return WrapJobResp(job, nullptr, pkg);
}

int32_t MessageWrapper::WrapRefusal(Job& job, common::TLVPackage& pkg) {
  return WrapJobResp(job, &job.attachment, pkg);
}

int32_t MessageWrapper::WrapJobResp(const Job& job, std::string* spent,
                                    common::TLVPackage& pkg) {
  common::JsonValue resp;
  Json::Value& root = resp.GetRoot();
  int64_t end_time = job.IsFinished() ? job.endTime : apr_time_now();
  root["code"] = JobCode(job);
  root["errorMsg"] = common::AnsiToUtf8(job.errorMsg);
  root["message"] = common::AnsiToUtf8(job.message);
  root["jobId"] = job.jobId;
  root["appId"] = job.appId;
  root["agentId"] = job.agentId;
  root["exitCode"] = job.exitCode;
  root["totalLen"] = Json::Int64(job.totalLen);
  root["seq"] = job.seq;
  root["startTime"] = static_cast<double>(job.startTime / kUsPerMs);
  root["endTime"] = static_cast<double>(end_time / kUsPerMs);
  root["attachment"] = job.attachment;
  if (spent != nullptr) std::string().swap(*spent);

  common::JsonValue head;
  MakePubHead(head);
  const std::string head_text = head.ToFastString();
  std::string body = resp.ToUtf8String();
  const int32_t cut = FitResultFrame(resp, head_text.size(), body);
  if (cut != 0) {
    LOG_PRINT(LOG_WARN, "result of job %s too long, cut to %d bytes",
              common::EscapeForLog(job.jobId).c_str(), static_cast<int>(body.size()));
  }
  // Written out only when it is logged: a styled copy escapes every character beyond ASCII.
  if (LOG_ON(LOG_DEBUG)) {
    LOG_PRINT(LOG_DEBUG, "JobResp:%s%s", common::CRLF, common::IndentedForLog(resp).c_str());
  }
  // The document goes before the frame is built: the body and the frame are copies enough.
  resp = common::JsonValue();
  FillPackage(pkg, common::MSG_JOB_RESP, static_cast<uint32_t>(job.msgId), head_text, body);
  return cut;
}

bool MessageWrapper::ResultAlwaysFits(const Job& job) {
  size_t bound = kResultFixedBytes + common::Utf8StringBound(Host()->GetAgentId());  // the head
  for (const std::string* text : {&job.jobId, &job.appId, &job.agentId}) {
    bound += common::Utf8StringBound(*text);
  }
  for (const std::string* text : job.TextsInErrors()) bound += common::Utf8StringBound(*text);
  if (bound <= kResultRoom) return true;
  LOG_PRINT(LOG_WARN, "job fields too long for a result(%zu>%zu bytes)", bound, kResultRoom);
  return false;
}

std::string MessageWrapper::WrapHBBody() {
  Master* master = common::Singleton<Master>::GetInstance();
  common::SockAddress proxy = master->GetMasterAddr().proxy;
  std::optional<int32_t> proxy_host_id;
  if (!proxy.ip.empty()) proxy_host_id = master->GetProxyHostId(proxy);
  return WrapHBBody(master->GetHBMd5(), proxy_host_id, Host()->GetMetadata());
}

std::string MessageWrapper::WrapHWBody() {
  return WrapHWBody(common::Singleton<Master>::GetInstance()->GetHWMd5(), Host()->GetMetadata());
}

std::string MessageWrapper::WrapHBBody(const std::string& md5,
                                       const std::optional<int32_t>& proxy_host_id,
                                       const common::InstanceMetadata& metadata) {
  common::JsonValue body;
  Json::Value& root = body.GetRoot();
  const std::string& main_ip = common::Singleton<common::Config>::GetInstance()->GetMainIp();
  root["agent_id"] = Host()->GetAgentId();
  root["host_name"] = Host()->GetHostname();
  root["md5"] = md5;
  root["inner_ip"] = main_ip.empty() ? Host()->GetLocalIp() : main_ip;
  root["version"] = common::GetVersion();
  root["project_id"] = metadata.project_id;
  if (proxy_host_id) root["proxy_host_id"] = *proxy_host_id;
  if (LOG_ON(LOG_INFO)) {
    LOG_PRINT(LOG_INFO, "wrap HB package, request body is:%s%s", common::CRLF,
              common::IndentedForLog(body).c_str());
  }
  return body.ToFastString();
}

std::string MessageWrapper::WrapHWBody(const std::string& md5,
                                       const common::InstanceMetadata& metadata) {
  common::JsonValue body;
  Json::Value& root = body.GetRoot();
  root["agent_id"] = Host()->GetAgentId();
  root["md5"] = md5;
  root["os"] = Host()->GetOsName();
  root["os_release"] = Host()->GetOsVersion();
  root["os_arch"] = Host()->GetArch();
  root["version"] = common::GetVersion();
  root["cpu_core_num"] = Host()->GetLogicalCpuCount();
  root["cpu_model"] = Host()->GetCpuModel();
  root["memory"] = Json::UInt64(Host()->GetTotalMemoryMiB());
  root["host_alias_name"] = metadata.name;
  root["vpc_id"] = metadata.vpc_id;
  if (LOG_ON(LOG_INFO)) {
    LOG_PRINT(LOG_INFO, "wrap HW package, request body is:%s%s", common::CRLF,
              common::IndentedForLog(body).c_str());
  }
  return body.ToFastString();
}

int32_t MessageWrapper::ParsePackage(const common::TLVPackage& pkg, common::JsonValue& body) {
  const std::string_view payload = pkg.GetPayload();
  // Lengths come from the peer: never reach past the payload.
  size_t head_len = std::min<size_t>(pkg.GetPubHeadLen(), payload.size());
  size_t body_start =
      std::min<size_t>(uint64_t{pkg.GetPubHeadLen()} + pkg.GetMidLen(), payload.size());
  // Parsed and logged where they lie: a body of megabytes is not copied for a log line.
  const std::string_view head_text = payload.substr(0, head_len);
  const std::string_view body_text = payload.substr(body_start);
  common::JsonValue head;
  if (!head.Parse(head_text.data(), head_text.data() + head_text.size())) {
    LOG_PRINT(LOG_WARN, "PubHead is not JSON! PubHead[%s]",
              common::EscapeForLog(head_text).c_str());
    return -1;
  }
  if (!body_text.empty() && !body.Parse(body_text.data(), body_text.data() + body_text.size())) {
    LOG_PRINT(LOG_WARN, "Body is not JSON! Body[%s]", common::EscapeForLog(body_text).c_str());
    return -1;
  }
  LOG_PRINT(LOG_INFO, "type:%d,msgId:%d,body:%s", static_cast<int>(pkg.GetType()),
            static_cast<int>(pkg.GetMsgId()), common::EscapeForLog(body_text).c_str());
  return 0;
}

}  // namespace server

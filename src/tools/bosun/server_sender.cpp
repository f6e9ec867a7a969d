#include "tools/bosun/server_sender.h"

#include <apr_time.h>

#include <cstdlib>

#include "common/config.h"
#include "common/constants.h"
#include "common/hw_info.h"
#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/run_command.h"
#include "common/singleton.h"
#include "common/utils.h"
#include "tools/bosun/ctl_options.h"

namespace agent {

namespace {

constexpr int64_t kUsPerMs = 1000;

// The decimal number at the start of text (0 without digits), as the daemon's text holds it.
int32_t LeadingNumber(const std::string& text) {
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// "host:port" sets both; a part without ":" leaves them as they were.
void ParseHostPort(const std::string& part, std::string& host, int32_t& port) {
  size_t colon = part.find(':');
  if (colon == std::string::npos) return;
  host = part.substr(0, colon);
  port = LeadingNumber(part.substr(colon + 1));
}

}  // namespace

std::string ServerAddrInfo::ToString() const {
  return "[" + host + ":" + std::to_string(port) + "," + proxy_host + ":" +
         std::to_string(proxy_port) + "]";
}

void ServerAddrInfo::Parse(const std::string& text) {
  if (text.empty()) return;
  size_t comma = text.find(',');
  if (comma == std::string::npos) {
    ParseHostPort(text.substr(1), host, port);
    return;
  }
  ParseHostPort(text.substr(1, comma - 1), host, port);
  ParseHostPort(text.substr(comma + 1), proxy_host, proxy_port);
}

int32_t ServerSender::getServerAddrInfo() {
  const CtlOptions* options = common::Singleton<CtlOptions>::GetInstance();
  // This tool asks the running daemon for its status: the job server it is connected to.
  std::vector<std::string> argv = {options->root_dir() + common::BIN_DIR + "bosun", "-e",
                                   "GetStatus"};
  std::string out;
  common::RunSimple(argv, out);
  std::string text;
  common::JsonValue status;
  if (status.Parse(out) && status.GetRoot().isObject() &&
      status.GetRoot()["ServerHost"].isString()) {
    text = status.GetRoot()["ServerHost"].asString();
  }
  if (text.empty()) {
    LOG_PRINT(LOG_WARN, "getServerAddrInfo failed:%s", common::EscapeForLog(out).c_str());
    text = common::Singleton<common::Config>::GetInstance()->GetServerConnected();
    if (text.empty()) return -1;
  }
  server_.Parse(text);
  return 0;
}

int32_t ServerSender::Send(int32_t code, const std::string& text) {
  if (!record_) {
    record_ = std::make_unique<ProgressRecord>();
    record_->startTime = apr_time_now();
  }
  record_->code = code;
  record_->message = text + "\n";
  record_->totalLen += static_cast<int32_t>(text.size());
  common::TLVPackage pkg;
  BuildPackage(*record_, pkg);
  {
    common::MutexGuard guard(queue_mutex_);
    send_queue_.push_back(pkg);
  }
  record_->seq += 1;
  return 0;
}

int32_t ServerSender::BuildPackage(const ProgressRecord& record, common::TLVPackage& pkg) {
  const CtlOptions* options = common::Singleton<CtlOptions>::GetInstance();
  std::string agent_id = common::Singleton<common::HwInfo>::GetInstance()->GetAgentId();
  int64_t now_ms = apr_time_now() / kUsPerMs;

  common::JsonValue head;
  head.GetRoot()["agentId"] = agent_id;
  head.GetRoot()["ts"] = common::Int64ToString(now_ms);

  common::JsonValue body;
  Json::Value& root = body.GetRoot();
  root["agentId"] = agent_id;
  root["appId"] = options->app_id();
  root["code"] = record.code;
  root["endTime"] = static_cast<double>(now_ms);
  root["exitCode"] = 0;
  root["jobId"] = options->job_id();
  root["message"] = record.message;
  root["seq"] = record.seq;
  root["startTime"] = static_cast<double>(record.startTime / kUsPerMs);
  root["totalLen"] = record.totalLen;

  std::string head_text = head.ToFastString();
  std::string body_text = body.ToFastString();
  pkg.SetType(common::MSG_JOB_RESP).SetMsgId(0);
  pkg.SetPubHeadLen(static_cast<uint32_t>(head_text.size()));
  pkg.SetBodyLen(static_cast<uint32_t>(body_text.size()));
  pkg.SetPayload(head_text + body_text);
  LOG_PRINT(LOG_DEBUG, "send to server:%s%s", common::CRLF, body.ToStyledString().c_str());
  return 0;
}

std::deque<common::TLVPackage> ServerSender::Pending() {
  common::MutexGuard guard(queue_mutex_);
  return send_queue_;
}

bool ServerSender::HasPending() {
  common::MutexGuard guard(queue_mutex_);
  return !send_queue_.empty();
}

}  // namespace agent

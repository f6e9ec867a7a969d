/*
 * Carries progress lines to the job server over a WebSocket from a thread of its own. Send turns a
 * line into a package and queues it; the loop in Run connects while idle, services the client and
 * asks for a write while anything is pending, and SendNext takes one package off the queue per
 * call. The queue and unsent_ are shared between the threads under queue_mutex_, and WaitSent
 * polls both. getServerAddrInfo has to fill server_ before the thread starts, since Connect reads
 * it there.
 */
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
#include "platform/platform.h"
#include "tools/bosun/ctl_options.h"

namespace agent {

namespace {

constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kPassPauseUs = 100 * 1000;
// While part of a frame waits in the library for the connection to take it.
constexpr int64_t kBusyPassUs = 10 * 1000;
constexpr int64_t kConnectPauseUs = 1000 * 1000;

}  // namespace

ServerSender::ServerSender()
    : client_(&ServerSender::WsCallback, this, /*reads_messages=*/false) {}

ServerSender::~ServerSender() {
  // The loop uses the members, so it must have ended before they are destroyed; Join without Stop
  // would wait for a loop that has no reason to end.
  Stop();
  Join();
}

int32_t ServerSender::getServerAddrInfo() {
  const CtlOptions* options = common::Singleton<CtlOptions>::GetInstance();
  // This tool asks the running daemon for its status: the job server it is connected to.
  std::vector<std::string> argv = {options->root_dir() + common::BIN_DIR + "bosun", "-e",
                                   "GetStatus"};
  std::string out;
  // The child runs action 0, which main finishes before it reaches the progress sender, so it
  // starts no sender of its own. Only its output is judged: without an object holding a string
  // ServerHost, the address comes from the configuration.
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
  // Created with the first line, so all lines of a run share one startTime. queue_mutex_ does not
  // cover record_, so calls must stay on one thread.
  if (!record_) {
    record_ = std::make_unique<ProgressRecord>();
    record_->startTime = apr_time_now();
  }
  record_->code = code;
  record_->message = text + "\n";
  // A running sum without the added newlines: texts of 5 and 7 bytes report 5, then 12.
  record_->totalLen += static_cast<int32_t>(text.size());
  common::TLVPackage pkg;
  if (BuildPackage(*record_, pkg) == 0) {
    common::MutexGuard guard(queue_mutex_);
    send_queue_.push_back(std::move(pkg));
  }
  // Advances even when no package was built, so a dropped line shows as a gap in the numbers.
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
  // Milliseconds since the epoch stay far below 2^53, so the double holds them exactly.
  root["endTime"] = static_cast<double>(now_ms);
  root["exitCode"] = 0;
  root["jobId"] = options->job_id();
  root["message"] = record.message;
  root["seq"] = record.seq;
  root["startTime"] = static_cast<double>(record.startTime / kUsPerMs);
  root["totalLen"] = record.totalLen;

  const std::string head_text = head.ToFastString();
  const std::string body_text = body.ToFastString();
  if (pkg.Build(common::MSG_JOB_RESP, 0, head_text, body_text) != 0) {
    common::WsClient::LogDiscarded(common::TLVPackage::kHeaderLen + head_text.size() +
                                   body_text.size());
    return -1;
  }
  if (LOG_ON(LOG_DEBUG)) {
    LOG_PRINT(LOG_DEBUG, "send to server:%s%s", common::CRLF, common::IndentedForLog(body).c_str());
  }
  return 0;
}

std::deque<common::TLVPackage> ServerSender::Pending() {
  common::MutexGuard guard(queue_mutex_);
  return send_queue_;
}

bool ServerSender::WaitSent(int64_t timeout_us) {
  int64_t deadline = apr_time_now() + timeout_us;
  // Checked before the deadline, so an empty queue gives true even with a timeout of 0. The 50 ms
  // sleep can overrun the deadline slightly.
  while (HasPending()) {
    if (apr_time_now() >= deadline) return false;
    apr_sleep(kPassPauseUs / 2);
  }
  return true;
}

bool ServerSender::HasPending() {
  common::MutexGuard guard(queue_mutex_);
  // Both are read under one lock: a package just taken off the queue is already marked in unsent_,
  // so the sender never looks finished in between.
  return !send_queue_.empty() || unsent_;
}

void ServerSender::Run() {
  while (!IsStopped()) {
    if (state_ == common::STATE_IDLE) {
      Connect();
      if (SleepUnlessStopped(kConnectPauseUs)) break;
    }
    Service();
    // Must follow Service: SendNext sets unsent_ on taking a package, and this replaces it with
    // what the client really still holds.
    const bool unsent = Settle(client_.HoldsUnsent());
    if (SleepUnlessStopped(unsent ? kBusyPassUs : kPassPauseUs)) break;
  }
}

int32_t ServerSender::Connect() {
  if (state_ != common::STATE_IDLE) return 0;
  LOG_PRINT(LOG_INFO, "begin connect server......");
  // A failed attempt leaves the state idle, so Run tries again after its pauses.
  if (ws_connect(server_) == 0) state_ = common::STATE_CONNECTING;
  return 0;
}

int32_t ServerSender::Service() {
  client_.Service();
  if (!client_.HasConnection()) {
    DestroyVhost();
  } else if (HasPending()) {
    // Repeated each pass until nothing is pending, as a single request need not drain the queue.
    client_.RequestWrite();
  }
  return 0;
}

int32_t ServerSender::ws_init() { return client_.CreateContext(); }

int32_t ServerSender::DestroyVhost() {
  client_.DestroyVhost();
  return 0;
}

int32_t ServerSender::ws_connect(const common::ServerAddrInfo& server) {
  common::WsEndpoint endpoint;
  endpoint.host = server.host;
  endpoint.port = server.port;
  if (!server.proxy_host.empty()) {
    endpoint.proxy_host = server.proxy_host;
    endpoint.proxy_port = server.proxy_port;
  }
  const std::string& base_dir = common::Singleton<common::Config>::GetInstance()->GetBaseDir();
  endpoint.ca_file = platform::CaBundlePath(base_dir + common::PKI_DIR + "ca.pem");
  return client_.Connect(endpoint, server.ToFullString());
}

int ServerSender::WsCallback(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in,
                             size_t len) {
  return common::WsClient::HandleCallback(wsi, reason, in, len);
}

bool ServerSender::Settle(bool holds_unsent) {
  common::MutexGuard guard(queue_mutex_);
  unsent_ = holds_unsent;
  return unsent_;
}

int32_t ServerSender::SendNext() {
  return SendNext([this](const common::TLVPackage& pkg) { return client_.WriteFrame(pkg); });
}

int32_t ServerSender::SendNext(const FrameWriter& write) {
  common::TLVPackage pkg;
  {
    // The lock ends before the write, so a slow connection does not block Send on the other
    // thread.
    common::MutexGuard guard(queue_mutex_);
    if (send_queue_.empty()) return 0;
    pkg = std::move(send_queue_.front());
    send_queue_.pop_front();
    // In hand until the pass has seen what the library kept of it.
    unsent_ = true;
  }
  const size_t n = pkg.FrameLen();
  // The package has already left the queue, so one that is too large is dropped, not retried.
  if (!common::WsClient::FitsOneMessage(n)) return -1;
  int32_t written = write(pkg);
  // The length is cast to a signed type so that a result of -1 counts as less; compared as
  // unsigned it would look huge. A short write is only logged, and the package is not queued
  // again.
  if (written < static_cast<int64_t>(n)) {
    LOG_PRINT(LOG_WARN, "send failed, %d<%d", written, static_cast<int>(n));
  }
  return 0;
}

int32_t ServerSender::OnDisconnect() {
  // Back to idle, so Run reconnects; packages still queued stay there for the next connection.
  state_ = common::STATE_IDLE;
  return 0;
}

}  // namespace agent

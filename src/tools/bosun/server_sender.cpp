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
constexpr int64_t kPassPauseUs = 100 * 1000;
constexpr int64_t kConnectPauseUs = 1000 * 1000;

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

ServerSender::ServerSender() : client_(&ServerSender::WsCallback, this) {}

ServerSender::~ServerSender() {
  Stop();
  Join();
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

bool ServerSender::WaitSent(int64_t timeout_us) {
  int64_t deadline = apr_time_now() + timeout_us;
  while (HasPending()) {
    if (apr_time_now() >= deadline) return false;
    apr_sleep(kPassPauseUs / 2);
  }
  return true;
}

bool ServerSender::HasPending() {
  common::MutexGuard guard(queue_mutex_);
  return !send_queue_.empty();
}

void ServerSender::Run() {
  while (!IsStopped()) {
    if (state_ == common::STATE_IDLE) {
      Connect();
      if (SleepUnlessStopped(kConnectPauseUs)) break;
    }
    Service();
    if (SleepUnlessStopped(kPassPauseUs)) break;
  }
}

int32_t ServerSender::Connect() {
  if (state_ != common::STATE_IDLE) return 0;
  LOG_PRINT(LOG_INFO, "begin connect server......");
  if (ws_init() != 0) {
    LOG_PRINT(LOG_WARN, "ws_init failed:%s", server_.ToString().c_str());
  } else if (ws_connect(server_) != 0) {
    LOG_PRINT(LOG_WARN, "ws_connect failed:%s", server_.ToString().c_str());
  } else {
    state_ = common::STATE_CONNECTING;
  }
  return 0;
}

int32_t ServerSender::Service() {
  client_.Service();
  if (wsi_ == nullptr) {
    DestroyVhost();
  } else if (HasPending()) {
    lws_callback_on_writable(wsi_);
  }
  return 0;
}

int32_t ServerSender::ws_init() { return client_.CreateContext(); }

int32_t ServerSender::ws_connect(const ServerAddrInfo& server) {
  common::WsEndpoint endpoint;
  endpoint.host = server.host;
  endpoint.port = server.port;
  if (!server.proxy_host.empty()) {
    endpoint.proxy_host = server.proxy_host;
    endpoint.proxy_port = server.proxy_port;
  }
  if (client_.CreateVhost(endpoint) != 0) return -1;
  LOG_PRINT(LOG_INFO, "connect to:%s", server.ToString().c_str());
  wsi_ = client_.ConnectClient(endpoint, &wsi_);
  return wsi_ == nullptr ? -1 : 0;
}

int ServerSender::WsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                             size_t len) {
  auto* sender = static_cast<ServerSender*>(common::WsClient::Owner(wsi));
  if (sender == nullptr) return 0;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      if (in != nullptr) {
        LOG_PRINT(LOG_WARN, "Connect error:%s",
                  common::EscapeForLog(static_cast<const char*>(in)).c_str());
      }
      break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      sender->state_ = common::STATE_CONNECTED;
      LOG_PRINT(LOG_INFO, "Connect ok");
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
      // One-way link: what the job server sends is dropped.
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      sender->SendNext();
      lws_callback_on_writable(wsi);
      break;
    case LWS_CALLBACK_WSI_DESTROY:
      // Only the sender's own connection: the library may also end one it gave up on inside
      // the connect call.
      if (wsi == sender->wsi_) sender->OnDisconnect();
      LOG_PRINT(LOG_WARN, "Disconnected");
      break;
    default:
      LOG_PRINT(LOG_DEBUG, "Ignore:%d", static_cast<int>(reason));
      break;
  }
  return 0;
}

int32_t ServerSender::SendNext() {
  common::TLVPackage pkg;
  {
    common::MutexGuard guard(queue_mutex_);
    if (send_queue_.empty()) return 0;
    pkg = send_queue_.front();
    send_queue_.pop_front();
  }
  std::string frame = pkg.Serialize();
  int64_t n = static_cast<int64_t>(frame.size());
  if (n + static_cast<int64_t>(common::WsClient::kHeadroom) > kMaxFrameWithHeadroom) {
    LOG_PRINT(LOG_WARN, "message too long, discarded:%d",
              static_cast<int>(n + common::WsClient::kHeadroom));
    return -1;
  }
  int32_t written = common::WsClient::WriteFrame(wsi_, frame);
  if (written < n) {
    LOG_PRINT(LOG_WARN, "send failed, %d<%d", written, static_cast<int>(n));
  }
  return 0;
}

int32_t ServerSender::OnDisconnect() {
  wsi_ = nullptr;
  state_ = common::STATE_IDLE;
  return 0;
}

int32_t ServerSender::DestroyVhost() {
  client_.DestroyVhost();
  return 0;
}

}  // namespace agent

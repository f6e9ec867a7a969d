#include "tools/bosun/inner_client.h"

#include <apr_network_io.h>
#include <apr_time.h>
#include <json/writer.h>

#include <iostream>

#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/tlv_package.h"

namespace agent {

namespace {

// A reply lists at most the daemon's jobs, a dozen values each: room for some 20000 of them.
constexpr size_t kMaxReplyValues = 262144;

// The reply's member name, or null when the reply is no object (the daemon always sends one,
// but a reply that is something else must not end the tool).
const Json::Value& Member(const common::JsonValue& reply, const char* name) {
  static const Json::Value kNull;
  const Json::Value& root = reply.GetRoot();
  if (!root.isObject()) return kNull;
  return root[name];
}

// A member shown as plain text: a string as it is (control characters escaped, since it
// reaches the operator's terminal), nothing for null, anything else in its compact JSON form.
std::string MemberText(const Json::Value& value) {
  if (value.isNull()) return "";
  if (value.isString()) return common::EscapeForLog(value.asString(), std::string::npos);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void PrintLine(const std::string& text) { std::cout << text << std::endl; }

// The JSON library's stream form with its default settings: one member per line, tabs.
int PrintIndented(const common::JsonValue& reply, const char* name) {
  std::cout << Member(reply, name) << std::endl;
  return 0;
}

void PrintConnectFailed() { PrintLine("connect to inner listener failed"); }

}  // namespace

InnerClient::InnerClient()
    : printers{
          {"SetLogLevel", &InnerClient::PrintSetLogLevel},
          {"GetLogLevel", &InnerClient::PrintLogLevel},
          {"GetConfig", &InnerClient::PrintConfig},
          {"GetStatus", &InnerClient::PrintStatus},
          {"GetAgentInfo", &InnerClient::PrintAgentInfo},
          {"GetJobs", &InnerClient::PrintJobs},
          {"GetProcessInfo", &InnerClient::PrintProcessInfo},
      } {}

int InnerClient::Connect(const std::string& host, uint16_t port, int32_t timeout_sec) {
  apr_sockaddr_t* addr = nullptr;
  if (ResolveAddr(addr, host, port) != 0 || addr == nullptr) {
    PrintLine("create localAddr failed");
    return -1;
  }
  if (Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP) != 0) {
    PrintConnectFailed();
    return -1;
  }
  if (NetWorker::Connect(addr) != 0 || SetTimeoutSec(timeout_sec) != 0) {
    Close();
    PrintConnectFailed();
    return -1;
  }
  deadline_ = apr_time_now() + apr_time_from_sec(timeout_sec);
  return 0;
}

int32_t InnerClient::LimitToDeadline() {
  int64_t left = deadline_ - apr_time_now();
  if (left <= 0) return -1;
  return SetTimeout(left) == 0 ? 0 : -1;
}

int InnerClient::Call(const std::string& func, const std::string& args) {
  auto printer = printers.find(func);
  if (printer == printers.end()) {
    PrintLine("no func " + func + " is found");
    Close();
    return -1;
  }
  common::JsonValue request;
  request.GetRoot()["func"] = func;
  request.GetRoot()["args"] = args;
  std::string text = request.ToFastString();
  common::TLVPackage out;
  if (out.Build(common::MSG_INNER, 0, "", text) != 0 ||
      common::TLVPackage::Send(this, out) != 0) {
    PrintLine("Send failed:" + text);
    Close();
    return -1;
  }

  // Each receive waits only for what is left of the whole exchange: a peer that trickles
  // its reply a byte at a time cannot hold the tool beyond it.
  common::TLVPackage in;
  int32_t rc = 1;
  while (rc == 1) rc = LimitToDeadline() == 0 ? common::TLVPackage::Recv(this, in) : 0;
  if (rc != 2) {
    PrintLine("Recv data error");
    Close();
    return -1;
  }
  common::JsonValue reply;
  if (!reply.Parse(in.GetPayload(), kMaxReplyValues)) {
    PrintLine("Recv data error: " + common::EscapeForLog(in.GetPayload(), std::string::npos));
    Close();
    return -1;
  }
  printer->second(reply);
  Close();
  return 0;
}

int InnerClient::PrintSetLogLevel(const common::JsonValue& reply) {
  PrintLine(MemberText(Member(reply, "msg")));
  return 0;
}

int InnerClient::PrintLogLevel(const common::JsonValue& reply) {
  PrintLine("LogLevel:" + MemberText(Member(reply, "level")));
  return 0;
}

int InnerClient::PrintConfig(const common::JsonValue& reply) {
  return PrintIndented(reply, "config");
}

int InnerClient::PrintStatus(const common::JsonValue& reply) {
  return PrintIndented(reply, "Status");
}

int InnerClient::PrintAgentInfo(const common::JsonValue& reply) {
  return PrintIndented(reply, "AgentInfo");
}

int InnerClient::PrintJobs(const common::JsonValue& reply) { return PrintIndented(reply, "Jobs"); }

int InnerClient::PrintProcessInfo(const common::JsonValue& reply) {
  return PrintIndented(reply, "ProcessInfo");
}

}  // namespace agent

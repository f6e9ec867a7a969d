#include "server/inner_listener.h"

#include <apr_network_io.h>

#include <memory>

#include "common/json_value.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/tlv_package.h"

namespace server {

namespace {

constexpr int32_t kBacklog = 10;
// Bounds how long one client can hold the main loop, per receive and per send.
constexpr int32_t kTimeoutSec = 3;

// A request member as text: strings as they are, numbers and booleans in their text form.
// False for a member that is absent, null, an array or an object.
bool MemberText(const Json::Value& document, const char* name, std::string& text) {
  const Json::Value& member = document[name];
  if (member.isNull() || member.isArray() || member.isObject()) return false;
  text = member.asString();
  return true;
}

}  // namespace

InnerListener::InnerListener() {
  // The control functions register here under their wire names: SetLogLevel, GetLogLevel,
  // GetAgentInfo, GetConfig, GetStatus, GetJobs, GetProcessInfo.
}

InnerListener::~InnerListener() {
  if (listener_.GetSocket() != nullptr) {
    common::Singleton<common::PollSet>::GetInstance()->DelSocket(listener_.GetSocket());
  }
}

int32_t InnerListener::Init(const std::string& ip, uint16_t port) {
  apr_sockaddr_t* addr = nullptr;
  if (listener_.ResolveAddr(addr, ip, port) != 0) {
    LOG_PRINT(LOG_ERROR, "create localAddr failed");
    return -1;
  }
  if (addr == nullptr || listener_.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP) != 0 ||
      listener_.SetOpt(APR_SO_REUSEADDR, 1) != 0 || listener_.SetTimeoutSec(kTimeoutSec) != 0 ||
      listener_.Bind(addr) != 0 || listener_.Listen(kBacklog) != 0) {
    LOG_PRINT(LOG_ERROR, "Create client listener failed:%d", static_cast<int>(port));
    listener_.Close();
    return -1;
  }
  if (common::Singleton<common::PollSet>::GetInstance()->AddSocket(listener_.GetSocket(), this) !=
      0) {
    LOG_PRINT(LOG_ERROR, "Add inner listener to poll failed");
    listener_.Close();
    return -1;
  }
  LOG_PRINT(LOG_INFO, "Add inner listener to poll successful(%s:%d)", ip.c_str(),
            static_cast<int>(port));
  return 0;
}

int32_t InnerListener::OnEvent() {
  auto conn = std::make_unique<common::NetWorker>();
  if (listener_.Accept(conn.get()) != 0) {
    LOG_PRINT(LOG_ERROR, "Accept connect failed");
    return -1;
  }
  // An accepted socket does not inherit the listener's time-out here: give it explicitly.
  conn->SetTimeoutSec(kTimeoutSec);
  common::TLVPackage request;
  if (common::TLVPackage::Recv(conn.get(), request) != 2) {
    LOG_PRINT(LOG_ERROR, "recv data failed");
    return -1;
  }
  if (request.GetType() != common::MSG_INNER) {
    LOG_PRINT(LOG_ERROR, "msg type error:%d ! only support inner type",
              static_cast<int>(request.GetType()));
    return -1;
  }
  return Dispatch(conn.get(), request.GetPayload());
  // The connection closes as conn goes out of scope, after the reply or without one.
}

int32_t InnerListener::Dispatch(common::NetWorker* conn, const std::string& payload) {
  std::string level_name;
  if (common::Singleton<common::Logger>::GetInstance()->GetLevel(level_name) == LOG_DEBUG) {
    LOG_PRINT(LOG_INFO, "recv data (%d): %s", static_cast<int>(payload.size()), payload.c_str());
  }
  common::JsonValue document;
  if (!document.Parse(payload)) {
    LOG_PRINT(LOG_WARN, "json value is not JSON![%s]", payload.c_str());
    return -1;
  }
  const Json::Value& root = document.GetRoot();
  std::string func;
  std::string args;
  if (!root.isObject() || !MemberText(root, "func", func) || !MemberText(root, "args", args)) {
    LOG_PRINT(LOG_WARN, "error to get func and args");
    return -1;
  }
  auto command = commands_.find(func);
  if (command == commands_.end()) {
    LOG_PRINT(LOG_WARN, "op type not supprot: %s", func.c_str());
    return 0;
  }
  command->second(conn, args);
  return 0;
}

}  // namespace server

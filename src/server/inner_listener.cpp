#include "server/inner_listener.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_time.h>

#include <utility>

#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/singleton.h"

namespace server {

namespace {

// Connections that the system completes before the next pass accepts them. A burst larger than
// the backlog has its connection attempts dropped, and every client in it (an honest one
// among silent ones) then waits a second or more for its retry: hold as many as are served.
constexpr int32_t kBacklog = static_cast<int32_t>(InnerListener::kMaxConnections);
// Connections accepted per readiness of the listening socket: the whole backlog, at a few
// microseconds each, so that one poll stays short even while clients keep connecting.
constexpr size_t kAcceptsPerEvent = InnerListener::kMaxConnections;
// A request is {"func": ..., "args": ...}: one of more values is refused before it is built.
constexpr size_t kMaxRequestValues = 256;

// A request member as text: strings as they are, numbers and booleans in their text form.
// False for a member that is absent, null, an array or an object.
bool MemberText(const Json::Value& document, const char* name, std::string& text) {
  return common::HasMember(document, name) && common::ReadTextMember(document, name, text);
}

}  // namespace

InnerListener::InnerListener()
    : InnerListener([] { return static_cast<int64_t>(apr_time_now()); }, kMaxHeldBytes) {}

InnerListener::InnerListener(Clock clock, size_t max_held_bytes,
                             const std::vector<std::pair<const char*, CmdFunc>>& functions)
    : clock_(std::move(clock)), max_held_bytes_(max_held_bytes) {
  for (const auto& function : functions) commands_[function.first] = function.second;
}

InnerListener::~InnerListener() {
  connections_.clear();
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
      listener_.SetOpt(APR_SO_REUSEADDR, 1) != 0 || listener_.SetTimeout(0) != 0 ||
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
  common::PollSet* pollset = common::Singleton<common::PollSet>::GetInstance();
  for (size_t i = 0; i < kAcceptsPerEvent; ++i) {
    auto conn = std::make_unique<ControlConnection>(*this, Now());
    int32_t rc = listener_.Accept(&conn->Socket());
    if (APR_STATUS_IS_EAGAIN(rc)) return 0;
    if (rc != 0) {
      LOG_PRINT(LOG_ERROR, "Accept connect failed");
      return -1;
    }
    // Never waits on the client: reads and writes take what is there.
    if (conn->Socket().SetTimeout(0) != 0 ||
        pollset->AddSocket(conn->Socket().GetSocket(), conn.get()) != 0) {
      conn->Socket().Close();  // never polled: nothing to take out of the pollset
      continue;
    }
    connections_.push_back(std::move(conn));
    if (OpenConnections() > kMaxConnections) {
      for (auto& oldest : connections_) {
        if (oldest->GetPhase() == ControlConnection::Phase::kDone) continue;
        LOG_PRINT(LOG_WARN, "too many control connections(%d), close the oldest",
                  static_cast<int>(kMaxConnections));
        oldest->Close();
        break;
      }
    }
    // A client usually sends its request right after connecting: serve it in this pass.
    connections_.back()->OnEvent();
  }
  return 0;
}

void InnerListener::CheckConnections() {
  int64_t now = Now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    (*it)->Check(now);
    if ((*it)->GetPhase() == ControlConnection::Phase::kDone) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void InnerListener::HeldChanged(size_t before, size_t after) {
  held_bytes_ = held_bytes_ - before + after;
  if (after <= before) return;
  // Closing reports back here with less held, which ends nothing further.
  for (auto& oldest : connections_) {
    if (held_bytes_ <= max_held_bytes_) return;
    if (oldest->GetPhase() == ControlConnection::Phase::kDone || oldest->HeldBytes() == 0) {
      continue;
    }
    LOG_PRINT(LOG_WARN, "control connections hold more than %zu bytes, close the oldest",
              max_held_bytes_);
    oldest->Close();
  }
}

size_t InnerListener::OpenConnections() const {
  size_t open = 0;
  for (const auto& conn : connections_) {
    if (conn->GetPhase() != ControlConnection::Phase::kDone) ++open;
  }
  return open;
}

bool InnerListener::Serve(const common::TLVPackage& request, ControlReply& reply) {
  if (request.GetType() != common::MSG_INNER) {
    LOG_PRINT(LOG_ERROR, "msg type error:%d ! only support inner type",
              static_cast<int>(request.GetType()));
    return false;
  }
  // The whole payload is the request document; request texts are escaped in log lines.
  const std::string& payload = request.GetPayload();
  std::string level_name;
  if (common::Singleton<common::Logger>::GetInstance()->GetLevel(level_name) == LOG_DEBUG) {
    LOG_PRINT(LOG_INFO, "recv data (%d): %s", static_cast<int>(payload.size()),
              common::EscapeForLog(payload).c_str());
  }
  common::JsonValue document;
  if (!document.Parse(payload, kMaxRequestValues)) {
    LOG_PRINT(LOG_WARN, "json value is not JSON![%s]", common::EscapeForLog(payload).c_str());
    return false;
  }
  const Json::Value& root = document.GetRoot();
  std::string func;
  std::string args;
  if (!root.isObject() || !MemberText(root, "func", func) || !MemberText(root, "args", args)) {
    LOG_PRINT(LOG_WARN, "error to get func and args");
    return false;
  }
  auto command = commands_.find(func);
  if (command == commands_.end()) {
    LOG_PRINT(LOG_WARN, "op type not supprot: %s", common::EscapeForLog(func).c_str());
    return false;
  }
  command->second(args, reply);
  return true;
}

}  // namespace server

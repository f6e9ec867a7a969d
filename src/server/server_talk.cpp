#include "server/server_talk.h"

#include <apr_time.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/config.h"
#include "common/constants.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/proxy_attempts.h"
#include "common/singleton.h"
#include "common/sock_address.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "server/handler_registry.h"
#include "server/master.h"
#include "server/message_wrapper.h"

namespace server {

namespace {

constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kIdleWaitUs = 3 * kUsPerSec;       // before Connect on an idle link
constexpr int64_t kCandidateWaitUs = 3 * kUsPerSec;  // before each candidate
constexpr int64_t kBusyPassUs = 10000;               // packages wait on a connected link
constexpr int64_t kQuietPassUs = 500000;
constexpr int32_t kFirstHbLow = 60;  // the second heartbeat 60 to 119 s after the first
constexpr int32_t kFirstHbHigh = 120;
constexpr int32_t kHbIntervalSec = 120;
constexpr const char* kConnectedKey = "server_connected=";
// How long SaveQueue waits for the link to settle acknowledgements, and how often it looks.
constexpr int64_t kSaveSettleUs = kUsPerSec;
constexpr int64_t kSaveSettlePollUs = 5000;

common::WsEndpoint EndpointOf(const common::ServerAddrInfo& server) {
  const std::string& base_dir = common::Singleton<common::Config>::GetInstance()->GetBaseDir();
  return common::WsEndpoint{server.host, server.port, server.proxy_host, server.proxy_port,
                            platform::CaBundlePath(base_dir + common::PKI_DIR + "ca.pem")};
}

}  // namespace

ServerTalk::ServerTalk()
    : reconnect_(false),
      write_([this](const common::TLVPackage& pkg) { return client_.WriteFrame(pkg); }),
      holds_unsent_([this] { return client_.HoldsUnsent(); }),
      wire_([this] { return client_.Wire(); }),
      closed_wire_([this] { return client_.ClosedWire(); }),
      client_(&ServerTalk::WsCallback, this, /*reads_messages=*/true) {}

ServerTalk::~ServerTalk() {
  Stop();
  Join();
}

void ServerTalk::SaveQueue() {
  // Two passes of the link thread, the second begun after this call: each settles what the
  // job server's side has acknowledged by then. Bounded: a busy link thread costs at most
  // a few packages sent twice.
  saving_.store(true);
  if (running_.load()) {
    const uint64_t seen = passes_.load();
    const int64_t give_up = apr_time_now() + kSaveSettleUs;
    while (running_.load() && passes_.load() < seen + 2 && apr_time_now() < give_up) {
      apr_sleep(kSaveSettlePollUs);
    }
  }
  send_log_.Save();
}

void ServerTalk::SetReconnect(bool reconnect) { reconnect_.store(reconnect); }

bool ServerTalk::TakeReconnect() { return reconnect_.exchange(false); }

common::ServerAddrInfo ServerTalk::GetServerAddrInfo() {
  common::MutexGuard guard(state_mutex_);
  return server_;
}

void ServerTalk::SetServerAddrInfo(const common::ServerAddrInfo& server) {
  common::MutexGuard guard(state_mutex_);
  server_ = server;
}

common::CONNECT_STATE ServerTalk::GetState() {
  common::MutexGuard guard(state_mutex_);
  return state_;
}

int64_t ServerTalk::GetConnectTime() {
  common::MutexGuard guard(state_mutex_);
  return connect_time_;
}

void ServerTalk::SetState(common::CONNECT_STATE state) {
  {
    common::MutexGuard guard(state_mutex_);
    state_ = state;
  }
  send_log_.SetConnected(state == common::STATE_CONNECTED);
}

void ServerTalk::Run() {
  running_.store(true);
  while (!IsStopped() && TakeOverStep()) {
  }
  while (!IsStopped()) {
    if (GetState() == common::STATE_IDLE) {
      if (SleepUnlessStopped(kIdleWaitUs)) break;
      Connect();
    }
    const int64_t pause = Pass();
    passes_.fetch_add(1);
    SleepUnlessStopped(pause);
  }
  running_.store(false);
}

int64_t ServerTalk::Pass() {
  // What the system still holds at the end is saved for the next worker: it must not go out
  // after the process has gone, as well.
  if (saving_.load()) client_.ResetOnClose();
  Heartbeat();
  client_.Service();
  if (!client_.HasConnection()) DestroyVhost();
  const bool connected = GetState() == common::STATE_CONNECTED;
  if (connected) Settle(holds_unsent_());
  send_log_.LearnSizes(kSizesPerPass);
  send_log_.RemoveAgain();
  // A frame the library still holds part of is still queued, and so is what waits for its
  // acknowledgement: the pace stays busy to see it come.
  const bool queued = connected && !send_log_.Empty();
  if (queued) client_.RequestWrite();
  return PassPauseUs(connected, queued);
}

int64_t ServerTalk::PassPauseUs(bool connected, bool queued) {
  return connected && queued ? kBusyPassUs : kQuietPassUs;
}

int32_t ServerTalk::Connect() {
  if (GetState() != common::STATE_IDLE) return 0;
  reconnect_.store(false);
  std::vector<ServerInfo> servers;
  common::Singleton<Master>::GetInstance()->GetServerList(servers);
  if (servers.empty()) return 0;
  LOG_PRINT(LOG_INFO, "[Agent->Server] begin connect......");
  std::vector<common::SockAddress> proxies;
  common::Singleton<common::Config>::GetInstance()->GetProxies(proxies);
  TryCandidates(BuildCandidates(std::move(servers), std::move(proxies)));
  return 0;
}

ServerTalk::Candidates ServerTalk::BuildCandidates(std::vector<ServerInfo> servers,
                                                   std::vector<common::SockAddress> proxies) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  common::ShuffleWithRand(proxies);
  common::ShuffleWithRand(servers);
  Candidates candidates;
  // Every pairing is listed, so no visit ends the walk.
  common::TryEachTarget(servers, proxies,
                        [&](const ServerInfo& server, const common::SockAddress* proxy) {
                          common::ServerAddrInfo candidate;
                          candidate.host = server.outer_ip;
                          candidate.port = server.outer_port;
                          if (proxy != nullptr) {
                            candidate.proxy_host = proxy->ip;
                            candidate.proxy_port = proxy->port;
                          }
                          candidates.push_back(candidate);
                          return false;
                        });
  return candidates;
}

int32_t ServerTalk::TryCandidates(const Candidates& candidates) {
  const common::ServerAddrInfo* chosen = nullptr;
  for (const common::ServerAddrInfo& candidate : candidates) {
    if (SleepUnlessStopped(kCandidateWaitUs)) return -1;
    if (ws_connect(candidate) == 0) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen == nullptr) {
    LOG_PRINT(LOG_WARN, "connect to all server failed:%d", static_cast<int>(candidates.size()));
    return -1;
  }
  ConnectionStarted(*chosen);
  return 0;
}

void ServerTalk::ConnectionStarted(const common::ServerAddrInfo& chosen) {
  SetServerAddrInfo(chosen);
  common::Singleton<common::Config>::GetInstance()->UpdateKey(
      kConnectedKey + chosen.ToString(), kConnectedKey);
  {
    common::MutexGuard guard(state_mutex_);
    state_ = common::STATE_CONNECTING;
    connect_time_ = apr_time_now();
  }
  send_log_.SetConnected(false);
  first_hb_ = true;
}

int32_t ServerTalk::Heartbeat() { return Heartbeat(apr_time_now()); }

int32_t ServerTalk::Heartbeat(int64_t now_us) {
  if (GetState() != common::STATE_CONNECTED) return 0;
  int32_t interval = kHbIntervalSec;
  if (first_hb_) {
    interval = common::RandomInRange(kFirstHbLow, kFirstHbHigh);
    first_hb_ = false;
    LOG_PRINT(LOG_INFO, "do first heart beat, intv:%d", interval);
  } else {
    // Due at its time, or at once when the clock went back so far that it would be late.
    const bool due = next_hb_time_ <= now_us || next_hb_time_ - now_us >= kHbIntervalSec * kUsPerSec;
    if (!due) return 0;
    LOG_PRINT(LOG_INFO, "do heart beat, intv:%d", interval);
  }
  next_hb_time_ = now_us + static_cast<int64_t>(interval) * kUsPerSec;
  common::TLVPackage pkg;
  MessageWrapper::WrapAgentHB(pkg);
  Enqueue(std::move(pkg));
  return 0;
}

int32_t ServerTalk::ws_init() { return client_.CreateContext(); }

int32_t ServerTalk::ws_connect(const common::ServerAddrInfo& server) {
  return client_.Connect(EndpointOf(server), server.ToString());
}

int ServerTalk::WsCallback(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in,
                           size_t len) {
  return common::WsClient::HandleCallback(wsi, reason, in, len);
}

void ServerTalk::OnEstablished() { SetState(common::STATE_CONNECTED); }

int32_t ServerTalk::OnWriteable() {
  if (TakeReconnect()) {
    LOG_PRINT(LOG_INFO, "will reconnect to server...");
    return -1;
  }
  // A job server that has gone already would swallow the package: keep it for the next
  // connection instead.
  if (!send_log_.Empty() && client_.PeerClosed()) {
    LOG_PRINT(LOG_WARN, "job server gone, close before sending");
    return -1;
  }
  // The queue is being saved: what is not written now goes with the next worker.
  if (!saving_.load()) SendPass(apr_time_now);
  return 0;
}

int32_t ServerTalk::OnRecv(std::string message) {
  constexpr size_t kHeaderLen = common::TLVPackage::kHeaderLen;
  const size_t len = message.size();
  if (len < kHeaderLen) {
    LOG_PRINT(LOG_WARN, "recv:%d<%d", static_cast<int>(len), static_cast<int>(kHeaderLen));
    return -1;
  }
  // In 64 bits: lengths whose sum passes 32 bits are too long, never a short frame.
  const uint64_t frame_len = recv_pkg_.DecodeHeaderFrom(message.data());
  if (recv_pkg_.magicNumber != common::TLVPackage::kMagic) {
    LOG_PRINT(LOG_WARN, "magicNumber wrong! %d", static_cast<int>(recv_pkg_.magicNumber));
    recv_pkg_.Reset();
    return -1;
  }
  if (!common::TLVPackage::CheckFrameLen(frame_len)) {
    recv_pkg_.Reset();
    return -1;
  }
  if (len < frame_len) {
    LOG_PRINT(LOG_WARN, "already recv:%d, should recv:%d", static_cast<int>(len),
              static_cast<int>(frame_len));
    recv_pkg_.Reset();
    return -1;
  }
  recv_pkg_.ParseFrom(std::move(message));
  const std::string& payload = recv_pkg_.GetPayload();
  // Escaped where it lies: a head of megabytes is not copied for a log line.
  const std::string_view pub_head = std::string_view(payload).substr(
      0, std::min<size_t>(recv_pkg_.pubHeadLen, payload.size()));
  LOG_PRINT(LOG_INFO, "[Server->Agent] agent recv [%d,%d,%d,%d,%d] pubHead:%s",
            static_cast<int>(recv_pkg_.type), static_cast<int>(recv_pkg_.msgId),
            static_cast<int>(recv_pkg_.pubHeadLen), static_cast<int>(recv_pkg_.midLen),
            static_cast<int>(recv_pkg_.bodyLen), common::EscapeForLog(pub_head).c_str());
  if (dispatch_) {
    dispatch_(recv_pkg_);
  } else {
    common::Singleton<HandlerRegistry>::GetInstance()->Dispatch(std::move(recv_pkg_));
  }
  recv_pkg_.Reset();
  return 0;
}

int32_t ServerTalk::SendPass(const Clock& now) {
  send_log_.Handed(holds_unsent_());
  const int64_t start = now();
  int32_t count = 0;
  int64_t bytes = 0;
  const FrameWriter counted = [this, &count, &bytes](const common::TLVPackage& pkg) {
    ++count;
    bytes += static_cast<int64_t>(pkg.FrameLen());
    return write_(pkg);
  };
  int32_t result = 0;
  while (count < kPassPackages && bytes < kPassBytes && now() - start < kPassUs) {
    const int32_t before = count;
    if (SendOne(counted) != 0) {
      result = -1;
      break;
    }
    // Nothing to write, or one still on its way.
    if (count == before) break;
    // What the system did not take goes out as the connection becomes writeable again; until
    // then nothing follows the frame.
    if (holds_unsent_()) break;
    // Taken whole: where the stream stands now is where this frame ends, so that it is
    // released as soon as its own bytes are acknowledged, not those of the whole pass.
    send_log_.Settle(false, wire_());
  }
  // A frame the library held part of is marked once it has passed all of it on.
  if (count > 0) Settle(holds_unsent_());
  return result;
}

void ServerTalk::Settle(bool holds_unsent) {
  send_log_.Settle(holds_unsent, wire_());
}

int32_t ServerTalk::OnDisconnect() {
  send_log_.ConnectionEnded(closed_wire_());
  SetState(common::STATE_IDLE);
  return 0;
}

int32_t ServerTalk::DestroyVhost() {
  client_.DestroyVhost();
  return 0;
}

}  // namespace server
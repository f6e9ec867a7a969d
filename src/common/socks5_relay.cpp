#include "common/socks5_relay.h"

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_portable.h>
#include <apr_pools.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "common/logger.h"
#include "common/net_worker.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kPumpChunk = 65536;
// How long one blocked send waits before it looks at the stop flag again.
constexpr int64_t kSendSliceUs = 200000;
// Pumping has no deadline: a slow reader holds its sender back, and the stop flag ends it.
constexpr int64_t kNoDeadline = -1;

constexpr char kVersion = 5;
constexpr char kNoAuth = 0;
constexpr char kCmdConnect = 1;
constexpr char kAtypIpv4 = 1;
constexpr char kAtypName = 3;
constexpr char kAtypIpv6 = 4;

// The four bytes of a dotted IPv4 address text; false for anything else (names, IPv6).
bool ParseIpv4(const std::string& text, unsigned char out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos || end - pos > 3) return false;
    int value = std::atoi(text.substr(pos, end - pos).c_str());
    if (value > 255) return false;
    out[i] = static_cast<unsigned char>(value);
    if (i < 3) {
      if (end >= text.size() || text[end] != '.') return false;
      pos = end + 1;
    } else if (end != text.size()) {
      return false;
    }
  }
  return true;
}

// Steady, so that a step's deadline moves neither with the wall clock nor with partial I/O.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sets the socket's time-out to what is left until deadline; false (nothing set) once it has
// passed. Without a deadline the socket keeps its time-out.
bool ArmUntil(NetWorker& sock, int64_t deadline) {
  if (deadline == kNoDeadline) return true;
  int64_t left = deadline - NowUs();
  return left > 0 && sock.SetTimeout(left) == 0;
}

// A pollset that cannot take or drop a socket leaves the relay blind: the caller gives up.
bool PollsetChanged(apr_status_t rc, const char* what) {
  if (rc == APR_SUCCESS) return true;
  LOG_PRINT(LOG_WARN, "socks5 relay: pollset %s failed: %s", what, AprErrorText(rc).c_str());
  return false;
}

// Adds sock to the pollset, waiting for input; data comes back with the event. False (logged)
// on failure.
bool Watch(apr_pollset_t* pollset, apr_pool_t* pool, apr_socket_t* sock, void* data) {
  apr_pollfd_t pfd{};
  pfd.p = pool;
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.reqevents = APR_POLLIN;
  pfd.desc.s = sock;
  pfd.client_data = data;
  return PollsetChanged(apr_pollset_add(pollset, &pfd), "add");
}

// Removes sock from the pollset; false (logged) on failure.
bool Unwatch(apr_pollset_t* pollset, apr_socket_t* sock) {
  apr_pollfd_t pfd{};
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.desc.s = sock;
  return PollsetChanged(apr_pollset_remove(pollset, &pfd), "remove");
}

}  // namespace

Socks5Relay::Socks5Relay() = default;

Socks5Relay::~Socks5Relay() {
  stopping_.store(true);
  if (pollset_ != nullptr) apr_pollset_wakeup(pollset_);
  {
    MutexGuard guard(proxy_mutex_);
    if (proxy_ && proxy_->GetSocket() != nullptr) {
      apr_socket_shutdown(proxy_->GetSocket(), APR_SHUTDOWN_READWRITE);
    }
  }
  if (thread_.joinable()) thread_.join();
  client_.reset();
  proxy_.reset();
  listener_.reset();
  if (pool_ != nullptr) apr_pool_destroy(pool_);
}

std::string Socks5Relay::ConnectRequest(const std::string& host, int32_t port) {
  std::string request{kVersion, kCmdConnect, 0};
  unsigned char ip[4];
  if (ParseIpv4(host, ip)) {
    request.push_back(kAtypIpv4);
    request.append(reinterpret_cast<const char*>(ip), 4);
  } else {
    if (host.empty() || host.size() > 255) return std::string();
    request.push_back(kAtypName);
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  request.push_back(static_cast<char>((port >> 8) & 0xff));
  request.push_back(static_cast<char>(port & 0xff));
  return request;
}

int32_t Socks5Relay::Open(const std::string& proxy_host, int32_t proxy_port,
                          const std::string& host, int32_t port, int64_t timeout_us) {
  // A running relay thread reads the members below: they are set once, and a second thread
  // would replace a joinable one.
  if (opened_) {
    LOG_PRINT(LOG_WARN, "socks5 relay: already opened");
    return -1;
  }
  opened_ = true;
  proxy_host_ = proxy_host;
  proxy_port_ = proxy_port;
  host_ = host;
  port_ = port;
  timeout_us_ = timeout_us;
  if (ConnectRequest(host, port).empty() || proxy_port <= 0 || proxy_port > 65535) {
    LOG_PRINT(LOG_WARN, "socks5 relay: bad target %s:%d or proxy port %d", host.c_str(), port,
              proxy_port);
    return -1;
  }
  if (timeout_us <= 0) {
    LOG_PRINT(LOG_WARN, "socks5 relay: bad step time-out %" PRId64 " us", timeout_us);
    return -1;
  }
  if (apr_pool_create(&pool_, nullptr) != APR_SUCCESS) {
    pool_ = nullptr;
    LOG_PRINT(LOG_WARN, "socks5 relay: no pool");
    return -1;
  }
  if (apr_pollset_create(&pollset_, 4, pool_, APR_POLLSET_WAKEABLE) != APR_SUCCESS) {
    pollset_ = nullptr;
    LOG_PRINT(LOG_WARN, "socks5 relay: no pollset");
    return -1;
  }
  listener_ = std::make_unique<NetWorker>();
  client_ = std::make_unique<NetWorker>();
  proxy_ = std::make_unique<NetWorker>();
  apr_sockaddr_t* addr = nullptr;
  apr_sockaddr_t* bound = nullptr;
  if (listener_->Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP) != 0 ||
      listener_->ResolveAddr(addr, kLoopback, 0) != 0 || listener_->Bind(addr) != 0 ||
      listener_->Listen(1) != 0 ||
      apr_socket_addr_get(&bound, APR_LOCAL, listener_->GetSocket()) != APR_SUCCESS) {
    LOG_PRINT(LOG_WARN, "socks5 relay: no loopback listener");
    return -1;
  }
  local_port_ = bound->port;
  try {
    thread_ = std::thread(&Socks5Relay::Run, this);
  } catch (const std::system_error&) {
    LOG_PRINT(LOG_WARN, "socks5 relay: no thread");
    local_port_ = 0;
    return -1;
  }
  return 0;
}

void Socks5Relay::Run() {
  if (AcceptClient() && ProxyHandshake()) Pump();
  // Whichever side ended, the other one learns it now: the client sees the end of its
  // connection, the proxy closes its way to the target.
  if (client_->GetSocket() != nullptr) apr_socket_shutdown(client_->GetSocket(),
                                                           APR_SHUTDOWN_READWRITE);
  MutexGuard guard(proxy_mutex_);
  if (proxy_->GetSocket() != nullptr) apr_socket_shutdown(proxy_->GetSocket(),
                                                          APR_SHUTDOWN_READWRITE);
}

bool Socks5Relay::AcceptClient() {
  apr_int32_t count = 0;
  const apr_pollfd_t* ready = nullptr;
  apr_socket_t* sock = listener_->GetSocket();
  bool accepted = Watch(pollset_, pool_, sock, nullptr) && WaitForInput(count, ready) &&
                  Unwatch(pollset_, sock) && listener_->Accept(client_.get()) == 0;
  // Whatever happened, nobody else is let in: a client still waiting in the backlog is
  // refused rather than left hanging.
  listener_->Close();
  return accepted;
}

bool Socks5Relay::WaitForInput(int32_t& count, const apr_pollfd_t*& ready) {
  while (!stopping_.load()) {
    apr_status_t rc = apr_pollset_poll(pollset_, -1, &count, &ready);
    if (stopping_.load()) return false;
    if (rc == APR_SUCCESS) return true;
    if (!APR_STATUS_IS_EINTR(rc)) return false;
  }
  return false;
}

bool Socks5Relay::RecvExactly(NetWorker& from, char* data, size_t len, int64_t deadline) {
  size_t got = 0;
  while (got < len) {
    if (stopping_.load() || !ArmUntil(from, deadline)) return false;
    apr_size_t n = len - got;
    apr_status_t rc = apr_socket_recv(from.GetSocket(), data + got, &n);
    got += n;
    // A time-out ends the wait for this piece only; the deadline decides above.
    if (rc != APR_SUCCESS && n == 0 && !APR_STATUS_IS_TIMEUP(rc) && !APR_STATUS_IS_EAGAIN(rc)) {
      return false;
    }
  }
  return true;
}

bool Socks5Relay::ProxyHandshake() {
  const std::string where = host_ + ":" + std::to_string(port_) + " through " + proxy_host_ +
                            ":" + std::to_string(proxy_port_);
  {
    MutexGuard guard(proxy_mutex_);
    if (stopping_.load() || proxy_->Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP) != 0) {
      return false;
    }
  }
  // One deadline per step: connect, greeting and answer, CONNECT and reply.
  apr_sockaddr_t* addr = nullptr;
  if (proxy_->ResolveAddr(addr, proxy_host_, static_cast<uint16_t>(proxy_port_)) != 0 ||
      !ArmUntil(*proxy_, NowUs() + timeout_us_) || proxy_->Connect(addr) != 0) {
    LOG_PRINT(LOG_WARN, "socks5 proxy not reached: %s", where.c_str());
    return false;
  }
  const char greeting[] = {kVersion, 1, kNoAuth};
  char answer[4] = {};
  int64_t deadline = NowUs() + timeout_us_;
  if (!SendAll(*proxy_, greeting, sizeof(greeting), deadline) ||
      !RecvExactly(*proxy_, answer, 2, deadline)) {
    LOG_PRINT(LOG_WARN, "socks5 proxy did not answer: %s", where.c_str());
    return false;
  }
  if (answer[0] != kVersion || answer[1] != kNoAuth) {
    LOG_PRINT(LOG_WARN, "socks5 proxy wants authentication: %s", where.c_str());
    return false;
  }
  const std::string request = ConnectRequest(host_, port_);
  deadline = NowUs() + timeout_us_;
  if (!SendAll(*proxy_, request.data(), request.size(), deadline) ||
      !RecvExactly(*proxy_, answer, 4, deadline)) {
    LOG_PRINT(LOG_WARN, "socks5 proxy did not answer: %s", where.c_str());
    return false;
  }
  if (answer[0] != kVersion || answer[1] != 0) {
    LOG_PRINT(LOG_WARN, "socks5 connect refused (%d): %s", static_cast<unsigned char>(answer[1]),
              where.c_str());
    return false;
  }
  // The bound address that closes the reply: its length follows from its type.
  size_t rest = 0;
  char name_len = 0;
  if (answer[3] == kAtypIpv4) {
    rest = 4;
  } else if (answer[3] == kAtypIpv6) {
    rest = 16;
  } else if (answer[3] == kAtypName) {
    // The name's length is a byte of the answer like the rest.
    if (!RecvExactly(*proxy_, &name_len, 1, deadline)) {
      LOG_PRINT(LOG_WARN, "socks5 proxy did not answer: %s", where.c_str());
      return false;
    }
    rest = static_cast<unsigned char>(name_len);
  } else {
    LOG_PRINT(LOG_WARN, "socks5 proxy answered badly: %s", where.c_str());
    return false;
  }
  std::vector<char> bound(rest + 2);
  if (!RecvExactly(*proxy_, bound.data(), bound.size(), deadline)) {
    LOG_PRINT(LOG_WARN, "socks5 proxy did not answer: %s", where.c_str());
    return false;
  }
  return true;
}

bool Socks5Relay::SendAll(NetWorker& to, const char* data, size_t len, int64_t deadline) {
  size_t sent = 0;
  while (sent < len) {
    if (stopping_.load() || !ArmUntil(to, deadline)) return false;
    apr_size_t n = len - sent;
    apr_status_t rc = apr_socket_send(to.GetSocket(), data + sent, &n);
    sent += n;
    if (rc != APR_SUCCESS && !APR_STATUS_IS_TIMEUP(rc) && !APR_STATUS_IS_EAGAIN(rc)) {
      return false;
    }
  }
  return true;
}

int64_t Socks5Relay::UnackedBytes() const {
  if (!relaying_.load()) return 0;
  MutexGuard guard(proxy_mutex_);
  apr_os_sock_t fd = -1;
  if (!proxy_ || proxy_->GetSocket() == nullptr ||
      apr_os_sock_get(&fd, proxy_->GetSocket()) != APR_SUCCESS) {
    return -1;
  }
  return platform::SocketBytesUnacked(static_cast<intptr_t>(fd));
}

void Socks5Relay::Pump() {
  relaying_.store(true);
  for (NetWorker* side : {client_.get(), proxy_.get()}) {
    if (side->SetTimeout(kSendSliceUs) != 0 ||
        !Watch(pollset_, pool_, side->GetSocket(), side)) {
      return;
    }
  }
  std::vector<char> buffer(kPumpChunk);
  apr_int32_t count = 0;
  const apr_pollfd_t* ready = nullptr;
  while (WaitForInput(count, ready)) {
    for (apr_int32_t i = 0; i < count; ++i) {
      NetWorker* from = static_cast<NetWorker*>(ready[i].client_data);
      NetWorker* to = from == client_.get() ? proxy_.get() : client_.get();
      apr_size_t n = buffer.size();
      apr_status_t got = apr_socket_recv(from->GetSocket(), buffer.data(), &n);
      if (n == 0) {
        if (APR_STATUS_IS_EAGAIN(got) || APR_STATUS_IS_TIMEUP(got)) continue;
        return;  // the end of the stream or an error
      }
      if (!SendAll(*to, buffer.data(), n, kNoDeadline)) return;
    }
  }
}

}  // namespace common

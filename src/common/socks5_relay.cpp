#include "common/socks5_relay.h"

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_portable.h>
#include <apr_pools.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/logger.h"
#include "common/net_worker.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// What each way holds at most: a side whose way out is full is not read until the other side
// takes some, so the relay's memory stays bounded whatever the peers do.
constexpr size_t kWayRoom = 65536;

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
// passed.
bool ArmUntil(NetWorker& sock, int64_t deadline) {
  int64_t left = deadline - NowUs();
  return left > 0 && sock.SetTimeout(left) == 0;
}

// A pollset that cannot take or drop a socket leaves the relay blind: the caller gives up.
bool PollsetChanged(apr_status_t rc, const char* what) {
  if (rc == APR_SUCCESS) return true;
  LOG_PRINT(LOG_WARN, "socks5 relay: pollset %s failed: %s", what, AprErrorText(rc).c_str());
  return false;
}

// Adds sock to the pollset, waiting for events (input by default); data comes back with the
// event. False (logged) on failure.
bool Watch(apr_pollset_t* pollset, apr_pool_t* pool, apr_socket_t* sock, void* data,
           apr_int16_t events = APR_POLLIN) {
  apr_pollfd_t pfd{};
  pfd.p = pool;
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.reqevents = events;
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

// One direction of the relay: what was read from one socket and the other has not taken yet.
// Both sockets never wait (time-out 0); a readiness loop calls Fill and Drain.
class Way {
 public:
  Way(apr_socket_t* from, apr_socket_t* to) : from_(from), to_(to), buffer_(kWayRoom) {}

  // Reads what from has now into the free room; false on an error or a reset.
  bool Fill() {
    if (ended_ || Room() == 0) return true;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, Held());
      end_ -= begin_;
      begin_ = 0;
    }
    apr_size_t n = buffer_.size() - end_;
    apr_status_t rc = apr_socket_recv(from_, buffer_.data() + end_, &n);
    end_ += n;
    if (n > 0 || APR_STATUS_IS_EAGAIN(rc) || APR_STATUS_IS_TIMEUP(rc)) return true;
    if (rc != APR_EOF && rc != APR_SUCCESS) return false;
    ended_ = true;
    return true;
  }

  // Sends what to takes now; once from has ended and all of it went, shuts to's write half.
  // False on an error or a reset.
  bool Drain() {
    if (Held() > 0) {
      apr_size_t n = Held();
      apr_status_t rc = apr_socket_send(to_, buffer_.data() + begin_, &n);
      begin_ += n;
      if (Held() == 0) begin_ = end_ = 0;
      if (n == 0 && !APR_STATUS_IS_EAGAIN(rc) && !APR_STATUS_IS_TIMEUP(rc)) return false;
    }
    if (ended_ && Held() == 0 && !shut_) {
      shut_ = true;
      return apr_socket_shutdown(to_, APR_SHUTDOWN_WRITE) == APR_SUCCESS;
    }
    return true;
  }

  // From its socket's side and toward the other's, what the way waits for now.
  bool WantsInput() const { return !ended_ && Room() > 0; }
  bool WantsOutput() const { return Held() > 0; }
  // The stream ended and all of it reached the other side.
  bool Done() const { return shut_; }
  size_t Held() const { return end_ - begin_; }

 private:
  size_t Room() const { return buffer_.size() - Held(); }

  apr_socket_t* const from_;
  apr_socket_t* const to_;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // the held bytes are [begin_, end_)
  size_t end_ = 0;
  bool ended_ = false;  // from's stream has ended
  bool shut_ = false;   // to's write half is shut
};

}  // namespace

Socks5Relay::Socks5Relay() = default;

Socks5Relay::~Socks5Relay() {
  stopping_.store(true);
  if (pollset_ != nullptr) apr_pollset_wakeup(pollset_);
  ShutProxy();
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
  ShutProxy();
}

void Socks5Relay::ShutProxy() {
  MutexGuard guard(proxy_mutex_);
  // A connection to be reset sends no orderly end: that would go out after its unsent bytes.
  if (proxy_ && proxy_->GetSocket() != nullptr) {
    apr_socket_shutdown(proxy_->GetSocket(),
                        resets_.load() ? APR_SHUTDOWN_READ : APR_SHUTDOWN_READWRITE);
  }
}

void Socks5Relay::ResetOnClose() {
  MutexGuard guard(proxy_mutex_);
  resets_.store(true);
  apr_os_sock_t fd = -1;
  if (proxy_ && proxy_->GetSocket() != nullptr &&
      apr_os_sock_get(&fd, proxy_->GetSocket()) == APR_SUCCESS) {
    platform::SocketResetOnClose(static_cast<intptr_t>(fd));
  }
}

bool Socks5Relay::AcceptClient() {
  apr_int32_t count = 0;
  const apr_pollfd_t* ready = nullptr;
  apr_socket_t* sock = listener_->GetSocket();
  bool accepted = Watch(pollset_, pool_, sock, nullptr) && WaitForEvents(count, ready) &&
                  Unwatch(pollset_, sock) && listener_->Accept(client_.get()) == 0;
  // Whatever happened, nobody else is let in: a client still waiting in the backlog is
  // refused rather than left hanging.
  listener_->Close();
  return accepted;
}

bool Socks5Relay::WaitForEvents(int32_t& count, const apr_pollfd_t*& ready) {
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
  handshake_bytes_ = static_cast<int64_t>(sizeof(greeting) + request.size());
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

int64_t Socks5Relay::AckedBytes() const {
  if (!relaying_.load()) return -1;
  MutexGuard guard(proxy_mutex_);
  apr_os_sock_t fd = -1;
  if (!proxy_ || proxy_->GetSocket() == nullptr ||
      apr_os_sock_get(&fd, proxy_->GetSocket()) != APR_SUCCESS) {
    return -1;
  }
  // One reading of one count that only grows: it cannot include a byte the proxy's system
  // does not have, as a sum of readings taken while the relay moves bytes between them can.
  const int64_t acked = platform::SocketBytesTaken(static_cast<intptr_t>(fd));
  // A count below the handshake would be the system's odd answer: nothing is taken as
  // acknowledged on it, rather than everything as with an unknown count.
  return acked < 0 ? -1 : std::max<int64_t>(acked - handshake_bytes_, 0);
}

WireState Socks5Relay::ClientWire(intptr_t client_socket) const {
  const WireState loopback = SocketWire(client_socket);
  if (loopback.written < 0) return WireState{};
  const int64_t acked = AckedBytes();
  if (acked < 0) return WireState{};
  WireState state;
  state.written = loopback.written;
  state.acked = acked;
  state.unacked = loopback.written - acked;
  return state;
}

bool Socks5Relay::WatchFor(NetWorker& side, bool input, bool output, int16_t& watched) {
  const auto events =
      static_cast<int16_t>((input ? APR_POLLIN : 0) | (output ? APR_POLLOUT : 0));
  if (events == watched) return true;
  if (watched != 0 && !Unwatch(pollset_, side.GetSocket())) return false;
  watched = 0;
  if (events != 0 && !Watch(pollset_, pool_, side.GetSocket(), &side, events)) return false;
  watched = events;
  return true;
}

void Socks5Relay::Pump() {
  relaying_.store(true);
  if (client_->SetTimeout(0) != 0 || proxy_->SetTimeout(0) != 0) return;
  // Each way on its own: a side that reads slowly holds back only what goes to it, never
  // what comes from it.
  Way upstream(client_->GetSocket(), proxy_->GetSocket());
  Way downstream(proxy_->GetSocket(), client_->GetSocket());
  int16_t client_watched = 0;
  int16_t proxy_watched = 0;
  apr_int32_t count = 0;
  const apr_pollfd_t* ready = nullptr;
  while (!upstream.Done() || !downstream.Done()) {
    if (!WatchFor(*client_, upstream.WantsInput(), downstream.WantsOutput(), client_watched) ||
        !WatchFor(*proxy_, downstream.WantsInput(), upstream.WantsOutput(), proxy_watched) ||
        !WaitForEvents(count, ready)) {
      return;
    }
    // Whichever socket woke the relay, each way moves what it can without waiting.
    const bool moved = upstream.Fill() && downstream.Fill() && upstream.Drain() &&
                       downstream.Drain();
    if (!moved) return;  // an error or a reset: both sides are closed
  }
}

}  // namespace common

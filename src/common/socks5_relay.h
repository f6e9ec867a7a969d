// A loopback relay through a SOCKS5 proxy, for a client library that cannot speak SOCKS5
// itself: the client connects to 127.0.0.1:LocalPort(); the relay then asks the proxy for a
// CONNECT to the target and, once the proxy agreed, copies bytes both ways, each way on its
// own: a side that reads slowly never holds back what it sends. Whatever runs over the relay
// (TLS included) is the client's: the relay never reads it, so the client verifies the
// target's own name.
//
// A failed proxy step (no answer within the time-out, a refusal) is logged and closes the
// client's connection, which the client sees as a connection error. The relay serves exactly
// one connection: its listening socket closes at the first accept (or when the relay gives up
// before it), and one relay object is opened at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/wire_state.h"

struct apr_pollfd_t;
struct apr_pollset_t;
struct apr_pool_t;

namespace common {

class NetWorker;

class Socks5Relay {
 public:
  Socks5Relay();
  // Stops the relay thread (it notices at once while it waits for data; a proxy step under
  // way ends within its time-out) and closes every socket.
  ~Socks5Relay();
  Socks5Relay(const Socks5Relay&) = delete;
  Socks5Relay& operator=(const Socks5Relay&) = delete;

  // Opens the loopback listener and starts the relay thread for the target host:port through
  // the proxy proxy_host:proxy_port. Each proxy step (connect; greeting and its answer; CONNECT
  // and its reply) has one deadline timeout_us after the step began, however the proxy splits
  // its bytes. A target given as an IPv4 address goes to the proxy as an address, any other as
  // a name that the proxy resolves. 0, or -1 (logged) for a bad target, port or time-out, or
  // when the listener or the thread cannot be made. Call once, on the owner's thread: a later call gives -1 (logged "socks5 relay:
  // already opened") and leaves the first call's relay as it was, running or not.
  int32_t Open(const std::string& proxy_host, int32_t proxy_port, const std::string& host,
               int32_t port, int64_t timeout_us);

  // How far the proxy's side has acknowledged the client's stream: the system's count of
  // acknowledged bytes on the relay's connection to the proxy, less the handshake the relay
  // sent there itself, read once. On the scale of the client's own count of bytes its system
  // had acknowledged on the loopback connection (platform::SocketBytesTaken): both connections
  // are opened from this host and count their start alike. A byte counts only once the
  // proxy's system has it, wherever the relay thread is meanwhile. -1 before the proxy has
  // agreed (none of the client's bytes went there yet), or when the system does not tell.
  // Any thread.
  int64_t AckedBytes() const;
  // Where the client's outgoing stream stands: written as its loopback connection
  // (client_socket, the system's handle) counts it, acknowledged as far as AckedBytes, read
  // after it; all unknown while AckedBytes is. On the client's thread, which alone writes to
  // client_socket: what it wrote then stands while the rest is read, and acked never passes
  // written.
  WireState ClientWire(intptr_t client_socket) const;
  // The link gives its connection up: what the proxy has not acknowledged goes again on the
  // next one, so the relay's connection to it is reset as it ends, its unsent bytes dropped,
  // rather than ended in order after them. Any thread.
  void ResetOnClose();

  // The loopback port to connect to; 0 before a successful Open.
  int32_t LocalPort() const { return local_port_; }

  // The request a client sends after the greeting to connect to host:port (the bytes of the
  // CONNECT command); empty when the name is too long for the protocol.
  static std::string ConnectRequest(const std::string& host, int32_t port);

 private:
  void Run();
  // Ends the proxy connection's stream (or, to be reset, only its input).
  void ShutProxy();
  // Accepts the client's connection; false on stop or error.
  bool AcceptClient();
  // Connects to the proxy and has it connect to the target; false (logged) on failure.
  bool ProxyHandshake();
  // Waits for the events the watched sockets are watched for; false on stop or error.
  bool WaitForEvents(int32_t& count, const apr_pollfd_t*& ready);
  // Copies bytes both ways, each way through a bounded buffer of its own and neither waiting
  // for the other. When a side ends its stream, what is held toward the other side still goes,
  // then that side's write half is shut; once both ways have ended so, or at the first error
  // or reset, or when the relay stops, it returns (and Run closes both).
  void Pump();
  // Has the pollset watch side for input and/or output, given what it watches now (watched,
  // updated); false (logged) when the pollset refuses.
  bool WatchFor(NetWorker& side, bool input, bool output, int16_t& watched);
  // Sends all of data by deadline (steady-clock microseconds); false on error, expiry or stop.
  bool SendAll(NetWorker& to, const char* data, size_t len, int64_t deadline);
  // Reads exactly len bytes by deadline; false on error, the end of the stream, expiry or stop.
  bool RecvExactly(NetWorker& from, char* data, size_t len, int64_t deadline);

  std::string proxy_host_;
  int32_t proxy_port_ = 0;
  std::string host_;
  int32_t port_ = 0;
  int64_t timeout_us_ = 0;
  int32_t local_port_ = 0;
  bool opened_ = false;  // the owner's thread alone

  // Made by Open on the caller's thread, then used by the relay thread alone until the
  // destructor has joined it; the destructor only shuts sockets down before that.
  apr_pool_t* pool_ = nullptr;  // holds the pollset
  apr_pollset_t* pollset_ = nullptr;
  std::unique_ptr<NetWorker> listener_;
  std::unique_ptr<NetWorker> client_;
  std::unique_ptr<NetWorker> proxy_;
  // Guards the existence of proxy_'s socket against a stop that shuts it down.
  mutable Mutex proxy_mutex_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> resets_{false};  // ResetOnClose was asked for
  std::atomic<bool> relaying_{false};  // the proxy connection is up and carries the client's
  // What the relay sent the proxy before the client's first byte; set before relaying_.
  int64_t handshake_bytes_ = 0;
  std::thread thread_;
};

}  // namespace common

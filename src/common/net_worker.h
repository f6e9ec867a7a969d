// One APR socket with an APR pool of its own: thin wrappers over the socket calls that the
// control listener and its connections, the frame transport, the host probe and the control
// tool's client need. Every wrapper returns APR's status unchanged (0 success) and logs a
// failure once at WARN as "Error info : <status text>". No locks: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

struct apr_pool_t;
struct apr_socket_t;
struct apr_sockaddr_t;

namespace common {

// Not copied. Subclasses (the control tool's client) are never deleted through this type.
class NetWorker {
 public:
  NetWorker();
  // Closes the socket and destroys the pool with everything allocated in it.
  ~NetWorker();
  NetWorker(const NetWorker&) = delete;
  NetWorker& operator=(const NetWorker&) = delete;

  // A socket of APR's family, type and protocol (e.g. APR_INET, SOCK_STREAM, APR_PROTO_TCP),
  // allocated in this object's pool.
  int32_t Create(int32_t family, int32_t type, int32_t protocol);
  // The first IPv4 address of host and port. addr lives in this object's pool until it is
  // cleared. A failure is logged as "Error info : <status text>,<host>".
  int32_t ResolveAddr(apr_sockaddr_t*& addr, const std::string& host, uint16_t port);
  int32_t Bind(apr_sockaddr_t* addr);
  int32_t Listen(int32_t backlog);
  // Accepts one connection into target, whose pool holds the new socket and who owns it. A
  // failed accept leaves target without a socket; a null target gives -1 without a log line.
  // On a listener with time-out 0, EAGAIN (nothing waiting) is not logged.
  int32_t Accept(NetWorker* target);
  int32_t Connect(apr_sockaddr_t* addr);
  // APR's option values, e.g. APR_SO_REUSEADDR.
  int32_t SetOpt(int32_t option, int32_t on);
  // Time-out of every later call on the socket: negative blocks, 0 never waits.
  int32_t SetTimeout(int64_t microseconds);
  int32_t SetTimeoutSec(int32_t seconds);
  // APR's values: 0 read side, 1 write side, 2 both.
  int32_t Shutdown(int32_t how);
  // 0 without a socket. The socket is forgotten even when closing fails; its memory stays
  // in the pool until CloseAndClearPool or destruction.
  int32_t Close();
  // Close and give back everything allocated in the pool (sockets, addresses, texts); for
  // objects reused for many sockets.
  void CloseAndClearPool();

  // One send of at most length bytes; length becomes the bytes sent (0 on failure). Without
  // a socket: -1, no log line, length untouched.
  int32_t Send(const char* buffer, uint32_t& length);
  // Waits for the first data and returns with length set to what arrived, which may be less
  // than asked for; the end of the stream gives APR_EOF with length 0. Without a socket:
  // -1 (logged at ERROR as "invalid socket"), length untouched.
  int32_t Recv(char* buffer, uint32_t& length);

  // For sockets with time-out 0, served from a readiness loop: one receive or send that never
  // waits. 0 with length set to what moved; EAGAIN with length 0 when it would have to wait
  // (not logged); APR_EOF with length 0 at the end of the stream; else the failure's status.
  int32_t RecvNow(char* buffer, uint32_t& length);
  int32_t SendNow(const char* buffer, uint32_t& length);

  // Numeric address texts of the socket's two ends; empty without a socket or on an error.
  std::string GetLocalIp();
  std::string GetRemoteIp();

  apr_socket_t* GetSocket() const { return sock_; }
  // Takes the socket over; its memory stays in the pool it was made in.
  void SetSocket(apr_socket_t* sock) { sock_ = sock; }

 private:
  std::string AddressText(bool local);

  apr_socket_t* sock_;  // null while there is none
  apr_pool_t* pool_;    // owned; no parent pool
};

}  // namespace common

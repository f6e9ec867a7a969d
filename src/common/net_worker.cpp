#include "common/net_worker.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_time.h>

#include "common/logger.h"
#include "common/startup.h"
#include "common/utils.h"

namespace common {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// Logs a failed call once and passes its status on.
int32_t Checked(apr_status_t rc) {
  if (rc != APR_SUCCESS) LOG_PRINT(LOG_WARN, "Error info : %s", AprErrorText(rc).c_str());
  return rc;
}

// The same, except that "it would have to wait" on a socket that never waits is no failure.
int32_t CheckedNow(apr_status_t rc) { return APR_STATUS_IS_EAGAIN(rc) ? rc : Checked(rc); }

}  // namespace

NetWorker::NetWorker() : sock_(nullptr), pool_(nullptr) {
  pool_ = CreatePool();
}

NetWorker::~NetWorker() {
  Close();
  if (pool_ != nullptr) apr_pool_destroy(pool_);
  pool_ = nullptr;
}

int32_t NetWorker::Create(int32_t family, int32_t type, int32_t protocol) {
  if (pool_ == nullptr) return Checked(APR_ENOPOOL);
  return Checked(apr_socket_create(&sock_, family, type, protocol, pool_));
}

int32_t NetWorker::ResolveAddr(apr_sockaddr_t*& addr, const std::string& host, uint16_t port) {
  apr_status_t rc = pool_ != nullptr
                        ? apr_sockaddr_info_get(&addr, host.c_str(), APR_INET, port, 0, pool_)
                        : APR_ENOPOOL;
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_WARN, "Error info : %s,%s", AprErrorText(rc).c_str(), host.c_str());
  }
  return rc;
}

// Calls that need a socket refuse without one instead of handing APR a null pointer.
int32_t NetWorker::Bind(apr_sockaddr_t* addr) {
  if (sock_ == nullptr) return -1;
  return Checked(apr_socket_bind(sock_, addr));
}

int32_t NetWorker::Listen(int32_t backlog) {
  if (sock_ == nullptr) return -1;
  return Checked(apr_socket_listen(sock_, backlog));
}

int32_t NetWorker::Accept(NetWorker* target) {
  if (target == nullptr || sock_ == nullptr) return -1;
  apr_socket_t* accepted = nullptr;
  apr_status_t rc = apr_socket_accept(&accepted, sock_, target->pool_);
  target->sock_ = rc == APR_SUCCESS ? accepted : nullptr;
  return CheckedNow(rc);
}

int32_t NetWorker::Connect(apr_sockaddr_t* addr) {
  if (sock_ == nullptr) return -1;
  return Checked(apr_socket_connect(sock_, addr));
}

int32_t NetWorker::SetOpt(int32_t option, int32_t on) {
  if (sock_ == nullptr) return -1;
  return Checked(apr_socket_opt_set(sock_, option, on));
}

int32_t NetWorker::SetTimeout(int64_t microseconds) {
  if (sock_ == nullptr) return -1;
  return Checked(apr_socket_timeout_set(sock_, microseconds));
}

int32_t NetWorker::SetTimeoutSec(int32_t seconds) {
  return SetTimeout(static_cast<int64_t>(seconds) * kMicrosPerSecond);
}

int32_t NetWorker::Shutdown(int32_t how) {
  if (sock_ == nullptr) return -1;
  return Checked(apr_socket_shutdown(sock_, static_cast<apr_shutdown_how_e>(how)));
}

int32_t NetWorker::Close() {
  if (sock_ == nullptr) return 0;
  apr_status_t rc = apr_socket_close(sock_);
  sock_ = nullptr;
  return Checked(rc);
}

void NetWorker::CloseAndClearPool() {
  Close();
  apr_pool_clear(pool_);
}

int32_t NetWorker::Send(const char* buffer, uint32_t& length) {
  if (sock_ == nullptr) return -1;
  apr_size_t sent = length;
  apr_status_t rc = apr_socket_send(sock_, buffer, &sent);
  length = rc == APR_SUCCESS ? static_cast<uint32_t>(sent) : 0;
  return Checked(rc);
}

int32_t NetWorker::Recv(char* buffer, uint32_t& length) {
  if (sock_ == nullptr) {
    LOG_PRINT(LOG_ERROR, "invalid socket");
    return -1;
  }
  const apr_size_t wanted = length;
  apr_size_t got = 0;
  for (;;) {
    apr_size_t received = wanted - got;
    apr_status_t rc = apr_socket_recv(sock_, buffer + got, &received);
    got += received;
    // A receive that meets "try again" is repeated.
    if (received == 0 && !APR_STATUS_IS_EAGAIN(rc)) {
      // The end of the stream, a time-out or a socket error.
      length = static_cast<uint32_t>(got);
      return Checked(rc);
    }
    if (APR_STATUS_IS_EAGAIN(rc)) {
      apr_sleep(1);
      continue;
    }
    length = static_cast<uint32_t>(got);
    return rc;
  }
}

int32_t NetWorker::RecvNow(char* buffer, uint32_t& length) {
  if (sock_ == nullptr) return -1;
  apr_size_t got = length;
  apr_status_t rc = apr_socket_recv(sock_, buffer, &got);
  length = static_cast<uint32_t>(got);
  if (rc == APR_SUCCESS && got == 0) return APR_EOF;
  // Data that came with a status is still data; the status shows at the next call.
  if (got > 0) return 0;
  return rc == APR_EOF ? rc : CheckedNow(rc);
}

int32_t NetWorker::SendNow(const char* buffer, uint32_t& length) {
  if (sock_ == nullptr) return -1;
  apr_size_t sent = length;
  apr_status_t rc = apr_socket_send(sock_, buffer, &sent);
  length = static_cast<uint32_t>(sent);
  if (sent > 0) return 0;
  return CheckedNow(rc);
}

std::string NetWorker::AddressText(bool local) {
  if (sock_ == nullptr) return std::string();
  apr_sockaddr_t* addr = nullptr;
  char* ip = nullptr;
  if (apr_socket_addr_get(&addr, local ? APR_LOCAL : APR_REMOTE, sock_) != APR_SUCCESS ||
      apr_sockaddr_ip_get(&ip, addr) != APR_SUCCESS || ip == nullptr) {
    return std::string();
  }
  return ip;
}

std::string NetWorker::GetLocalIp() { return AddressText(true); }

std::string NetWorker::GetRemoteIp() { return AddressText(false); }

}  // namespace common

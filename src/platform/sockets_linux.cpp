// Sockets and the descriptors programs this process starts would inherit.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace platform {

// SOCK_CLOEXEC goes into the socket call itself, so no moment exists in which a program started by
// another thread could inherit the descriptor; a separate fcntl afterwards would leave one.
int OpenSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void MarkDescriptorsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  // The listing holds the descriptor that reads it; that one is skipped and ends with closedir.
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." hold no digits, so strtol stops at their first character and they are passed
    // over. Descriptors 0 to 2 stay inheritable.
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(dir);
}

bool SocketPeerClosed(intptr_t socket) {
  char byte = 0;
  // The peek leaves the byte for the next real read, and a quiet connection gives EAGAIN at once,
  // which counts as open. Unread data hides a close behind it until it has been read.
  ssize_t n = recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  return errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN;
}

int64_t SocketBytesTaken(intptr_t socket) {
  struct tcp_info info {};
  socklen_t len = sizeof(info);
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // An older kernel fills a shorter structure.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return -1;
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

int64_t SocketBytesUnacked(intptr_t socket) {
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// Lingering for zero seconds makes the later close drop unsent data and reset the connection
// instead of ending it in order.
int32_t SocketResetOnClose(intptr_t socket) {
  struct linger off {};
  off.l_onoff = 1;
  off.l_linger = 0;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &off, sizeof(off)) == 0
             ? 0
             : -1;
}

}  // namespace platform

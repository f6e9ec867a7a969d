// Finding and ending the processes of a command name by scanning /proc.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux_internal.h"

namespace platform {

namespace {

// Process descriptors through the system calls themselves: the C library's declarations of
// these lack C linkage here.
int OpenProcessFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int SignalProcessFd(int process_fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, process_fd, sig, nullptr, 0));
}

// A descriptor closed by its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&&) = delete;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when process pid runs (is no zombie) under the command name name.
bool IsLiveProcessNamed(pid_t pid, const std::string& name) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  std::string text(buf, static_cast<size_t>(n));
  // The name sits in parentheses and may itself hold blanks and parentheses.
  size_t open_paren = text.find('(');
  size_t close_paren = text.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren || close_paren + 2 >= text.size()) {
    return false;
  }
  char state = text[close_paren + 2];
  return text.compare(open_paren + 1, close_paren - open_paren - 1, name) == 0 &&
         state != 'Z' && state != 'X';
}

// The ids of the live processes named name, ascending, without the calling process.
bool ListProcessesNamed(const std::string& name, std::vector<pid_t>& pids) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return false;
  const pid_t self = getpid();
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const char* id = entry->d_name;
    if (*id == '\0' || std::strspn(id, "0123456789") != std::strlen(id)) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(id, nullptr, 10));
    if (pid != self && IsLiveProcessNamed(pid, name)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return true;
}

// Waits until every descriptor of the processes is readable (the process ended) or until
// deadline_ms of the monotonic clock.
void WaitForEnds(std::vector<pollfd>& ends, int64_t deadline_ms) {
  while (!ends.empty()) {
    int64_t left = deadline_ms - MonotonicMs();
    if (left <= 0) return;
    int ready = ::poll(ends.data(), ends.size(), PollTimeout(left));
    if (ready < 0 && errno != EINTR) return;
    ends.erase(std::remove_if(ends.begin(), ends.end(),
                              [](const pollfd& p) { return p.revents != 0; }),
               ends.end());
  }
}

}  // namespace

int CountProcessesNamed(const std::string& name) {
  std::vector<pid_t> pids;
  if (!ListProcessesNamed(name, pids)) return -1;
  return static_cast<int>(pids.size());
}

void EndProcessesNamed(const std::string& name, int wait_ms) {
  std::vector<pid_t> pids;
  if (!ListProcessesNamed(name, pids)) return;
  // A process descriptor keeps naming the process found, even if its id passes to another.
  std::vector<OwnedFd> found;
  std::map<int, pid_t> pid_of;  // by process descriptor
  for (pid_t pid : pids) {
    OwnedFd process(OpenProcessFd(pid));
    if (process.get() < 0) continue;
    // The id may have passed to another process between the list and the open.
    if (!IsLiveProcessNamed(pid, name)) continue;
    pid_of[process.get()] = pid;
    found.push_back(std::move(process));
  }
  std::vector<pollfd> ends;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (SignalProcessFd(it->get(), SIGTERM) == 0) {
      ends.push_back(pollfd{it->get(), POLLIN, 0});
    }
  }
  WaitForEnds(ends, MonotonicMs() + wait_ms);
  // One that ignored the request would hold its lock and port for ever: it is forced out,
  // while it still runs under that name (an unended process keeps its id).
  for (const pollfd& end : ends) {
    if (IsLiveProcessNamed(pid_of[end.fd], name)) SignalProcessFd(end.fd, SIGKILL);
  }
  WaitForEnds(ends, MonotonicMs() + wait_ms);
}

}  // namespace platform

// Finding and ending the processes of a command name by scanning /proc.
#include "platform/platform.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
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

// True when process pid runs (is no zombie) under the command name name.
bool IsLiveProcessNamed(pid_t pid, const std::string& name) {
  ProcessStat stat;
  return ProcessStatOf(pid, stat) && stat.name == name && stat.state != 'Z' &&
         stat.state != 'X';
}

// The ids of the live processes named name, ascending, without the calling process.
bool ListProcessesNamed(const std::string& name, std::vector<pid_t>& pids) {
  std::vector<int> all;
  if (!ListProcessIds(all)) return false;
  const pid_t self = getpid();
  for (int pid : all) {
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

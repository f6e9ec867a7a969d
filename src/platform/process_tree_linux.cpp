// Process scans for the process tree: parent links from /proc.
#include <signal.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "platform/linux_internal.h"
#include "platform/platform.h"

namespace platform {

bool ProcessChildren(std::map<int, std::set<int>>& children) {
  children.clear();
  std::vector<int> pids;
  if (!ListProcessIds(pids)) return false;
  for (int pid : pids) {
    ProcessStat stat;
    if (!ProcessStatOf(pid, stat)) continue;  // ended meanwhile
    if (stat.ppid > 0) children[stat.ppid].insert(pid);
  }
  return true;
}

int SignalProcess(int pid, int sig) {
  if (pid <= 0) return EINVAL;
  return kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

}  // namespace platform

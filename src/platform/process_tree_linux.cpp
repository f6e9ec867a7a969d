// Process trees: keeping what a child's descendants leave behind below the child, and ending
// the child together with every process below it.
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "platform/linux_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Scans of the process list one EndProcessTree call makes before it leaves the rest to the
// next call.
constexpr int kHoldScans = 8;

// One scan of the process list: each process's children and state.
struct ProcessTable {
  std::map<int, std::set<int>> children;
  std::map<int, char> state;
};

bool ReadProcessTable(ProcessTable& table) {
  std::vector<int> pids;
  if (!ListProcessIds(pids)) return false;
  for (int pid : pids) {
    ProcessStat stat;
    if (!ProcessStatOf(pid, stat)) continue;  // ended meanwhile
    table.state[pid] = stat.state;
    if (stat.ppid > 0) table.children[stat.ppid].insert(pid);
  }
  return true;
}

// True when a process can start nothing more before it gets SIGKILL: stopped, ended, or
// waiting inside the kernel with a stop already sent, which takes it before it runs its own
// code again (one stuck there would otherwise hold its job for ever).
bool IsHeld(char state, bool stop_sent) {
  switch (state) {
    case 'T':
    case 't':
    case 'Z':
    case 'X':
    case 'x':
      return true;
    case 'D':
      return stop_sent;
    default:
      return false;
  }
}

}  // namespace

void CollectDescendants(int pid, const std::map<int, std::set<int>>& children,
                        std::set<int>& out) {
  // Iterative, and each id only once, so that a cycle of reused ids cannot loop forever.
  std::vector<int> pending{pid};
  std::set<int> seen{pid};
  while (!pending.empty()) {
    int parent = pending.back();
    pending.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (int child : it->second) {
      out.insert(child);
      if (seen.insert(child).second) pending.push_back(child);
    }
  }
}

int AdoptOrphanedDescendants() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
}

int EndProcessTree(int pid) {
  // Zero or a negative id would reach our own group or every process we may signal.
  if (pid <= 0) return EINVAL;
  // Stopped, pid starts nothing more; alive, it still adopts what a killed descendant leaves.
  ::kill(pid, SIGSTOP);
  std::set<int> stop_sent;
  std::set<int> found;
  bool held = false;
  bool listed = true;
  for (int scan = 0; scan < kHoldScans && !held; ++scan) {
    ProcessTable table;
    if (!ReadProcessTable(table)) {
      listed = false;
      break;
    }
    std::set<int> now;
    CollectDescendants(pid, table.children, now);
    bool all_held = true;
    for (int child : now) {
      if (IsHeld(table.state[child], stop_sent.count(child) != 0)) continue;
      // One we may not signal cannot be held, nor ended: it does not hold up the rest.
      if (::kill(child, SIGSTOP) != 0) continue;
      stop_sent.insert(child);
      all_held = false;
    }
    // Held, and the same in two scans: one whose parent ended while a scan read the list may
    // be missing from it, but is found in the next under pid, which adopted it.
    held = all_held && now == found;
    found = std::move(now);
  }
  if (listed && !held) return EAGAIN;
  // Nothing held can start anything or be collected by a parent: every id is still its own.
  for (int child : found) ::kill(child, SIGKILL);
  int rc = ::kill(-pid, SIGKILL) == 0 ? 0 : errno;
  // pid may have moved to another group.
  if (::kill(pid, SIGKILL) == 0) rc = 0;
  return rc;
}

}  // namespace platform

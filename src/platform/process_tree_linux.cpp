// Process trees: keeping what a child's descendants leave behind below the child, and ending
// the child together with every process below it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/linux_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {

// How long a step waits for the process itself to stop once sent SIGSTOP: a waiting process
// stops within microseconds, and a host so busy that it takes longer gets the next step.
constexpr int64_t kRootStopWaitMs = 5;
constexpr useconds_t kRootStopPollUs = 200;
// Walks of the tree one step makes at most, within its processes, and the pause after a walk
// that sent stops, for them to land.
constexpr int kWalksPerStep = 4;
constexpr useconds_t kWalkPauseUs = 500;

// One scan of the process list: each process's children. Only where the system keeps no
// children lists.
bool ReadProcessTable(std::map<int, std::set<int>>& children) {
  std::vector<int> pids;
  if (!ListProcessIds(pids)) return false;
  for (int pid : pids) {
    ProcessStat stat;
    if (!ProcessStatOf(pid, stat)) continue;  // ended meanwhile
    if (stat.ppid > 0) children[stat.ppid].insert(pid);
  }
  return true;
}

// True when no thread of pid has stopped and none runs: all ended.
bool AllEnded(const std::vector<char>& states) {
  for (char state : states) {
    if (state != 'Z' && state != 'X' && state != 'x') return false;
  }
  return true;
}

}  // namespace

bool ThreadHeld(char state, bool stop_sent) {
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

bool ProcessHeld(const std::vector<char>& thread_states, bool stop_sent) {
  // A leader that ended shows Z while the rest of its threads still run and start processes.
  for (char state : thread_states) {
    if (!ThreadHeld(state, stop_sent)) return false;
  }
  return true;
}

int AdoptOrphanedDescendants() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
}

int ProcessTreeEnd::Step() {
  // Zero or a negative id would reach our own group or every process we may signal.
  if (pid_ <= 0) return EINVAL;
  if (killed_) return 0;
  if (!to_kill_.empty()) return KillOn();
  if (!root_held_) {
    // Stopped, pid starts nothing more; alive, it still adopts what a killed descendant leaves.
    ::kill(pid_, SIGSTOP);
    const int64_t give_up = MonotonicMs() + kRootStopWaitMs;
    for (;;) {
      ProcessThreads threads;
      // Collected elsewhere: its id may be another's by now.
      if (!ThreadsOf(pid_, false, threads)) return ESRCH;
      // Ended by itself (a zombie for its parent to collect): nothing below it is touched.
      if (AllEnded(threads.states)) return EAGAIN;
      if (ProcessHeld(threads.states, false)) break;
      if (MonotonicMs() >= give_up) return EAGAIN;
      ::usleep(kRootStopPollUs);
    }
    root_held_ = true;
  }
  // A scan of the whole host is slow: where it stands in for the children lists, one a step.
  const int walks = HasChildrenLists() ? kWalksPerStep : 1;
  int budget = kVisitsPerStep;
  for (int walk = 0; walk < walks && budget > 0; ++walk) {
    if (walk > 0) ::usleep(kWalkPauseUs);
    switch (WalkOn(budget)) {
      case WalkEnd::kHeld:
        all_held_ = true;
        return KillFound();
      case WalkEnd::kUnderWay:
        return EINPROGRESS;
      case WalkEnd::kNotHeld:
        break;
    }
  }
  return EAGAIN;
}

ProcessTreeEnd::WalkEnd ProcessTreeEnd::WalkOn(int& budget) {
  const bool listed = HasChildrenLists();
  if (!walk_.under_way) {
    walk_ = Walk();
    // No list to walk: the signals alone.
    if (!listed && !ReadProcessTable(walk_.table)) return WalkEnd::kHeld;
    walk_.pending.emplace_back(pid_, 0);
    walk_.seen.insert(pid_);
    walk_.under_way = true;
  }
  // Iterative, and each id only once, so that a cycle of reused ids cannot loop forever.
  while (!walk_.pending.empty()) {
    if (budget <= 0) return WalkEnd::kUnderWay;
    --budget;
    const auto [pid, parent] = walk_.pending.back();
    walk_.pending.pop_back();
    ProcessThreads threads;
    if (!ThreadsOf(pid, listed, threads)) continue;  // ended and collected meanwhile
    if (pid != pid_) {
      // Collected since its parent's list was read, and the id another's by now.
      if (threads.ppid != parent) continue;
      walk_.found[pid] = parent;
      // One we may not signal cannot be held, nor ended: it does not hold up the rest.
      if (!ProcessHeld(threads.states, stop_sent_.count(pid) != 0) &&
          ::kill(pid, SIGSTOP) == 0) {
        stop_sent_.insert(pid);
        walk_.all_held = false;
      }
    }
    if (!listed) {
      const auto listed_children = walk_.table.find(pid);
      if (listed_children != walk_.table.end()) {
        threads.children.assign(listed_children->second.begin(), listed_children->second.end());
      }
    }
    for (int child : threads.children) {
      if (walk_.seen.insert(child).second) walk_.pending.emplace_back(child, pid);
    }
  }
  // Held, and the same in two walks: one whose parent ended while a walk read the lists may
  // be missing from them, but is found in the next under pid, which adopted it. Held ones do
  // not change between the steps of a walk.
  const bool held = walk_.all_held && walk_.found == found_;
  found_ = std::move(walk_.found);
  walk_ = Walk();
  return held ? WalkEnd::kHeld : WalkEnd::kNotHeld;
}

int ProcessTreeEnd::KillAsFound() {
  if (pid_ <= 0) return 0;
  if (!killed_) {
    // Found afresh, by the walk under way or a new one: one not held at an earlier walk may
    // have ended since, its id passed on; what this walk found was held or sent a stop.
    if (!to_kill_.empty()) {
      if (KillOn() == EINPROGRESS) return -1;
    } else {
      int budget = kVisitsPerStep;
      if (WalkOn(budget) == WalkEnd::kUnderWay || KillFound() == EINPROGRESS) return -1;
    }
  }
  return static_cast<int>(found_.size());
}

int ProcessTreeEnd::KillFound() {
  walk_ = Walk();
  to_kill_.clear();
  for (const auto& child : found_) to_kill_.push_back(child.first);
  return KillOn();
}

int ProcessTreeEnd::KillOn() {
  // Nothing held can start anything or be collected by a parent: every id is still its own,
  // also from one step to the next (one killed stays for pid, stopped, to collect).
  for (int n = 0; n < kKillsPerStep && !to_kill_.empty(); ++n) {
    ::kill(to_kill_.back(), SIGKILL);
    to_kill_.pop_back();
  }
  if (!to_kill_.empty()) return EINPROGRESS;
  killed_ = true;
  int rc = ::kill(-pid_, SIGKILL) == 0 ? 0 : errno;
  // pid may have moved to another group.
  if (::kill(pid_, SIGKILL) == 0) rc = 0;
  return rc;
}

}  // namespace platform

// Process trees: keeping what a child's descendants leave behind below the child, and ending
// the child together with every process below it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <tuple>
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
// Walks of the tree one step makes at most, within its entries, and the pause after a walk
// that sent stops, for them to land.
constexpr int kWalksPerStep = 4;
constexpr useconds_t kWalkPauseUs = 500;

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

struct ProcessTreeEnd::Walk {
  bool under_way = false;
  bool all_held = true;
  std::vector<std::pair<int, int>> pending;  // to visit: a process and its parent
  std::set<int> seen;
  std::map<int, int> found;  // below pid: each process and its parent
  // The process being read, its parent and what of its threads was read.
  int pid = 0;
  int parent = 0;
  ThreadReader reader;
  ProcessThreads threads;
  // Where the system keeps no children lists: the host's processes, scanned at the walk's
  // start (in steps too), and each one's children.
  IdEntryReader host;
  bool host_scanned = false;
  std::map<int, std::set<int>> table;
};

ProcessTreeEnd::ProcessTreeEnd(int pid) : ProcessTreeEnd(pid, kReadsPerStep, false) {}

ProcessTreeEnd::ProcessTreeEnd(int pid, int reads_per_step, bool scan_host)
    : pid_(pid),
      reads_per_step_(reads_per_step > 0 ? reads_per_step : 1),
      listed_(!scan_host && HasChildrenLists()),
      walk_(std::make_unique<Walk>()) {}

ProcessTreeEnd::~ProcessTreeEnd() = default;

bool ProcessTreeEnd::UnderWay() const { return walk_->under_way || !to_kill_.empty(); }

ProcessTreeEnd::RootState ProcessTreeEnd::RootNow(int& budget) {
  // The system tells its parent once every thread of pid has stopped, however many there are.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == pid_) {
    return info.si_code == CLD_STOPPED ? RootState::kHeld : RootState::kEnded;
  }
  // Stopped otherwise (traced), or not the caller's child: its threads say, when budget reaches
  // all of them (one that many threads still stopping would take it for nothing).
  ProcessStat stat;
  ThreadReader reader;
  ProcessThreads threads;
  // Collected elsewhere: its id may be another's by now.
  if (budget <= 0) return RootState::kRuns;
  --budget;
  if (!ProcessStatOf(pid_, stat)) return RootState::kGone;
  if (stat.threads > budget) return RootState::kRuns;
  if (!reader.Open(pid_, false)) return RootState::kGone;
  if (!reader.ReadOn(budget, threads)) return RootState::kRuns;
  if (threads.states.empty()) return RootState::kGone;
  // Ended by itself (a zombie for its parent to collect): nothing below it is touched.
  if (AllEnded(threads.states)) return RootState::kEnded;
  return ProcessHeld(threads.states, false) ? RootState::kHeld : RootState::kRuns;
}

int ProcessTreeEnd::Step() {
  // Zero or a negative id would reach our own group or every process we may signal.
  if (pid_ <= 0) return EINVAL;
  if (killed_) return 0;
  if (!to_kill_.empty()) return KillOn();
  int budget = reads_per_step_;
  if (!root_held_) {
    // Stopped, pid starts nothing more; alive, it still adopts what a killed descendant leaves.
    ::kill(pid_, SIGSTOP);
    const int64_t give_up = MonotonicMs() + kRootStopWaitMs;
    for (;;) {
      const RootState state = RootNow(budget);
      if (state == RootState::kGone) return ESRCH;
      if (state == RootState::kEnded) return EAGAIN;
      if (state == RootState::kHeld) break;
      if (MonotonicMs() >= give_up || budget <= 0) return EAGAIN;
      ::usleep(kRootStopPollUs);
    }
    root_held_ = true;
  }
  // A scan of the whole host is slow: where it stands in for the children lists, one a step.
  const int walks = listed_ ? kWalksPerStep : 1;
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
  Walk& walk = *walk_;
  if (!walk.under_way) {
    walk = Walk();
    // No list to walk: the signals alone.
    if (!listed_ && !walk.host.Open("/proc")) return WalkEnd::kHeld;
    walk.pending.emplace_back(pid_, 0);
    walk.seen.insert(pid_);
    walk.under_way = true;
  }
  while (!listed_ && !walk.host_scanned) {
    if (budget <= 0) return WalkEnd::kUnderWay;
    int pid = 0;
    if (!walk.host.Next(pid)) {
      walk.host.Close();
      walk.host_scanned = true;
      break;
    }
    --budget;
    ProcessStat stat;
    if (!ProcessStatOf(pid, stat)) continue;  // ended meanwhile
    if (stat.ppid > 0) walk.table[stat.ppid].insert(pid);
  }
  // Iterative, and each id only once, so that a cycle of reused ids cannot loop forever.
  for (;;) {
    if (!walk.reader.IsOpen()) {
      if (walk.pending.empty()) break;
      if (budget <= 0) return WalkEnd::kUnderWay;
      std::tie(walk.pid, walk.parent) = walk.pending.back();
      walk.pending.pop_back();
      walk.threads = ProcessThreads();
      if (!walk.reader.Open(walk.pid, listed_)) continue;  // ended and collected meanwhile
    }
    // A process of many threads may take several steps.
    if (!walk.reader.ReadOn(budget, walk.threads)) return WalkEnd::kUnderWay;
    walk.reader.Close();
    const int pid = walk.pid;
    ProcessThreads& threads = walk.threads;
    if (threads.states.empty()) continue;  // ended meanwhile
    if (pid != pid_) {
      // Collected since its parent's list was read, and the id another's by now.
      if (threads.ppid != walk.parent) continue;
      walk.found[pid] = walk.parent;
      // One we may not signal cannot be held, nor ended: it does not hold up the rest.
      if (!ProcessHeld(threads.states, stop_sent_.count(pid) != 0) &&
          ::kill(pid, SIGSTOP) == 0) {
        stop_sent_.insert(pid);
        walk.all_held = false;
      }
    }
    if (!listed_) {
      const auto listed_children = walk.table.find(pid);
      if (listed_children != walk.table.end()) {
        threads.children.assign(listed_children->second.begin(), listed_children->second.end());
      }
    }
    for (int child : threads.children) {
      if (walk.seen.insert(child).second) walk.pending.emplace_back(child, pid);
    }
  }
  // Held, and the same in two walks: one whose parent ended while a walk read the lists may
  // be missing from them, but is found in the next under pid, which adopted it. Held ones do
  // not change between the steps of a walk.
  const bool held = walk.all_held && walk.found == found_;
  found_ = std::move(walk.found);
  walk = Walk();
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
      int budget = reads_per_step_;
      if (WalkOn(budget) == WalkEnd::kUnderWay || KillFound() == EINPROGRESS) return -1;
    }
  }
  return static_cast<int>(found_.size());
}

int ProcessTreeEnd::KillFound() {
  *walk_ = Walk();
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

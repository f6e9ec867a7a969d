// Helpers that several Linux sources of the platform seam share. Private to src/platform:
// nothing above the seam includes it; only the seam's own tests look at it.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform {

// "<what> failed, <the system's text for err>".
std::string ErrnoText(const std::string& what, int err);

// Starts args[0] with args, the usual signals (kDefaultSignals) at their default action,
// no signal blocked and no descriptor beyond the standard streams; own_session: in a session
// of its own, its streams on the null device; stdout_fd (when not -1) becomes its standard
// output. Gives its id in pid. 0 or the error number.
int Spawn(const std::vector<std::string>& args, bool own_session, pid_t& pid,
          int stdout_fd = -1);

// A descriptor closed by its owner; -1 holds none.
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

// ---- Reading /proc ---------------------------------------------------------------------------
// With plain system calls and never an exception: a process may end between the open of one
// of its files and the read, which then fails (ESRCH); its reader treats it as ended.

// Reads up to max bytes of the file at path (a /proc or /sys entry). False when it cannot be
// opened or read.
bool ReadSystemFile(const std::string& path, size_t max, std::string& text);

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  std::string name;    // command name
  char state = '?';    // R, S, D, T, t, Z, X...
  int ppid = -1;       // 0 for a process without parent
  uint64_t utime = 0;  // user and kernel CPU time in clock ticks
  uint64_t stime = 0;
  int threads = 0;     // how many it has
};
// Opens /proc/<pid>/stat (close-on-exec); the descriptor is -1 when pid has no entry.
OwnedFd OpenProcessStat(int pid);
// Reads the stat file opened by OpenProcessStat. False when the process has ended since the
// open or the text does not parse.
bool ReadProcessStat(int fd, ProcessStat& stat);
// Both at once: false when pid has ended (or never was) or its entry does not parse.
bool ProcessStatOf(int pid, ProcessStat& stat);
// The ids of the processes /proc lists now. False when /proc cannot be read.
bool ListProcessIds(std::vector<int>& pids);
// The numeric entries of a /proc directory (processes, a process's threads). False when it
// cannot be read.
bool ListIdEntries(const std::string& dir, std::vector<int>& ids);

// What /proc/<pid>/task says of a process's threads.
struct ProcessThreads {
  int ppid = -1;             // the parent process, as in ProcessStat
  std::vector<char> states;  // each thread's, as in ProcessStat
  std::vector<int> children;  // the processes each thread started or was handed, together
};
// Reads the state of each thread of pid and, with with_children, their children lists. False
// when pid has ended (or never was).
bool ThreadsOf(int pid, bool with_children, ProcessThreads& threads);

// The numeric entries of a /proc directory, a few at a time: the directory stays open from one
// call to the next, so that a long list is read in parts.
class IdEntryReader {
 public:
  // False when dir cannot be read (a process that ended).
  bool Open(const std::string& dir);
  void Close();
  bool IsOpen() const { return dir_ != nullptr; }
  // The next entry's id; false at the end.
  bool Next(int& id);
  int DirFd() const;

 private:
  struct DirCloser {
    void operator()(DIR* dir) const;
  };
  std::unique_ptr<DIR, DirCloser> dir_;
};

// Reads a process's threads in parts, as ThreadsOf does at once: each thread (its state, and
// its children list) is one entry read (ProcEntriesRead). The task directory stays open, so
// the threads read are those of the process opened even when its id passes to another.
class ThreadReader {
 public:
  // False when pid has ended (or never was).
  bool Open(int pid, bool with_children);
  void Close() { entries_.Close(); }
  bool IsOpen() const { return entries_.IsOpen(); }
  // Reads at most budget more threads into threads (taken off budget). True once every thread
  // was read; threads.states is empty then when the process ended meanwhile.
  bool ReadOn(int& budget, ProcessThreads& threads);

 private:
  IdEntryReader entries_;
  bool with_children_ = false;
};

// The /proc entries (a process's stat, a thread's stat with its children) this thread has read
// so far: what ending a process tree bounds per step.
uint64_t ProcEntriesRead();
// Whether this kernel lists each thread's children (/proc/<pid>/task/<tid>/children); where
// it does not, only a scan of every process finds a process's children.
bool HasChildrenLists();

// Whether a thread in state (as in ProcessStat) can start nothing more before it gets
// SIGKILL: stopped, ended, or waiting inside the kernel with a stop already sent, which takes
// it before it runs its own code again (one stuck there would otherwise hold its job for ever).
bool ThreadHeld(char state, bool stop_sent);
// The same for a process: every one of its threads held.
bool ProcessHeld(const std::vector<char>& thread_states, bool stop_sent);

// The monotonic clock in milliseconds.
int64_t MonotonicMs();
// ms as a time-out that poll takes (capped at the largest int).
int PollTimeout(int64_t ms);

}  // namespace platform

// Reading /proc with plain system calls. Any process may end between the open of one of its
// files and the read: the read then fails (ESRCH), and the process counts as ended. Nothing
// here throws, so no scan of a busy host can end the program.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux_internal.h"

namespace platform {

namespace {

// A stat line is a few hundred bytes; room for a long command name to spare.
constexpr size_t kStatBytes = 4096;
// A thread's children list: room for every id a process may have (8 bytes each with the blank).
constexpr size_t kChildrenBytes = 8 * 4194304;

// ProcEntriesRead's count, of each thread.
thread_local uint64_t entries_read = 0;

// Reads the open file from its current offset until its end or max bytes.
bool ReadOpenFile(int fd, size_t max, std::string& text) {
  text.clear();
  char buf[4096];
  while (text.size() < max) {
    size_t want = std::min(sizeof(buf), max - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The fields of a stat text. The command name in parentheses may hold blanks and parentheses
// itself: the fields after it start after the last ')'.
bool ParseProcessStat(const std::string& text, ProcessStat& stat) {
  size_t open_paren = text.find('(');
  size_t close_paren = text.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren) {
    return false;
  }
  char state = 0;
  int ppid = -1;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  int threads = 0;
  // Fields 3 and 4 (state, parent), then 14 and 15 (user and kernel time), and 20 (threads).
  int matched = std::sscanf(text.c_str() + close_paren + 1,
                            " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu"
                            " %*d %*d %*d %*d %d",
                            &state, &ppid, &utime, &stime, &threads);
  if (matched != 5) return false;
  stat.name = text.substr(open_paren + 1, close_paren - open_paren - 1);
  stat.state = state;
  stat.ppid = ppid;
  stat.utime = utime;
  stat.stime = stime;
  stat.threads = threads;
  return true;
}

}  // namespace

bool ReadSystemFile(const std::string& path, size_t max, std::string& text) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && ReadOpenFile(fd.get(), max, text);
}

OwnedFd OpenProcessStat(int pid) {
  if (pid <= 0) return OwnedFd(-1);
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool ReadProcessStat(int fd, ProcessStat& stat) {
  if (fd >= 0) ++entries_read;
  std::string text;
  return fd >= 0 && ReadOpenFile(fd, kStatBytes, text) && ParseProcessStat(text, stat);
}

bool ProcessStatOf(int pid, ProcessStat& stat) {
  OwnedFd fd = OpenProcessStat(pid);
  return ReadProcessStat(fd.get(), stat);
}

bool ListProcessIds(std::vector<int>& pids) { return ListIdEntries("/proc", pids); }

bool ListIdEntries(const std::string& dir_path, std::vector<int>& ids) {
  ids.clear();
  IdEntryReader entries;
  if (!entries.Open(dir_path)) return false;
  int id = 0;
  while (entries.Next(id)) ids.push_back(id);
  return true;
}

bool ThreadsOf(int pid, bool with_children, ProcessThreads& threads) {
  threads = ProcessThreads();
  ThreadReader reader;
  if (!reader.Open(pid, with_children)) return false;
  int budget = std::numeric_limits<int>::max();
  reader.ReadOn(budget, threads);
  // A process whose threads all ended between the list and the reads has ended.
  return !threads.states.empty();
}

void IdEntryReader::DirCloser::operator()(DIR* dir) const { ::closedir(dir); }

bool IdEntryReader::Open(const std::string& dir) {
  dir_.reset(::opendir(dir.c_str()));
  return dir_ != nullptr;
}

void IdEntryReader::Close() { dir_.reset(); }

int IdEntryReader::DirFd() const { return dir_ ? ::dirfd(dir_.get()) : -1; }

bool IdEntryReader::Next(int& id) {
  if (!dir_) return false;
  while (const struct dirent* entry = ::readdir(dir_.get())) {
    const char* name = entry->d_name;
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    long value = std::strtol(name, nullptr, 10);
    if (value > 0 && value <= 0x7fffffff) {
      id = static_cast<int>(value);
      return true;
    }
  }
  return false;
}

bool ThreadReader::Open(int pid, bool with_children) {
  with_children_ = with_children;
  return pid > 0 && entries_.Open("/proc/" + std::to_string(pid) + "/task");
}

bool ThreadReader::ReadOn(int& budget, ProcessThreads& threads) {
  std::string text;
  for (;;) {
    if (budget <= 0) return false;
    int tid = 0;
    if (!entries_.Next(tid)) return true;
    --budget;
    ++entries_read;
    // Relative to the open task directory: a shorter look-up, and never another process's.
    const std::string dir = std::to_string(tid);
    ProcessStat stat;
    OwnedFd stat_fd(::openat(entries_.DirFd(), (dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (stat_fd.get() < 0 || !ReadOpenFile(stat_fd.get(), kStatBytes, text) ||
        !ParseProcessStat(text, stat)) {
      continue;  // the thread ended meanwhile
    }
    threads.states.push_back(stat.state);
    threads.ppid = stat.ppid;
    if (!with_children_) continue;
    OwnedFd children_fd(
        ::openat(entries_.DirFd(), (dir + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    if (children_fd.get() < 0 || !ReadOpenFile(children_fd.get(), kChildrenBytes, text)) {
      continue;
    }
    const char* at = text.c_str();
    char* end = nullptr;
    for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
      if (child > 0 && child <= 0x7fffffff) threads.children.push_back(static_cast<int>(child));
      at = end;
    }
  }
}

uint64_t ProcEntriesRead() { return entries_read; }

bool HasChildrenLists() {
  // Absent where the kernel was built without them.
  static const bool present = ::access("/proc/thread-self/children", R_OK) == 0;
  return present;
}

}  // namespace platform

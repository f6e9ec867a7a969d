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
  // Fields 3 and 4 (state, parent), then 14 and 15 (user and kernel time).
  int matched = std::sscanf(text.c_str() + close_paren + 1,
                            " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state,
                            &ppid, &utime, &stime);
  if (matched != 4) return false;
  stat.name = text.substr(open_paren + 1, close_paren - open_paren - 1);
  stat.state = state;
  stat.ppid = ppid;
  stat.utime = utime;
  stat.stime = stime;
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
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
  if (!dir) return false;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const char* id = entry->d_name;
    if (*id == '\0' || std::strspn(id, "0123456789") != std::strlen(id)) continue;
    long pid = std::strtol(id, nullptr, 10);
    if (pid > 0 && pid <= 0x7fffffff) ids.push_back(static_cast<int>(pid));
  }
  return true;
}

bool ThreadsOf(int pid, bool with_children, ProcessThreads& threads) {
  threads = ProcessThreads();
  if (pid <= 0) return false;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
  std::vector<int> tids;
  if (!ListIdEntries(task_dir, tids)) return false;
  std::string text;
  for (int tid : tids) {
    const std::string dir = task_dir + std::to_string(tid);
    ProcessStat stat;
    if (!ReadSystemFile(dir + "/stat", kStatBytes, text) || !ParseProcessStat(text, stat)) {
      continue;  // the thread ended meanwhile
    }
    threads.states.push_back(stat.state);
    threads.ppid = stat.ppid;
    if (!with_children || !ReadSystemFile(dir + "/children", kChildrenBytes, text)) continue;
    const char* at = text.c_str();
    char* end = nullptr;
    for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
      if (child > 0 && child <= 0x7fffffff) threads.children.push_back(static_cast<int>(child));
      at = end;
    }
  }
  // A process whose threads all ended between the list and the reads has ended.
  return !threads.states.empty();
}

bool HasChildrenLists() {
  // Absent where the kernel was built without them.
  static const bool present = ::access("/proc/thread-self/children", R_OK) == 0;
  return present;
}

}  // namespace platform

// Process scans for the process tree: parent links from /proc.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/platform.h"

namespace platform {

namespace {

// The parent id from the text of /proc/<pid>/stat; -1 when it does not parse. The command
// name in parentheses may hold blanks and parentheses itself: the fields after it start
// after the last ')'.
int ParentFromStat(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  if (!(fields >> state >> ppid)) return -1;
  return ppid;
}

// The process id a /proc entry names, or -1 for an entry that is no process.
int PidOfEntry(const char* name) {
  if (name[0] == '\0') return -1;
  char* end = nullptr;
  long pid = std::strtol(name, &end, 10);
  if (*end != '\0' || pid <= 0) return -1;
  return static_cast<int>(pid);
}

}  // namespace

bool ProcessChildren(std::map<int, std::set<int>>& children) {
  children.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    int pid = PidOfEntry(entry->d_name);
    if (pid < 0) continue;
    std::ifstream file("/proc/" + std::string(entry->d_name) + "/stat");
    if (!file) continue;  // ended meanwhile
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    int ppid = ParentFromStat(stat);
    if (ppid > 0) children[ppid].insert(pid);
  }
  return true;
}

int SignalProcess(int pid, int sig) {
  if (pid <= 0) return EINVAL;
  return kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

}  // namespace platform

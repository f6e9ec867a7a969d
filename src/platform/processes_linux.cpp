// Starting processes and what a child needs before its program runs.
#include "platform/platform.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux_internal.h"

extern char** environ;

namespace platform {

int PrepareChildForExec() {
  // Ignored dispositions survive exec; the program expects the default ones.
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return errno;
  // Whatever another thread opened meanwhile, close-on-exec or not (libraries open some that
  // are not), stays with this process.
  if (::close_range(3, ~0U, 0) == 0) return 0;
  struct rlimit limit;
  int last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < (1U << 20)) {
    last = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < last; ++fd) ::close(fd);
  return 0;
}

int MakeProcessGroupLeader(int pid) { return ::setpgid(pid, pid) == 0 ? 0 : errno; }

int SignalProcessGroup(int pid, int sig) {
  // Zero or a negative id would reach our own group or every process we may signal.
  if (pid <= 0) return EINVAL;
  return ::kill(-pid, sig) == 0 ? 0 : errno;
}

namespace {
// The most an unprivileged pipe may grow to; the kernel's own default when it cannot be read.
int64_t PipeMaxSize() {
  constexpr int64_t kKernelDefault = 1048576;
  std::string text;
  if (!ReadSystemFile("/proc/sys/fs/pipe-max-size", 64, text)) return kKernelDefault;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return value > 0 ? value : kKernelDefault;
}

}  // namespace

int64_t GrowPipe(apr_file_t* pipe, int64_t bytes) {
  apr_os_file_t fd = -1;
  if (pipe == nullptr || apr_os_file_get(&fd, pipe) != APR_SUCCESS) return -1;
  int current = ::fcntl(fd, F_GETPIPE_SZ);
  if (current < 0) return -1;
  int64_t want = std::min(bytes, PipeMaxSize());
  if (want <= current || want > INT32_MAX) return current;
  // Refused (the user's pipe allowance is spent, for instance): the pipe keeps its size.
  int grown = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
  return grown < 0 ? current : grown;
}

namespace {

// Ignored dispositions survive a program start; these must reach a started program as they
// are by default.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGTERM, SIGINT, SIGCHLD, SIGHUP};

}  // namespace

int Spawn(const std::vector<std::string>& args, bool own_session, pid_t& pid, int stdout_fd) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // Nothing of this process beyond the standard streams reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (own_session) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int StartDetached(const std::string& program) {
  pid_t pid = 0;
  return Spawn({program}, true, pid);
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

}  // namespace platform

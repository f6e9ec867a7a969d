// Signals: SIGTERM as a clean end, a broken pipe, the end of the parent, stop requests.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/linux_internal.h"

namespace platform {

namespace {

// Written by the SIGTERM handler, read by the thread that runs the callback.
int g_sigterm_pipe[2] = {-1, -1};

extern "C" void OnSigtermSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(g_sigterm_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Stop requests and ended children arrive here instead of at handlers.
int g_signal_fd = -1;
bool g_stop_requested = false;

void CollectEndedChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Takes in the signals that arrived; notes a stop request among them.
void ReadSignals() {
  if (g_signal_fd < 0) return;
  struct signalfd_siginfo info;
  while (::read(g_signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) g_stop_requested = true;
  }
}

}  // namespace

int ExitOnSigterm(void (*on_sigterm)()) {
  if (g_sigterm_pipe[0] >= 0) return 0;
  if (pipe2(g_sigterm_pipe, O_CLOEXEC) != 0) return -1;
  std::thread([on_sigterm] {
    char byte = 0;
    while (read(g_sigterm_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (on_sigterm != nullptr) on_sigterm();
    // Other threads may still be using the process's objects: leave without running the
    // exit handlers and destructors.
    _exit(0);
  }).detach();
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnSigtermSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGTERM, &action, nullptr) == 0 ? 0 : -1;
}

void IgnoreBrokenPipe() {
  // Ignored dispositions survive exec, so children that rely on the default need it reset;
  // PrepareChildForExec and the command pipe do that in the child.
  signal(SIGPIPE, SIG_IGN);
}

int EndWithParent(int32_t parent_pid) {
  pid_t expected = parent_pid > 0 ? static_cast<pid_t>(parent_pid) : getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return errno;
  // A parent that ended before the signal was set sends nothing: this process has been handed
  // to another one already.
  if (getppid() != expected) _exit(0);
  return 0;
}

int CatchStopRequests() {
  if (g_signal_fd >= 0) return 0;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, sig);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  g_signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return g_signal_fd >= 0 ? 0 : -1;
}

bool WaitForStopRequest(int64_t wait_ms) {
  const int64_t deadline = MonotonicMs() + wait_ms;
  for (;;) {
    ReadSignals();
    CollectEndedChildren();
    if (g_stop_requested) return true;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd signals{g_signal_fd, POLLIN, 0};
    ::poll(&signals, g_signal_fd >= 0 ? 1 : 0, PollTimeout(left));
  }
}

}  // namespace platform

// The seam's reading of the process list, as ending a job's processes relies on it on a busy
// host where processes end at any moment.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux_internal.h"
#include "platform/platform.h"

namespace {

// A child that waits until it is killed.
pid_t StartIdleChild() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// The command name sits in parentheses and may hold blanks and parentheses itself.
TEST(ProcessStat, ReadsNameStateAndParentOfALiveProcess) {
  const char kName[] = "x) (y 1 2";
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, kName, 0, 0, 0);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  platform::ProcessStat stat;
  // Until the child has taken its name it carries the test's.
  for (int i = 0; i < 12000; ++i) {
    if (platform::ProcessStatOf(child, stat) && stat.name == kName) break;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(stat.name, kName);
  EXPECT_EQ(stat.ppid, getpid());
  EXPECT_NE(std::string("RS").find(stat.state), std::string::npos) << stat.state;  // waiting
}

// The race of a busy host made certain: the process ends, and is collected, between the open
// of its stat file and the read. The read fails (ESRCH); it is skipped, nothing is thrown.
TEST(ProcessStat, ProcessCollectedBetweenOpenAndReadIsSkipped) {
  pid_t child = StartIdleChild();
  ASSERT_GT(child, 0);
  platform::OwnedFd file = platform::OpenProcessStat(child);
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  platform::ProcessStat stat;
  EXPECT_FALSE(platform::ReadProcessStat(file.get(), stat));
  EXPECT_FALSE(platform::ProcessStatOf(child, stat));
}

// A leader that ended shows Z while its other threads still run: such a process is not held.
TEST(ProcessTree, ProcessIsHeldWhenEveryThreadIs) {
  const struct {
    const char* name;
    std::vector<char> states;
    bool stop_sent;
    bool held;
  } cases[] = {
      {"stopped", {'T'}, false, true},
      {"traced", {'t'}, false, true},
      {"running", {'R'}, true, false},
      {"waiting", {'S'}, true, false},
      {"ended", {'Z'}, false, true},
      {"leader ended, a thread runs", {'Z', 'R'}, true, false},
      {"leader ended, a thread waits", {'Z', 'S'}, false, false},
      {"leader ended, the rest stopped", {'Z', 'T', 't'}, false, true},
      {"in the kernel before the stop", {'D'}, false, false},
      {"in the kernel with a stop sent", {'D', 'T'}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ProcessHeld(c.states, c.stop_sent), c.held);
  }
}

TEST(ProcessTree, EndRefusesIdsThatNameGroupsOfOthers) {
  EXPECT_EQ(platform::ProcessTreeEnd(0).Step(), EINVAL);
  EXPECT_EQ(platform::ProcessTreeEnd(-1).Step(), EINVAL);
}

// True once no thread of pid runs any more (a leader that ended may leave others running).
bool Ended(int pid) {
  platform::ProcessThreads threads;
  if (!platform::ThreadsOf(pid, false, threads)) return true;
  for (char state : threads.states) {
    if (state != 'Z' && state != 'X') return false;
  }
  return true;
}

bool WaitUntilEnded(int pid) {
  for (int i = 0; i < 12000 && !Ended(pid); ++i) usleep(10000);
  return Ended(pid);
}

// Steps until the tree got SIGKILL (up to 120 s, a busy machine may be slow); then collects
// root. The last step's result.
int EndTree(pid_t root) {
  platform::ProcessTreeEnd end(root);
  int rc = EAGAIN;
  for (int i = 0; i < 12000 && rc == EAGAIN; ++i) {
    rc = end.Step();
    if (rc == EAGAIN) usleep(10000);
  }
  if (rc != 0) kill(root, SIGKILL);
  int status = 0;
  waitpid(root, &status, 0);
  return rc;
}

// The id written to fd by a process below; 0 when none came.
pid_t ReadPid(int fd) {
  pid_t pid = 0;
  return read(fd, &pid, sizeof(pid)) == static_cast<ssize_t>(sizeof(pid)) ? pid : 0;
}

void WritePid(int fd, pid_t pid) {
  if (write(fd, &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid))) _exit(1);
}

// Ends the calling thread alone, its process going on with the others: the system call itself,
// since the library's thread exit unwinds into the test framework's frames.
[[noreturn]] void EndThisThread() {
  for (;;) syscall(SYS_exit, 0);
}

void* HandOffAGrandchild(void* arg) {
  const int fd = *static_cast<int*>(arg);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      WritePid(fd, getpid());
      for (;;) pause();
    }
    _exit(0);
  }
  waitpid(middle, nullptr, 0);
  for (;;) pause();
  return nullptr;
}

// A double fork below the job's first process (which adopts what is left without a parent)
// whose main thread ended: the orphan goes to the thread still running, and is found there.
TEST(ProcessTree, DoubleForkBelowTheFirstProcessIsEnded) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t root = fork();
  if (root == 0) {
    if (platform::AdoptOrphanedDescendants() != 0) _exit(1);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, HandOffAGrandchild, &pipe_fds[1]) != 0) _exit(1);
    EndThisThread();
  }
  ASSERT_GT(root, 0);
  close(pipe_fds[1]);
  pid_t orphan = ReadPid(pipe_fds[0]);
  close(pipe_fds[0]);
  ASSERT_GT(orphan, 0);
  // Handed to root once the process between them ended.
  platform::ProcessStat stat;
  for (int i = 0; i < 12000; ++i) {
    if (platform::ProcessStatOf(orphan, stat) && stat.ppid == root) break;
    usleep(10000);
  }
  ASSERT_EQ(stat.ppid, root);
  EXPECT_EQ(EndTree(root), 0);
  EXPECT_TRUE(WaitUntilEnded(orphan)) << "orphan " << orphan << " still runs";
  kill(orphan, SIGKILL);
}

}  // namespace

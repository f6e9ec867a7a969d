// The seam's reading of the process list, as ending a job's processes relies on it on a busy
// host where processes end at any moment.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
  // Until the child has taken its name it carries the test's; until it waits in pause() it
  // may run, or wait in the kernel on a busy host (D).
  for (int i = 0; i < 12000; ++i) {
    if (platform::ProcessStatOf(child, stat) && stat.name == kName && stat.state == 'S') break;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(stat.name, kName);
  EXPECT_EQ(stat.ppid, getpid());
  EXPECT_EQ(stat.state, 'S');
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

// A child that leads a group of its own, with n idle children of its own; their ids in
// children once all run.
pid_t StartRootWithChildren(int n, std::vector<pid_t>& children) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const std::string script = "i=0; while [ $i -lt " + std::to_string(n) +
                             " ]; do sleep 600 & echo $!; i=$((i+1)); done; exec sleep 600";
  pid_t root = fork();
  if (root == 0) {
    setpgid(0, 0);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  // Counted: the children hold the pipe open too, so that it never reads as ended.
  FILE* ids = fdopen(pipe_fds[0], "r");
  int child = 0;
  while (static_cast<int>(children.size()) < n && fscanf(ids, "%d", &child) == 1) {
    children.push_back(child);
  }
  fclose(ids);
  return root;
}

// However large the tree, a step reads, stops and kills a bounded part of it: a walk or a
// kill not finished goes on in the next call, and the whole tree still ends, held or killed
// as found.
TEST(ProcessTree, LargeTreeEndsInBoundedSteps) {
  // Entries read a step, each of the processes here one (a thread).
  constexpr int kPerStep = 256;
  constexpr int kKillsPerStep = platform::ProcessTreeEnd::kKillsPerStep;
  constexpr int kChildren = kPerStep + kPerStep / 2;  // with the root, two calls a walk at least
  // The calls that n visits and the kill take at least; the call that ends the walk begins
  // the kill.
  auto least_calls = [](int visits) {
    return (visits + kPerStep - 1) / kPerStep + (kChildren + kKillsPerStep - 1) / kKillsPerStep -
           1;
  };
  const struct {
    const char* name;
    bool as_found;
    int least_calls;
  } cases[] = {
      // One walk stops them, a second sees them held.
      {"held", false, least_calls(2 * (kChildren + 1))},
      {"killed as found", true, least_calls(kChildren + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> children;
    pid_t root = StartRootWithChildren(kChildren, children);
    ASSERT_GT(root, 0);
    ASSERT_EQ(children.size(), static_cast<size_t>(kChildren));
    platform::ProcessTreeEnd end(root, kPerStep, false);
    int calls = 0;
    int rc = -1;
    // Up to 120 s, a busy machine may be slow.
    for (; calls < 12000 && rc < 0; ++calls) {
      if (c.as_found) {
        rc = end.KillAsFound();
      } else {
        rc = end.Step();
        if (rc == EAGAIN || rc == EINPROGRESS) rc = -1;
      }
      if (rc < 0) usleep(10000);
    }
    if (rc < 0) kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
    EXPECT_EQ(rc, c.as_found ? kChildren : 0);
    EXPECT_GE(calls, c.least_calls);
    for (pid_t child : children) {
      EXPECT_TRUE(WaitUntilEnded(child)) << "child " << child << " still runs";
      kill(child, SIGKILL);
    }
  }
}

void* Idle(void*) {
  for (;;) pause();
  return nullptr;
}

// A child that leads a group of its own, with children idle children and threads more threads
// (small stacks), all waiting until killed; the children's ids in ids once all run.
pid_t StartRootWithThreads(int threads, int children, std::vector<pid_t>& ids) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t root = fork();
  if (root == 0) {
    setpgid(0, 0);
    close(pipe_fds[0]);
    for (int i = 0; i < children; ++i) {
      pid_t child = StartIdleChild();
      if (child < 0) _exit(1);
      WritePid(pipe_fds[1], child);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < threads; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, Idle, nullptr) != 0) _exit(1);
    }
    WritePid(pipe_fds[1], 0);  // all run
    for (;;) pause();
  }
  close(pipe_fds[1]);
  for (pid_t id = ReadPid(pipe_fds[0]); id > 0; id = ReadPid(pipe_fds[0])) ids.push_back(id);
  const bool ready = static_cast<int>(ids.size()) == children;
  close(pipe_fds[0]);
  if (!ready && root > 0) {
    kill(-root, SIGKILL);
    waitpid(root, nullptr, 0);
    return -1;
  }
  return root;
}

// A thread costs a read of its own (its state and its children): a process of many threads is
// read across several steps, each within its bound, as is the scan of every process of the
// host where that stands in for the children lists; the whole tree is still found and ended.
TEST(ProcessTree, ThreadsAndHostScanAreReadInBoundedSteps) {
  constexpr int kReads = platform::ProcessTreeEnd::kReadsPerStep;
  const struct {
    const char* name;
    int threads;
    int children;
    int reads_per_step;
    bool scan_host;
  } cases[] = {
      {"children lists", 2 * kReads + kReads / 2, 3, kReads, false},
      // This process's own children alone are more than a step's bound.
      {"scan of the host", 300, 100, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> children;
    pid_t root = StartRootWithThreads(c.threads, c.children, children);
    ASSERT_GT(root, 0);
    platform::ProcessTreeEnd end(root, c.reads_per_step, c.scan_host);
    uint64_t most = 0;
    uint64_t total = 0;
    int rc = EAGAIN;
    // Up to 120 s, a busy machine may be slow.
    for (int i = 0; i < 12000 && (rc == EAGAIN || rc == EINPROGRESS); ++i) {
      const uint64_t before = platform::ProcEntriesRead();
      rc = end.Step();
      const uint64_t reads = platform::ProcEntriesRead() - before;
      most = std::max(most, reads);
      total += reads;
      if (rc == EAGAIN) usleep(10000);
    }
    if (rc != 0) kill(-root, SIGKILL);
    waitpid(root, nullptr, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_LE(most, static_cast<uint64_t>(c.reads_per_step));
    // Each thread of the root read in two walks at least: one that stops, one that finds all
    // held.
    EXPECT_GE(total, 2u * static_cast<uint64_t>(c.threads));
    for (pid_t child : children) {
      EXPECT_TRUE(WaitUntilEnded(child)) << "child " << child << " still runs";
      kill(child, SIGKILL);
    }
  }
}

}  // namespace

#include "common/process_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using testing_support::ProcessGone;
using testing_support::WaitUntilGone;

using Clock = std::chrono::steady_clock;

struct Output {
  std::string out;
  std::string err;
};

void Drain(common::ProcessWorker& worker, Output& output) {
  char buf[8192];
  size_t n;
  while ((n = worker.ReadStdout(buf, sizeof(buf) - 1)) > 0) output.out.append(buf, n);
  while ((n = worker.ReadStderr(buf, sizeof(buf) - 1)) > 0) output.err.append(buf, n);
}

// Polls the way the programs do until the child has ended, then reads what is left.
bool RunToEnd(common::ProcessWorker& worker, Output& output) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!worker.Wait(APR_NOWAIT)) {
    if (Clock::now() > deadline) return false;
    Drain(worker, output);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Drain(worker, output);
  return true;
}

// The number on the child's first output line, once it is there; 0 when none came.
int FirstLineNumber(common::ProcessWorker& worker, Output& output) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (output.out.find('\n') == std::string::npos && Clock::now() < deadline) {
    Drain(worker, output);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::atoi(output.out.c_str());
}

struct LineCase {
  std::string cmdline;
  std::string out;
};

// Runs each command line to its end: it writes out, nothing on its error output, and exits 0.
void ExpectEachOutput(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    common::ProcessWorker worker;
    ASSERT_EQ(worker.Run(c.cmdline, "someone", nullptr), 0);
    Output output;
    ASSERT_TRUE(RunToEnd(worker, output));
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(worker.GetExitCode(), 0);
  }
}

TEST(ProcessWorker, RunKeepsEachArgumentWhole) {
  ExpectEachOutput({
      {R"(printf :%s: C:\a\b)", R"(:C:\a\b:)"},
      {R"(printf :%s: "x  y" 'a b')", ":x  y::a b:"},
      {R"(printf :%s: "" z)", ":::z:"},
      {R"(printf :%s: "it's")", ":it's:"},
      {R"(printf :%s: one	two)", ":one::two:"},
      {"printf %s redirected > /dev/null", ""},
  });
}

// The programs ignore a broken pipe and may hold descriptors that are not close-on-exec; a
// child gets the default action and nothing beyond its three standard streams.
TEST(ProcessWorker, ChildGetsDefaultBrokenPipeAndOnlyTheStandardStreams) {
  platform::IgnoreBrokenPipe();
  int inheritable[2];
  ASSERT_EQ(pipe(inheritable), 0);
  common::ProcessWorker lister;
  Output listed;
  ASSERT_EQ(lister.Run("ls /proc/self/fd", "", nullptr), 0);
  ASSERT_TRUE(RunToEnd(lister, listed));
  // 3 is the directory that ls itself reads.
  EXPECT_EQ(listed.out, "0\n1\n2\n3\n");
  common::ProcessWorker status;
  Output status_text;
  ASSERT_EQ(status.Run("cat /proc/self/status", "", nullptr), 0);
  ASSERT_TRUE(RunToEnd(status, status_text));
  ASSERT_NE(status_text.out.find("SigIgn:"), std::string::npos) << status_text.out;
  EXPECT_FALSE(testing_support::BrokenPipeIgnored(status_text.out)) << status_text.out;
  close(inheritable[0]);
  close(inheritable[1]);
}

// A signal's number looks like an exit code; only the reason and the end signal tell them
// apart. The signalled programs are given by their path, so that the child itself ends so.
TEST(ProcessWorker, ReportsExitCodeReasonAndSignal) {
  const struct {
    std::string cmdline;
    int32_t code;
    int32_t why;
    int32_t signal;
  } cases[] = {
      {"true", 0, APR_PROC_EXIT, 0},
      {"sh -c 'exit 3'", 3, APR_PROC_EXIT, 0},
      {"no_such_program_anywhere", 127, APR_PROC_EXIT, 0},
      {"/bin/sh -c 'exit 9'", 9, APR_PROC_EXIT, 0},
      {"/bin/sh -c 'kill -9 $$'", 9, APR_PROC_SIGNAL, 9},
      {"/bin/sh -c 'kill -TERM $$'", 15, APR_PROC_SIGNAL, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    common::ProcessWorker worker;
    ASSERT_EQ(worker.Run(c.cmdline, "", nullptr), 0);
    Output output;
    ASSERT_TRUE(RunToEnd(worker, output));
    EXPECT_EQ(worker.GetExitWhy(), c.why);
    EXPECT_EQ(worker.GetExitCode(), c.code);
    EXPECT_EQ(worker.GetEndSignal(), c.signal);
  }
}

// Nothing writes to a child's input: a program that reads it finds its end at once, instead
// of an error (a non-blocking pipe) or a wait that lasts until it is killed.
TEST(ProcessWorker, ChildReadsEndOfInputAtOnce) {
  ExpectEachOutput({
      {"cat", ""},
      {"sh -c 'cat; echo cat=$?'", "cat=0\n"},
      {"sh -c 'read line; echo read=$?'", "read=1\n"},
      {"python3 -c 'import sys; print(repr(sys.stdin.read()))'", "''\n"},
  });
}

TEST(ProcessWorker, CreateFailsForMissingProgramPath) {
  common::ProcessWorker worker;
  const char* argv[] = {"/no/such/dir/prog", nullptr};
  EXPECT_NE(worker.Create(argv[0], argv, nullptr, true), 0);
  EXPECT_FALSE(worker.Wait(APR_NOWAIT));
  EXPECT_FALSE(worker.Kill(9));
}

TEST(ProcessWorker, RunWithoutAnyArgumentStartsNothing) {
  common::ProcessWorker worker;
  EXPECT_NE(worker.Run("   ", "", nullptr), 0);
  EXPECT_FALSE(worker.Wait(APR_NOWAIT));
  EXPECT_FALSE(worker.Kill(9));
  char buf[16];
  EXPECT_EQ(worker.ReadStdout(buf, sizeof(buf)), 0u);
}

TEST(ProcessWorker, ChildInheritsEnvironmentSetJustBefore) {
  setenv("TESSERA_WORKER_TEST", "from parent", 1);
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("printenv TESSERA_WORKER_TEST", "", nullptr), 0);
  Output output;
  ASSERT_TRUE(RunToEnd(worker, output));
  unsetenv("TESSERA_WORKER_TEST");
  EXPECT_EQ(output.out, "from parent\n");
}

TEST(ProcessWorker, ReadsStandardError) {
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("sh -c 'echo out; echo err >&2'", "", nullptr), 0);
  Output output;
  ASSERT_TRUE(RunToEnd(worker, output));
  EXPECT_EQ(output.out, "out\n");
  EXPECT_EQ(output.err, "err\n");
}

// A single 1 MiB write must neither fail on a full pipe nor lose bytes.
TEST(ProcessWorker, OneMebibyteWrittenAtOnceArrivesWhole) {
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("dd if=/dev/zero bs=1048576 count=1 status=none", "", nullptr), 0);
  Output output;
  ASSERT_TRUE(RunToEnd(worker, output));
  EXPECT_EQ(output.out.size(), 1048576u);
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(worker.GetExitCode(), 0);
}

TEST(ProcessWorker, NoWaitOnRunningChildReturnsAtOnce) {
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("sleep 3600", "", nullptr), 0);
  // Had any of these waited for the child, it would have seen it end (an hour from now).
  EXPECT_FALSE(worker.Wait(APR_NOWAIT));
  char buf[64];
  EXPECT_EQ(worker.ReadStdout(buf, sizeof(buf)), 0u);
  EXPECT_EQ(worker.ReadStderr(buf, sizeof(buf)), 0u);
  EXPECT_FALSE(ProcessGone(worker.GetPid()));
  EXPECT_EQ(worker.GetExitCode(), 0);
  EXPECT_EQ(worker.GetExitWhy(), 0);

  ASSERT_TRUE(worker.Kill(9));
  Output output;
  ASSERT_TRUE(RunToEnd(worker, output));
  EXPECT_EQ(worker.GetExitWhy(), APR_PROC_SIGNAL);
  EXPECT_EQ(worker.GetExitCode(), 9);
}

TEST(ProcessWorker, KillEndsProgramsTheChildStarted) {
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("sh -c 'sleep 60 & echo $!; wait'", "", nullptr), 0);
  Output output;
  int grandchild = FirstLineNumber(worker, output);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ProcessGone(grandchild));

  ASSERT_TRUE(worker.Kill(9));
  ASSERT_TRUE(RunToEnd(worker, output));
  EXPECT_TRUE(WaitUntilGone(grandchild));
}

// KillTree until it has signalled (it asks to be called again while descendants are still
// being started), then waits for the child's end. False when that takes beyond 120 s.
bool KillTreeToEnd(common::ProcessWorker& worker) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!worker.KillTree()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Output output;
  return RunToEnd(worker, output);
}

// A program in a session of its own has left the child's group: Kill misses it, KillTree
// (which looks for descendants before it signals) does not.
TEST(ProcessWorker, KillTreeAlsoEndsDescendantsThatLeftTheGroup) {
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("sh -c 'setsid sleep 3600 & echo $!; wait'", "", nullptr), 0);
  Output output;
  int escaped = FirstLineNumber(worker, output);
  ASSERT_GT(escaped, 0);
  // Until it has run setsid it is still in the group; wait for its own session.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (getsid(escaped) != escaped && !ProcessGone(escaped) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(getsid(escaped), escaped);

  // A step may ask to be called again on a busy host (the stop takes time to show).
  ASSERT_TRUE(KillTreeToEnd(worker));
  EXPECT_TRUE(WaitUntilGone(escaped));
  kill(escaped, SIGKILL);
}

// Waits up to 120 s for the file a script writes whole; its text, or empty.
std::string WaitForFile(const std::string& path) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (access(path.c_str(), F_OK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return testing_support::ReadFile(path);
}

// A job's script leaves a program running in each way a program detaches; KillTree ends it
// with the script however it left: in the script's group, in a session of its own, or handed
// away by a double fork (the way daemons start), also one that closed its descriptors.
TEST(ProcessWorker, KillTreeEndsProgramsHoweverTheyDetached) {
  testing_support::TempDir dir;
  const std::string program = dir.path() + "/program.sh";
  testing_support::PutFile(program, "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 987\n");
  const struct {
    const char* name;
    const char* start;  // started with the program's pid file as $P
  } cases[] = {
      {"same group", "sh $D $P &"},
      {"own session", "setsid sh $D $P &"},
      {"double fork", "setsid sh -c \"sh $D $P &\""},
      {"double fork closing its descriptors", "setsid sh -c \"exec 0<&- 1>&- 2>&-; sh $D $P &\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.path() + "/case" + std::to_string(n++);
    // The script goes on once the start has returned: a double fork has handed its program
    // away by then.
    testing_support::PutFile(base + ".sh", "D=" + program + "\nP=" + base + ".pid\n" + c.start +
                                               "\necho up > " + base + ".tmp; mv " + base +
                                               ".tmp " + base + ".up\nsleep 986\n");
    common::ProcessWorker worker;
    ASSERT_EQ(worker.Run("sh " + base + ".sh", "", nullptr), 0);
    int detached = std::atoi(WaitForFile(base + ".pid").c_str());
    ASSERT_GT(detached, 0);
    ASSERT_EQ(WaitForFile(base + ".up"), "up\n");
    EXPECT_TRUE(KillTreeToEnd(worker));
    if (!WaitUntilGone(detached)) {
      ADD_FAILURE() << "detached program " << detached << " still runs";
      kill(detached, SIGKILL);
    }
  }
}

// A program of the child that starts daemon after daemon while the child is ended: none of
// them is left running.
TEST(ProcessWorker, KillTreeEndsWhatAProgramKeepsStarting) {
  testing_support::TempDir dir;
  const std::string list = dir.path() + "/started";
  const std::string daemon = dir.path() + "/daemon.sh";
  testing_support::PutFile(daemon, "echo $$ >> " + list + "\nexec sleep 987\n");
  const std::string loop = dir.path() + "/loop.sh";
  testing_support::PutFile(loop, "while :; do setsid sh -c 'sh " + daemon +
                                     " &'; sleep 0.01; done\n");
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("sh -c 'setsid sh " + loop + " & sleep 986'", "", nullptr), 0);
  auto started = [&] {
    std::vector<int> pids;
    std::istringstream lines(testing_support::ReadFile(list));
    for (int pid; lines >> pid;) pids.push_back(pid);
    return pids;
  };
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (started().size() < 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(started().size(), 5u);
  EXPECT_TRUE(KillTreeToEnd(worker));
  std::vector<int> running = started();
  auto ends = Clock::now() + std::chrono::seconds(120);
  while (!running.empty() && Clock::now() < ends) {
    running.erase(std::remove_if(running.begin(), running.end(), ProcessGone), running.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int pid : running) {
    ADD_FAILURE() << "daemon " << pid << " still runs";
    kill(pid, SIGKILL);
  }
}

// A program given by its path becomes the child itself, so a signal aimed at the child's pid
// (an operator's kill) reaches the program, not an interpreter that would leave it running.
TEST(ProcessWorker, ProgramByPathIsTheChildItself) {
  const struct {
    std::string line;
    std::string comm;
  } cases[] = {{"/bin/sleep 30", "sleep"}, {"/bin/sleep 30 | /bin/cat", "sh"}, {"sleep 30", "sh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    common::ProcessWorker worker;
    ASSERT_EQ(worker.Run(c.line, "", nullptr), 0);
    // The child carries the test's name, then the interpreter's, until it runs its program.
    std::string name;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::ifstream comm("/proc/" + std::to_string(worker.GetPid()) + "/comm");
      std::getline(comm, name);
    } while (name != c.comm && Clock::now() < deadline);
    EXPECT_EQ(name, c.comm);
    ASSERT_TRUE(worker.Kill(9));
    Output output;
    ASSERT_TRUE(RunToEnd(worker, output));
  }
}

TEST(ProcessWorker, KillAfterEndNeverSignals) {
  common::ProcessWorker worker;
  ASSERT_EQ(worker.Run("sh -c 'exit 4'", "", nullptr), 0);
  Output output;
  ASSERT_TRUE(RunToEnd(worker, output));
  EXPECT_FALSE(worker.Kill(9));
  EXPECT_TRUE(worker.Wait(APR_NOWAIT));
  EXPECT_EQ(worker.GetExitCode(), 4);
}

TEST(ProcessWorker, DeletingWorkerLeavesChildRunning) {
  int pid = 0;
  {
    common::ProcessWorker worker;
    ASSERT_EQ(worker.Run("/bin/sleep 3600", "", nullptr), 0);
    pid = worker.GetPid();
  }
  ASSERT_GT(pid, 0);
  // Once the child runs its program, whatever the worker's end did to it has happened.
  std::string name;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (name != "sleep" && !ProcessGone(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
  }
  EXPECT_EQ(name, "sleep");
  EXPECT_FALSE(ProcessGone(pid));
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessWorker, ExitWhyTexts) {
  EXPECT_EQ(common::ProcessWorker::ExitWhyText(APR_PROC_EXIT), "APR_PROC_EXIT ");
  EXPECT_EQ(common::ProcessWorker::ExitWhyText(APR_PROC_SIGNAL), "APR_PROC_SIGNAL ");
  EXPECT_EQ(common::ProcessWorker::ExitWhyText(APR_PROC_SIGNAL_CORE), "APR_PROC_SIGNAL_CORE ");
  EXPECT_EQ(common::ProcessWorker::ExitWhyText(0), "Occur exception");
}

}  // namespace

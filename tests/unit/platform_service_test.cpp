// The seam's process list, ending, start and stop requests, as the service relies on them.
// Every process here has a name of this test's own, so that no other test's processes are
// counted or ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::ReadFile;
using testing_support::TempDir;

// Waits for ever on a FIFO it holds open itself, with no child: a child would bear the
// script's name until it ran its own program, and be counted with it.
std::string HoldingScript(const std::string& fifo) {
  return "#!/bin/sh\nread line <> '" + fifo + "'\n";
}

template <typename Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs body in a forked child, whose exit code is returned (-1 when it did not exit).
template <typename Body>
int ExitCodeOfChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessesNamed, CountsAndEndsOnlyTheExactName) {
  TempDir dir;
  const std::string id = std::to_string(getpid());
  const std::string name = "tsr" + id;
  const std::string other_case = "TSR" + id;
  const std::string longer = name + "x";
  const std::string fifo = dir.path() + "/hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& program : {name, other_case, longer}) {
    PutFile(dir.path() + "/" + program, HoldingScript(fifo), 0755);
  }
  for (const std::string& program : {name, name, other_case, longer}) {
    ASSERT_EQ(platform::StartDetached(dir.path() + "/" + program), 0) << program;
  }
  ASSERT_TRUE(WaitFor([&] {
    return platform::CountProcessesNamed(name) == 2 &&
           platform::CountProcessesNamed(other_case) == 1 &&
           platform::CountProcessesNamed(longer) == 1;
  }));

  platform::EndProcessesNamed(name, 20000);
  EXPECT_EQ(platform::CountProcessesNamed(name), 0) << "ended before the call returned";
  EXPECT_EQ(platform::CountProcessesNamed(other_case), 1);
  EXPECT_EQ(platform::CountProcessesNamed(longer), 1);

  platform::EndProcessesNamed(other_case, 20000);
  platform::EndProcessesNamed(longer, 20000);
  EXPECT_EQ(platform::CountProcessesNamed(other_case), 0);
  EXPECT_EQ(platform::CountProcessesNamed(longer), 0);
  platform::WaitForStopRequest(0);  // collects the ended children
}

// A process that ignores SIGTERM is forced out once the wait is over; it would otherwise
// keep what it holds for ever.
TEST(ProcessesNamed, OneThatIgnoresTheRequestIsForcedOut) {
  TempDir dir;
  const std::string name = "tsr" + std::to_string(getpid()) + "d";
  const std::string ready = dir.path() + "/ready";
  PutFile(dir.path() + "/" + name,
          "#!/bin/sh\ntrap '' TERM\necho $$ > " + ready + ".tmp\nmv " + ready + ".tmp " +
              ready + "\nwhile :; do sleep 1; done\n",
          0755);
  ASSERT_EQ(platform::StartDetached(dir.path() + "/" + name), 0);
  ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }));
  const pid_t pid = std::atoi(ReadFile(ready).c_str());
  ASSERT_GT(pid, 0);
  // A child the script forks bears its name until it runs its own program.
  ASSERT_TRUE(WaitFor([&] { return platform::CountProcessesNamed(name) == 1; }));

  platform::EndProcessesNamed(name, 200);
  EXPECT_TRUE(WaitFor([&] { return platform::CountProcessesNamed(name) == 0; }));
  platform::WaitForStopRequest(0);  // collects the ended child
  if (platform::CountProcessesNamed(name) != 0) kill(pid, SIGKILL);
}

TEST(StartDetached, MissingProgramIsAnError) {
  TempDir dir;
  EXPECT_EQ(platform::StartDetached(dir.path() + "/none"), ENOENT);
}

TEST(StartDetached, StartsWithoutArgumentsInItsOwnSessionOnTheNullDevice) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string script = dir.path() + "/probe";
  // Built-ins only while the masks are read: a shell waiting for a command blocks signals.
  PutFile(script,
          "#!/bin/sh\n"
          "masks=''\n"
          "while read -r key value; do\n"
          "  case $key in SigBlk:|SigIgn:) masks=\"$masks$key $value\n\";; esac\n"
          "done < /proc/$$/status\n"
          "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
          "{ echo \"args $#\"; echo \"pid $$\"; echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\";\n"
          "  echo \"$streams\"; printf '%s' \"$masks\"; } > \"" + out + ".tmp\"\n"
          "mv \"" + out + ".tmp\" \"" + out + "\"\n",
          0755);
  // As the service does: broken pipes ignored and stop requests caught before the start.
  int code = ExitCodeOfChild([&] {
    platform::IgnoreBrokenPipe();
    if (platform::CatchStopRequests() != 0) return 2;
    if (platform::StartDetached(script) != 0) return 3;
    return WaitFor([&] { return access(out.c_str(), F_OK) == 0; }) ? 0 : 4;
  });
  ASSERT_EQ(code, 0);
  std::istringstream lines(ReadFile(out));
  std::string args, pid, sid, in, outs, errs, blocked, ignored;
  std::getline(lines, args);
  std::getline(lines, pid);
  std::getline(lines, sid);
  std::getline(lines, in);
  std::getline(lines, outs);
  std::getline(lines, errs);
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(args, "args 0");
  EXPECT_EQ(sid.substr(4), pid.substr(4)) << "leads a session of its own";
  for (const std::string& stream : {in, outs, errs}) EXPECT_EQ(stream, "/dev/null");
  // What the service blocks or ignores reaches the daemon as it is by default.
  for (const std::string& mask : {blocked, ignored}) {
    const std::string hex = mask.substr(mask.find_last_of(" \t") + 1);
    unsigned long long bits = std::stoull(hex, nullptr, 16);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) {
      EXPECT_EQ(bits & (1ULL << (sig - 1)), 0u) << mask << " signal " << sig;
    }
  }
}

TEST(StopRequest, SigtermIsAStopRequestAndEndedChildrenAreCollected) {
  TempDir dir;
  const std::string script = dir.path() + "/brief";
  PutFile(script, "#!/bin/sh\nexit 0\n", 0755);
  int code = ExitCodeOfChild([&] {
    if (platform::CatchStopRequests() != 0) return 2;
    if (platform::StartDetached(script) != 0) return 3;
    // The ended child is collected while waiting.
    bool collected = WaitFor([] {
      if (platform::WaitForStopRequest(10)) return true;
      errno = 0;
      return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    });
    if (!collected) return 4;
    kill(getpid(), SIGTERM);
    if (!platform::WaitForStopRequest(20000)) return 5;
    return platform::WaitForStopRequest(0) ? 0 : 6;  // the request stays
  });
  EXPECT_EQ(code, 0);
}

}  // namespace

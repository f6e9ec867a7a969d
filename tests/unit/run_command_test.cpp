#include "common/run_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::ReadFile;
using testing_support::TempDir;

// Commands run from a temporary directory under an allowed command name ("/tmp/x/cat" passes
// the check as "cat"), so the tests do not depend on the configured base directory.
class RunCommandTest : public ::testing::Test {
 protected:
  // Writes an executable shell script called name; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.path() + "/" + name;
    PutFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  TempDir dir_;
};

TEST_F(RunCommandTest, ResultDependsOnExitCodeAndOutputSize) {
  const struct {
    const char* name;
    std::string body;
    int result;
    size_t size;
  } cases[] = {
      {"trimmed output", "printf '  hello \\n'", 0, 5},
      {"exactly the cap", "head -c 65536 /dev/zero | tr '\\0' x", 0, 65536},
      {"one byte over the cap", "head -c 65537 /dev/zero | tr '\\0' x", -1, 0},
      {"far over the cap, still running", "yes", -1, 0},
      {"non-zero exit", "echo fine; exit 3", -1, 0},
      // Far more than a pipe holds: the child must not wait on it until its time-out.
      {"much standard error", "head -c 200000 /dev/zero | tr '\\0' e >&2; echo hello", 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "unchanged";
    EXPECT_EQ(common::RunCommand(Script("cat", c.body), out, 30), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.size(), c.size);
      EXPECT_EQ(out.find_first_not_of("xhelo"), std::string::npos) << out.substr(0, 20);
    } else {
      EXPECT_EQ(out, "unchanged");
    }
  }
}

TEST_F(RunCommandTest, KeepsArgumentsWhole) {
  std::string path = Script("cat", "printf '[%s]' \"$@\"");
  std::string out;
  ASSERT_EQ(common::RunCommand(path + " 'a b' C:\\dir\\file", out, 30), 0);
  EXPECT_EQ(out, "[a b][C:\\dir\\file]");
}

TEST_F(RunCommandTest, RefusedCommandIsNotRun) {
  std::string marker = dir_.path() + "/ran";
  std::string path = Script("cat", "touch " + marker);
  // Each would run the script, alone or chained, substituted or redirected.
  for (const std::string& cmd :
       {path + ";", path + " ..", std::string("rm -rf ") + marker, dir_.path() + "/sh",
        "cat $(" + path + ")", path + "\n", path + " | cat", path + " & cat", path + " > x",
        path + " < /dev/null", path + " || cat", path + " 2>&1"}) {
    SCOPED_TRACE(cmd);
    std::string out;
    EXPECT_EQ(common::RunCommand(cmd, out, 30), -1);
    EXPECT_EQ(out, "not permit");
    out.clear();
    EXPECT_EQ(common::RunSimple(cmd, out), -1);
    EXPECT_EQ(out, "not permit");
  }
  EXPECT_FALSE(std::ifstream(marker).good());
}

// Both runners' children get the default action of a broken pipe, which the programs
// ignore, and nothing but their standard streams.
TEST_F(RunCommandTest, ChildrenGetDefaultBrokenPipeAndOnlyTheStandardStreams) {
  platform::IgnoreBrokenPipe();
  int inheritable[2];
  ASSERT_EQ(pipe(inheritable), 0);
  // ls under an allowed name; 3 is the directory it reads itself.
  std::string lister = dir_.path() + "/cat";
  ASSERT_EQ(symlink("/bin/ls", lister.c_str()), 0);
  std::string out;
  ASSERT_EQ(common::RunSimple(lister + " /proc/self/fd", out), 0);
  EXPECT_EQ(out, "0\n1\n2\n3");
  ASSERT_EQ(common::RunCommand(lister + " /proc/self/fd", out, 60), 0);
  EXPECT_EQ(out, "0\n1\n2\n3");
  ASSERT_EQ(common::RunSimple("cat /proc/self/status", out), 0);
  ASSERT_NE(out.find("SigIgn:"), std::string::npos) << out;
  EXPECT_FALSE(testing_support::BrokenPipeIgnored(out)) << out;
  ASSERT_EQ(common::RunCommand("cat /proc/self/status", out, 60), 0);
  EXPECT_FALSE(testing_support::BrokenPipeIgnored(out)) << out;
  close(inheritable[0]);
  close(inheritable[1]);
}

// A time-out ends the command and everything it started.
TEST_F(RunCommandTest, TimeOutKillsChildAndGrandchild) {
  std::string pids_file = dir_.path() + "/pids";
  std::string path = Script("sleep", "sleep 60 &\necho $$ $! > " + pids_file + ".tmp\nmv " +
                                         pids_file + ".tmp " + pids_file + "\nwait");
  std::string out = "unchanged";
  int rc = 0;
  // Room for a slow start to write the ids, which are read before the time-out.
  std::thread run([&] { rc = common::RunCommand(path, out, 10); });
  for (int i = 0; i < 12000 && access(pids_file.c_str(), F_OK) != 0; ++i) usleep(10000);
  int child = 0;
  int grandchild = 0;
  std::istringstream(ReadFile(pids_file)) >> child >> grandchild;
  run.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "unchanged");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing_support::WaitUntilGone(child, grandchild));
}

TEST_F(RunCommandTest, ZeroTimeOutKillsAtFirstPass) {
  std::string out = "unchanged";
  // Waited for, the hour's sleep would end with 0; killed at once, the run fails.
  EXPECT_EQ(common::RunCommand("sleep 3600", out, 0), -1);
  EXPECT_EQ(out, "unchanged");
}

TEST_F(RunCommandTest, RunSimpleReturnsStartOfOutput) {
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"trimmed", "printf ' one\\n'", "one"},
      {"first 8192 bytes", "head -c 10000 /dev/zero | tr '\\0' x", std::string(8192, 'x')},
      {"zero byte ends the text", "printf 'ab\\0cd'", "ab"},
      {"failing command still gives its output", "echo partial; exit 3", "partial"},
      {"standard error not taken", "echo err >&2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "unchanged";
    EXPECT_EQ(common::RunSimple(Script("head", c.body), out), 0);
    EXPECT_EQ(out, c.want);
  }
}

// A command that writes far more than is kept still reaches its last step: the shell's own
// writes would end it with a broken pipe if the rest were not read.
TEST_F(RunCommandTest, RunSimpleLetsChattyCommandFinish) {
  std::string marker = dir_.path() + "/done";
  std::string line(99, 'x');
  std::string out;
  ASSERT_EQ(common::RunSimple(Script("head", "i=0\nwhile [ $i -lt 1000 ]; do echo " + line +
                                                 "; i=$((i+1)); done\ntouch " + marker),
                              out),
            0);
  EXPECT_EQ(out.size(), 8192u);
  EXPECT_TRUE(std::ifstream(marker).good());
}

TEST_F(RunCommandTest, RunSimpleKeepsEveryArgumentWhole) {
  // The program itself lies under a path that the interpreter would split and expand.
  std::string path = dir_.path() + "/a b'c $(touch x)/cat";
  PutFile(path, "#!/bin/sh\nprintf '[%s]' \"$@\"\n", 0755);
  std::string out;
  ASSERT_EQ(common::RunSimple({path, "one two", "$HOME", "it's", "*", ""}, out), 0);
  EXPECT_EQ(out, "[one two][$HOME][it's][*][]");
  EXPECT_FALSE(std::ifstream(dir_.path() + "/x").good());
  EXPECT_FALSE(std::ifstream("x").good());
}

TEST_F(RunCommandTest, RunSimpleRefusesArgumentVectorWithForbiddenPart) {
  std::string marker = dir_.path() + "/ran";
  std::string path = Script("cat", "touch " + marker);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{path, "a;b"}, {path, "../x"}, {"sh", "-c", "id"}}) {
    std::string out;
    EXPECT_EQ(common::RunSimple(argv, out), -1);
    EXPECT_EQ(out, "not permit");
  }
  EXPECT_FALSE(std::ifstream(marker).good());
}

}  // namespace

/*
 * Checks the text that argument lists become as shell lines, then what running such lines does.
 * The quoting table compares strings and runs nothing. The clean-up and pipe tests build an
 * argument list, turn it into a line and run it on paths full of shell syntax, judging by the
 * files left or the output read back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/run_command.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// Takes the list by value so that the null pointer ending the array is added to a copy, not to the
// caller's table.
std::string Line(std::vector<const char*> args) {
  args.push_back(nullptr);
  return platform::ShellCommandLine(args.data());
}

// In these cases exec leads only a single command given by absolute path: a bare name, a pipe or
// an && list goes without. An operator counts only as a whole argument, so "|" stays bare while
// "a|b" is quoted.
TEST(ShellCommandLine, QuotesWhatTheInterpreterWouldChangeAndKeepsOperators) {
  const struct {
    std::vector<const char*> args;
    std::string line;
  } cases[] = {
      {{"/opt/t/bin/tesserad"}, "exec /opt/t/bin/tesserad"},
      {{"/bin/echo", "a b", ""}, "exec /bin/echo 'a b' ''"},
      {{"echo", "*.log", "~", "$HOME", "#x", "it's"},
       "echo '*.log' '~' '$HOME' '#x' 'it'\\''s'"},
      {{"echo", "C:\\dir"}, "echo 'C:\\dir'"},
      {{"/bin/cmd", ">", "out.txt", "2>&1"}, "exec /bin/cmd > out.txt 2>&1"},
      {{"/bin/a", "|", "/bin/b"}, "/bin/a | /bin/b"},
      {{"cd", "/tmp/x", "&&", "/bin/unzip", "-o", "p.zip"}, "cd /tmp/x && /bin/unzip -o p.zip"},
      {{"/bin/echo", "a|b"}, "exec /bin/echo 'a|b'"},
      {{"python3", "/t/tmp/job.py", "--n=5", "x,y"}, "python3 /t/tmp/job.py --n=5 x,y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Line(c.args), c.line);
  }
}

// Any failure of stat, not just a missing file, reads as absent.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(UpgradeCleanUp, RemovesTreeAndTmpFilesUnderPathsTheInterpreterWouldSplit) {
  testing_support::TempDir dir;
  std::string base = dir.path() + "/in st 'q' $(touch x)/";
  std::string download = base + "download/";
  std::string tmp = base + "tmp/";
  testing_support::PutFile(download + "pkg/refitter", "x");
  for (const char* name : {"tmp_a.sh", "sub/tmp_b.py", "tmp_c", "keep.txt"}) {
    testing_support::PutFile(tmp + name, "x");
  }
  EXPECT_EQ(platform::RunShellLine(common::CommandLineOf(platform::RemoveTmpFilesArgv(tmp))), 0);
  EXPECT_EQ(platform::RunShellLine(common::CommandLineOf(platform::RemoveDirArgv(download))), 0);

  EXPECT_FALSE(PathExists(download));
  for (const char* name : {"tmp_a.sh", "sub/tmp_b.py", "tmp_c"}) {
    EXPECT_FALSE(PathExists(tmp + name)) << name;
  }
  EXPECT_TRUE(PathExists(tmp + "keep.txt"));
  EXPECT_TRUE(PathExists(tmp + "sub"));
  EXPECT_FALSE(PathExists(dir.path() + "/x"));
  // Had the $(touch x) in the path been run, x would have appeared in the directory the test runs
  // in.
  EXPECT_FALSE(PathExists("x"));
}

// The operators stay operators and every path one argument, whatever it holds.
TEST(CommandArgv, RunsInTheDirectoryAndJoinsTheErrorOutput) {
  testing_support::TempDir dir;
  const std::string work = dir.path() + "/in st 'q' $(touch x) && y";
  testing_support::PutFile(work + "/probe", "#!/bin/sh\npwd\necho err >&2\n", 0755);
  std::vector<std::string> argv =
      platform::ErrorsJoinedArgv(platform::InDirectoryArgv(work, {"./probe"}));
  std::FILE* pipe = platform::OpenCommandPipe(common::CommandLineOf(argv));
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(platform::CloseCommandPipe(pipe), 0);
  EXPECT_EQ(out, work + "\nerr\n");
  EXPECT_FALSE(PathExists(dir.path() + "/x"));
}

TEST(UpgradeCleanUp, ShellLineGivesExitCode) {
  EXPECT_EQ(platform::RunShellLine("exit 0"), 0);
  EXPECT_EQ(platform::RunShellLine("exit 3"), 3);
  // The shell kills itself here, so there is no exit code to give and the result is -1.
  EXPECT_EQ(platform::RunShellLine("kill -9 $$"), -1);
}

}  // namespace

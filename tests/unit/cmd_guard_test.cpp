/*
 * Checks which commands the guard lets run, given either as one command line or as an argument
 * vector, and its two text checks on their own. A guard is built with a base directory; programs
 * beneath it can pass by path, while a command line may also start with one of a set of plain
 * names such as cat, ps or sleep. Tables pair the inputs with the expected verdict.
 */
#include "common/cmd_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CmdGuard, JudgesCommandLineByFirstWordAndForbiddenParts) {
  const common::CmdGuard guard("/opt/tesserad/");
  // The slash at the end of the base directory keeps /opt/tesseradX out. Two dots are refused even
  // inside a name, as in a..b. Spaces, a tab and a CR around the command pass, while a line feed
  // is refused even at the end.
  const struct {
    std::string cmd;
    bool allowed;
  } cases[] = {
      {"powershell set-ExecutionPolicy RemoteSigned", true},
      {"powershell set-ExecutionPolicy RemoteSigned;", false},
      {"powershell ;set-ExecutionPolicy RemoteSigned", false},
      {"wmic cpu get addresswidth", true},
      {"wmic cpu get addresswidth < nul", false},
      {"cat /proc/cpuinfo | head -1 && ps", false},
      {"cat $(touch X)", false},
      {"cat /etc/hostname\ntouch X", false},
      {"cat /etc/hostname | sh", false},
      {"sleep 1 & touch X", false},
      {"cat < /etc/shadow", false},
      {"cat /etc/hostname > X", false},
      {"cat $HOME", true},
      {"cat `id`", false},
      {"/usr/bin/cat /proc/cpuinfo", true},
      {"/usr/bin/rm -rf /", false},
      {"C:\\Windows\\ps", false},
      {"/opt/tesserad/bin/gearbox -s status", true},
      {"/opt/tesserad/bin/anything", true},
      {"/opt/tesserad/bin/../../bin/sh", false},
      {"cat a/../b", false},
      {"cat a..b", false},
      {"/opt/tesseradX/bin/a", false},
      {"  ps -ef", true},
      {"\tps -ef\r", true},
      {"\tps -ef\r\n", false},
      {"ps\t-ef", false},
      {"PS", false},
      {"ps.exe", false},
      {"for", true},
      {"/bin/", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.cmd + "]");
    EXPECT_EQ(guard.IsAllowed(c.cmd), c.allowed);
  }
}

TEST(CmdGuard, EmptyBaseDirectoryAllowsNothingByPath) {
  const common::CmdGuard guard("");
  // An empty base is a prefix of any path, so it has to be treated as matching none.
  EXPECT_FALSE(guard.IsAllowed("/opt/tesserad/bin/gearbox"));
  EXPECT_FALSE(guard.IsAllowed("gearbox"));
  EXPECT_TRUE(guard.IsAllowed("sleep 1"));
}

TEST(CmdGuard, ShellMetacharactersAndDotDot) {
  const common::CmdGuard guard("/opt/tesserad/");
  EXPECT_TRUE(guard.HasNoShellMeta(""));
  EXPECT_TRUE(guard.HasNoShellMeta("-a b=c 'd' \"e\" f.g/h*"));
  for (const char* meta : {"|", ";", "<", ">", "&", "`", "$", "(", ")", "^", "!"}) {
    SCOPED_TRACE(meta);
    EXPECT_FALSE(guard.HasNoShellMeta(std::string("arg") + meta + "x"));
  }
  // A NUL would cut the argument short where the command line is handed on.
  EXPECT_FALSE(guard.HasNoShellMeta(std::string("arg\0x", 5)));
  EXPECT_FALSE(guard.HasNoShellMeta(std::string(1, '\0')));
  EXPECT_TRUE(guard.HasNoDotDot("a.b/c."));
  EXPECT_FALSE(guard.HasNoDotDot("a/../b"));
}

TEST(CmdGuard, JudgesArgumentVectorByProgramAndEveryArgument) {
  const common::CmdGuard guard("/opt/my tesserad/");
  // Arguments are judged one by one, so the blank in the base directory does no harm, but a path
  // split at it is refused. Here &, |, <, > and $( pass, unlike in a command line, while ; and
  // backquotes stay refused; cd may lead, sh may not.
  const struct {
    std::vector<std::string> argv;
    bool allowed;
  } cases[] = {
      {{"/opt/my tesserad/bin/tesserad", "-v"}, true},
      {{"cd", "/opt/my tesserad/download/", "&&", "/opt/my tesserad/bin/miniunz", "-o"}, true},
      {{"/opt/my tesserad/bin/refitter", "-l", "/opt/my tesserad/log/"}, true},
      {{"/opt/my tesserad/bin/x", "a&b", "$(id)", "<in", "|", "2>&1"}, true},
      {{"/opt/my", "tesserad/bin/tesserad"}, false},
      {{"/opt/my tesserad/bin/tesserad", "a;b"}, false},
      {{"/opt/my tesserad/bin/tesserad", "`id`"}, false},
      {{"/opt/my tesserad/bin/../../../bin/sh"}, false},
      {{"cd", "/opt/my tesserad/../x"}, false},
      {{"sh", "-c", "id"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    EXPECT_EQ(guard.IsAllowed(c.argv), c.allowed);
  }
}

}  // namespace

#include "main/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::TempDir;

// A child that ends abnormally twice (exit code 1, then SIGKILL) before it ends normally,
// writing to both streams each time, its last words just before its normal end.
constexpr const char* kFlakyChild =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "n=$(cat \"$dir/runs\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/runs\"\n"
    "echo \"run $n as $agent_mode\"\n"
    "echo \"complaint $n\" >&2\n"
    "[ $n -eq 1 ] && exit 1\n"
    "[ $n -eq 2 ] && kill -9 $$\n"
    "printf 'last words'\n"
    "exit 0\n";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(KeepAgentsRunning, RestartsAbnormalEndsAndKeepsTheLastWords) {
  TempDir dir;
  const std::string script = dir.path() + "/child.sh";
  PutFile(script, kFlakyChild, 0755);
  const char* argv[] = {script.c_str(), nullptr};
  ScopedLogFile log("info");

  KeepAgentsRunning(argv, {"server"});

  std::string text = log.Text();
  EXPECT_EQ(Count(text, "agent(server) start ok, pid:"), 3u) << text;
  EXPECT_NE(text.find("WARN"), std::string::npos);
  EXPECT_NE(text.find("agent(server) exit unexpectedly(1,1), restarting..."), std::string::npos)
      << text;
  // Killed by a signal: the interpreter that ran the script reports it as 128 + 9.
  EXPECT_EQ(Count(text, "agent(server) exit unexpectedly("), 2u) << text;
  EXPECT_NE(text.find("agent(server) exit ok (1,0)"), std::string::npos) << text;
  for (const char* line : {"run 1 as server", "run 3 as server", "complaint 3"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  size_t last_words = text.find("last words\r\n");
  ASSERT_NE(last_words, std::string::npos) << text;
  EXPECT_LT(last_words, text.find("agent(server) exit ok")) << "output comes before the end";
}

TEST(KeepAgentsRunning, NoAgentsEndAtOnce) {
  const char* argv[] = {"/bin/false", nullptr};
  ScopedLogFile log("info");
  KeepAgentsRunning(argv, {});
  EXPECT_EQ(log.Text(), "");
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

std::string Line(std::vector<const char*> args) {
  args.push_back(nullptr);
  return platform::ShellCommandLine(args.data());
}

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

}  // namespace

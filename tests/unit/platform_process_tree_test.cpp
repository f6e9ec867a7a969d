// The seam's reading of the process list, as ending a job's processes relies on it on a busy
// host where processes end at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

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

TEST(ProcessTree, DescendantsAreWalkedOnce) {
  using Tree = std::map<int, std::set<int>>;
  const struct {
    const char* name;
    Tree tree;
    int root;
    std::set<int> want;
  } cases[] = {
      {"no children", {{2, {3}}}, 1, {}},
      {"two levels", {{1, {2, 3}}, {3, {4}}, {9, {10}}}, 1, {2, 3, 4}},
      {"reused id forms a cycle", {{1, {2}}, {2, {3}}, {3, {1, 2}}}, 1, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> out;
    platform::CollectDescendants(c.root, c.tree, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ProcessTree, EndRefusesIdsThatNameGroupsOfOthers) {
  EXPECT_EQ(platform::EndProcessTree(0), EINVAL);
  EXPECT_EQ(platform::EndProcessTree(-1), EINVAL);
}

}  // namespace

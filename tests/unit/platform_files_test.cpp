// The seam's opening of the files that must keep their permission bits (log, lock).
#include <apr_file_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/startup.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::TempDir;

// A file that may be written but whose bits cannot be set (another user's, open to all) is
// refused in both writing modes: left open, it would keep bits wider than asked for.
TEST(OpenRegularFile, FailsWhenThePermissionBitsCannotBeSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.path() + "/shared";
  PutFile(path, "", 0666);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  for (auto access : {platform::FileAccess::kWrite, platform::FileAccess::kAppend}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      apr_pool_t* pool = nullptr;
      if (common::InitApr() != 0 || apr_pool_create(&pool, nullptr) != APR_SUCCESS) _exit(3);
      apr_file_t* file = nullptr;
      std::string err;
      int rc = platform::OpenRegularFile(path, access, 0600, pool, &file, err);
      if (rc == 0) _exit(4);
      _exit(err.find("set permissions of " + path) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << static_cast<int>(access);
  }
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

// A directory listed in parts hands each name once, "." and ".." never, and says when it is
// through by handing fewer than asked.
TEST(DirectoryListing, HandsEveryNameOnceInParts) {
  TempDir dir;
  std::set<std::string> planted;
  for (int i = 0; i < 7; ++i) {
    planted.insert("f" + std::to_string(i));
    PutFile(dir.path() + "/f" + std::to_string(i), "");
  }
  platform::DirectoryListing listing;
  std::string err;
  ASSERT_EQ(listing.Open(dir.path(), err), 0) << err;
  std::multiset<std::string> seen;
  std::vector<size_t> parts;
  size_t handed = 0;
  do {
    handed = listing.Next(3, [&seen](std::string_view name) { seen.emplace(name); });
    parts.push_back(handed);
  } while (handed == 3);
  EXPECT_EQ(parts, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(seen, std::multiset<std::string>(planted.begin(), planted.end()));
  EXPECT_EQ(listing.Next(3, [](std::string_view) {}), 0u);  // through: closed
  EXPECT_EQ(listing.Open(dir.path() + "/none", err), -1);
  EXPECT_NE(err.find("open directory " + dir.path() + "/none failed"), std::string::npos) << err;
}

}  // namespace

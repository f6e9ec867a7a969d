/*
 * Tests a lock file that keeps a second holder out, whether that is another process or another
 * open in the same one. Competing processes are forked children that report through their exit
 * code, with 0 meaning that the lock behaved as expected. The rest covers the file's mode and
 * length, release by Unlock or by the end of the holder, and which failures are logged.
 */
#include "common/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "scoped_log_file.h"
#include "test_support.h"

namespace {

class FileLockTest : public ::testing::Test {
 protected:

  // Runs body in a child process and returns its exit code.
  template <typename Body>
  static int InChild(Body body) {
    // The child leaves by _exit, which skips the destructors of the fixture: otherwise it would
    // remove the temporary directory that the parent still uses. A child killed by a signal yields
    // -1 and cannot pass for success.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Must stay first, as dir_ and path_ are initialized from it in this order.
  testing_support::TempDir temp_;
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/tesserad.lock";
};

TEST_F(FileLockTest, HolderExcludesOtherProcessesAndOtherOpens) {
  common::FileLock held(path_);
  ASSERT_EQ(held.Lock(), 0);

  int child = InChild([this] { return common::FileLock(path_).Lock() == -1 ? 0 : 1; });
  EXPECT_EQ(child, 0) << "another process took a held lock";

  ScopedLogFile log;
  // POSIX record locks would fail here in two ways: they do not conflict within one process, and
  // closing any descriptor of the file drops them.
  common::FileLock second(path_);
  EXPECT_EQ(second.Lock(), -1);
  EXPECT_TRUE(log.Has("ERROR")) << log.Text();
  EXPECT_TRUE(log.Has("Error to lock file " + path_ + ": ")) << log.Text();

  // The failed open of the same file must not have released the holder's lock.
  EXPECT_EQ(InChild([this] { return common::FileLock(path_).Lock() == -1 ? 0 : 1; }), 0);
}

TEST_F(FileLockTest, LockFileIsCreatedOwnerOnlyAndCutToZeroLength) {
  common::FileLock lock(path_);
  ASSERT_EQ(lock.Lock(), 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lock.Unlock();

  // The content is put in while the lock is free, so the zero length below is the work of the
  // second Lock.
  testing_support::PutFile(path_, "stale content");
  ASSERT_EQ(lock.Lock(), 0);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileLockTest, RelockAndEmptyPathFailSilently) {
  common::FileLock lock(path_);
  ASSERT_EQ(lock.Lock(), 0);
  common::FileLock no_path("");
  // Opened after the first Lock, so it covers just the two refused calls: locking what this object
  // already holds, and locking without a path.
  ScopedLogFile log;
  EXPECT_EQ(lock.Lock(), -1);
  EXPECT_EQ(no_path.Lock(), -1);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(FileLockTest, UnlockReleasesAndIsHarmlessWhenNothingHeld) {
  common::FileLock idle(path_);
  EXPECT_EQ(idle.Unlock(), 0);

  common::FileLock lock(path_);
  ASSERT_EQ(lock.Lock(), 0);
  EXPECT_EQ(lock.Unlock(), 0);
  EXPECT_EQ(lock.Unlock(), 0);
  EXPECT_EQ(InChild([this] { return common::FileLock(path_).Lock() == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(lock.Lock(), 0) << "a released lock can be taken again";
}

TEST_F(FileLockTest, LockOfEndedHolderCanBeTaken) {
  EXPECT_EQ(InChild([this] {
              // Allocated and never deleted, so no destructor releases the lock. Only the end of
              // the process does.
              common::FileLock* leaked = new common::FileLock(path_);
              return leaked->Lock() == 0 ? 0 : 1;  // ends without unlocking
            }),
            0);
  common::FileLock lock(path_);
  EXPECT_EQ(lock.Lock(), 0);
}

TEST_F(FileLockTest, UnopenablePathIsLogged) {
  // The directory is missing too, so the file cannot be created.
  std::string missing = dir_ + "/no/such/dir/tesserad.lock";
  common::FileLock lock(missing);
  ScopedLogFile log;
  EXPECT_EQ(lock.Lock(), -1);
  EXPECT_TRUE(log.Has("open file " + missing + " failed")) << log.Text();
}

}  // namespace

// The seam's signal handling and host facts, as the daemon relies on them.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

int g_marker_fd = -1;

void WriteMarker() {
  ssize_t ignored = write(g_marker_fd, "ran", 3);
  (void)ignored;
}

// Runs body in a forked child; returns the wait status.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ExitOnSigterm, RunsCallbackThenExitsWithZero) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = InChild([&] {
    close(fds[0]);
    g_marker_fd = fds[1];
    if (platform::ExitOnSigterm(WriteMarker) != 0) _exit(98);
    kill(getpid(), SIGTERM);
    sleep(10);  // the handler's thread ends the process long before this
  });
  close(fds[1]);
  char buf[8] = {0};
  ssize_t got = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, 3);
  EXPECT_STREQ(buf, "ran");
}

TEST(ExitOnSigterm, StartedProgramsKeepTheDefaultAction) {
  int status = InChild([] {
    platform::ExitOnSigterm(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "kill -TERM $$; exit 3", static_cast<char*>(nullptr));
      _exit(97);
    }
    int inner = 0;
    waitpid(pid, &inner, 0);
    _exit(WIFSIGNALED(inner) && WTERMSIG(inner) == SIGTERM ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a started program did not die of SIGTERM";
}

TEST(EndWithParent, EndsAtOnceWhenTheParentIsAlreadyAnotherProcess) {
  int status = InChild([] {
    pid_t pid = fork();
    if (pid == 0) {
      // The process that started it ended before: it now has another parent.
      platform::EndWithParent(static_cast<int32_t>(getppid()) + 1);
      _exit(7);
    }
    int inner = 0;
    waitpid(pid, &inner, 0);
    _exit(WIFEXITED(inner) ? WEXITSTATUS(inner) : 99);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Makes every later prctl(PR_SET_PDEATHSIG) of the calling process fail with EPERM.
bool RefuseParentDeathSignal() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PDEATHSIG, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A worker that could not be tied to its parent must learn it, or it might outlive it.
TEST(EndWithParent, ReportsWhenTheSignalCannotBeSet) {
  int status = InChild([] {
    if (!RefuseParentDeathSignal()) _exit(98);
    _exit(platform::EndWithParent(0) == EPERM ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EndWithParent, GivesZeroWhenTheSignalIsSet) {
  int status = InChild([] { _exit(platform::EndWithParent(0) == 0 ? 0 : 1); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EndWithParent, TheParentsEndEndsTheChildThroughItsSigtermHandler) {
  int marker[2];
  int armed[2];
  ASSERT_EQ(pipe(marker), 0);
  ASSERT_EQ(pipe(armed), 0);
  int status = InChild([&] {
    pid_t pid = fork();
    if (pid == 0) {
      close(marker[0]);
      close(armed[0]);
      g_marker_fd = marker[1];
      if (platform::ExitOnSigterm(WriteMarker) != 0) _exit(98);
      platform::EndWithParent(0);
      ssize_t ignored = write(armed[1], "a", 1);
      (void)ignored;
      // The parent's end ends this long before; a signal cuts one sleep short, not the loop.
      for (int i = 0; i < 100; ++i) usleep(100000);
      _exit(99);
    }
    close(marker[1]);
    close(armed[1]);
    char byte = 0;
    _exit(read(armed[0], &byte, 1) == 1 ? 0 : 1);  // the parent ends once the child is armed
  });
  close(marker[1]);
  close(armed[0]);
  close(armed[1]);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Read until the orphaned child has ended and so closed its end of the pipe.
  std::string got;
  char buf[8];
  ssize_t n = 0;
  while ((n = read(marker[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(marker[0]);
  EXPECT_EQ(got, "ran");
}

int32_t LogicalCpusIn(const std::string& text) {
  const std::string key = "\r\nNumberOfLogicalProcessors=";
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
}

TEST(HostFacts, AnswerInTheShapeTheHostInformationParses) {
  std::string cpu = platform::CpuInfoText();
  EXPECT_EQ(LogicalCpusIn(cpu), sysconf(_SC_NPROCESSORS_ONLN)) << cpu;
  std::string os = platform::OsInfoText();
  EXPECT_EQ(os.rfind("\r\nVersion=", 0), 0u) << os;
  EXPECT_EQ(os.substr(os.size() - 2), "\r\n");
  EXPECT_EQ(platform::OsName(), "Linux");
  std::string width = platform::AddressWidthText();
  EXPECT_TRUE(width == "64" || width == "32") << width;
  EXPECT_GT(platform::TotalMemoryBytes(), 0u);
}

TEST(TrustStore, InstallationBundleWhenPresentElseSystemStore) {
  testing_support::TempDir dir;
  std::string base = dir.path() + "/";
  const std::string bundle = base + "pki/ca.pem";
  EXPECT_EQ(platform::CaBundlePath(bundle), "");
  EXPECT_EQ(platform::CaBundlePath(""), "");
  testing_support::PutFile(bundle, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(platform::CaBundlePath(bundle), bundle);
}

}  // namespace

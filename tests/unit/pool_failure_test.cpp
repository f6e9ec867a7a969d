// Objects whose constructor makes an APR pool: when the pool cannot be made, each reports the
// failure where it already reports failures, instead of using a null pool. The unit tests are
// linked with the pool call wrapped, so that a test can make it fail.
#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/config.h"
#include "common/file_lock.h"
#include "common/logger.h"
#include "common/net_worker.h"
#include "common/poll_set.h"
#include "common/process_worker.h"
#include "common/singleton.h"
#include "common/thread_worker.h"
#include "main/command_line.h"
#include "test_support.h"
#include "tools/bosun/ctl_options.h"

namespace {
std::atomic<bool> g_fail_pools{false};
}  // namespace

extern "C" apr_status_t __real_apr_pool_create_ex(apr_pool_t** pool, apr_pool_t* parent,
                                                  apr_abortfunc_t abort_fn,
                                                  apr_allocator_t* allocator);

extern "C" apr_status_t __wrap_apr_pool_create_ex(apr_pool_t** pool, apr_pool_t* parent,
                                                  apr_abortfunc_t abort_fn,
                                                  apr_allocator_t* allocator) {
  if (g_fail_pools.load()) {
    *pool = nullptr;
    return APR_ENOMEM;
  }
  return __real_apr_pool_create_ex(pool, parent, abort_fn, allocator);
}

namespace {

using testing_support::TempDir;

class Idle : public common::ThreadWorker {
 public:
  void Run() override {}
};

// Pools fail from construction to the end of the scope.
class PoolsFail {
 public:
  PoolsFail() {
    // The process's logger and configuration exist already, as in the programs.
    common::Singleton<common::Logger>::GetInstance();
    common::Singleton<common::Config>::GetInstance();
    g_fail_pools = true;
  }
  ~PoolsFail() { g_fail_pools = false; }
};

TEST(PoolFailure, EachObjectReportsItInItsFailurePath) {
  TempDir dir;
  PoolsFail failing;
  {
    common::ProcessWorker worker;
    const char* argv[] = {"/bin/true", nullptr};
    EXPECT_NE(worker.Create(argv[0], argv, nullptr, true), 0);
  }
  EXPECT_EQ(common::FileLock(dir.path() + "/lock").Lock(), -1);
  {
    Idle idle;
    EXPECT_FALSE(idle.Start(&idle));
  }
  {
    common::NetWorker net;
    EXPECT_NE(net.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    apr_sockaddr_t* addr = nullptr;
    EXPECT_NE(net.ResolveAddr(addr, "127.0.0.1", 1), 0);
  }
  EXPECT_FALSE(common::Logger().Open(dir.path() + "/agent.log"));
  {
    agent::CtlOptions options;
    const char* argv[] = {"/opt/tesserad/bin/bosun", "-e", "GetStatus"};
    EXPECT_EQ(options.Parse(3, argv), -1);
  }
  {
    CommandLine line;
    const char* argv[] = {"/opt/tesserad/bin/tesserad", "-v"};
    EXPECT_EQ(line.Parse(2, argv), -1);
  }
}

TEST(PoolFailureDeathTest, PollSetEndsTheProcess) {
  EXPECT_EXIT(
      {
        PoolsFail failing;
        common::PollSet pollset;
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace

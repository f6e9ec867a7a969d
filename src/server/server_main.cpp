#include "server/server_main.h"

#include <apr_time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/constants.h"
#include "common/hw_info.h"
#include "common/logger.h"
#include "common/poll_set.h"
#include "common/singleton.h"
#include "common/timer_queue.h"
#include "platform/platform.h"
#include "server/inner_listener.h"
#include "server/job_process.h"
#include "server/master.h"
#include "server/self_check.h"
#include "server/server_talk.h"

namespace server {

namespace {

constexpr const char* kLogFileName = "agent.log";
constexpr const char* kListenIp = "127.0.0.1";
constexpr int kListenTries = 2;
constexpr apr_interval_time_t kListenRetryDelayUs = 2 * APR_USEC_PER_SEC;
constexpr apr_interval_time_t kLoopSleepUs = 100000;
// Blocks from this size on (messages, results, scripts) go back to the system when freed.
constexpr size_t kLargeBlockBytes = 1048576;

// The worker's stop flag: the main loop runs while it is clear. Nothing sets it; the worker
// ends by exit (self check, signal) and never by leaving the loop.
std::atomic<bool> g_stop{false};

void OnSigterm() {
  LOG_PRINT(LOG_INFO, "receive SIGTERM. Exiting...");
  // Results waiting in memory go to disk, for the next worker to send.
  common::Singleton<ServerTalk>::GetInstance()->SaveQueue();
}

// Sets up the control listener, trying twice 2 s apart. 0, or -1 after the second failure.
int SetUpListener(uint16_t port) {
  InnerListener* listener = common::Singleton<InnerListener>::GetInstance();
  for (int attempt = 1; attempt <= kListenTries; ++attempt) {
    if (listener->Init(kListenIp, port) == 0) return 0;
    LOG_PRINT(LOG_ERROR, "Create local listener failed");
    if (attempt < kListenTries) apr_sleep(kListenRetryDelayUs);
  }
  return -1;
}

}  // namespace

int ServerMain(int argc, const char* const* argv, int32_t watchdog_pid) {
  // Stopping the service ends the worker by SIGTERM, which counts as a normal end.
  platform::ExitOnSigterm(OnSigterm);
  // Large messages come and go on the link thread and the main thread alike: freed, their
  // memory must not stay with one thread while the other takes more for the next.
  platform::ReturnLargeBlocksWhenFreed(kLargeBlockBytes);
  // Without its watchdog nothing restarts or stops this worker, and it would keep the control
  // port from the next one: it ends with it.
  if (platform::EndWithParent(watchdog_pid) != 0) {
    std::printf("end with watchdog failed!\n");
    std::fflush(stdout);
    return -1;
  }
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  if (config->Init(program) != 0) {
    std::printf("initialize failed!\n");
    std::fflush(stdout);
    return -1;
  }
  common::Logger* logger = common::Singleton<common::Logger>::GetInstance();
  if (!logger->Open(config->GetBaseDir() + common::LOG_DIR + kLogFileName)) return -1;
  logger->SetLevel(common::DEFAULT_LOG_LEVEL);
  LOG_PRINT(LOG_INFO, "agent start ...");

  if (SetUpListener(static_cast<uint16_t>(config->GetLocalListenPort())) != 0) return -1;

  if (common::Singleton<common::HwInfo>::GetInstance()->GetAgentId().empty()) {
    LOG_PRINT(LOG_WARN, "Please Register First!");
    return -1;
  }

  // In this order: the job queue (it is created here), the pollset, the master reporter
  // (which adds the heartbeat and hardware timers), then the self check (its own timer).
  JobProcess* jobs = common::Singleton<JobProcess>::GetInstance();
  common::PollSet* pollset = common::Singleton<common::PollSet>::GetInstance();
  InnerListener* listener = common::Singleton<InnerListener>::GetInstance();
  common::Singleton<Master>::GetInstance();
  common::Singleton<SelfCheck>::GetInstance();

  common::TimerQueue* timers = common::Singleton<common::TimerQueue>::GetInstance();
  timers->Start(timers);

  ServerTalk* link = common::Singleton<ServerTalk>::GetInstance();
  // Before any job runs: what an earlier worker left on disk goes out first.
  link->OpenSpool(config->GetBaseDir() + common::SPOOL_DIR);
  link->Start(link);

  while (!g_stop.load()) {
    jobs->Dispatch();
    jobs->Collect();
    pollset->Poll();
    listener->CheckConnections();
    apr_sleep(kLoopSleepUs);
  }
  return 0;
}

}  // namespace server

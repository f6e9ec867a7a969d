// Entry of the control tool: one action per run, chosen by -a. Action 0 calls a function of
// the running daemon; 1 upgrades, 2 uninstalls and 3 asks the masters about this agent.
#include <apr_time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/config.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "tools/bosun/ctl_options.h"
#include "tools/bosun/func_caller.h"
#include "tools/bosun/info_query.h"
#include "tools/bosun/server_sender.h"
#include "tools/bosun/uninstaller.h"
#include "tools/bosun/upgrader.h"

namespace {

constexpr const char* kLogFileName = "bosun.log";
// Gives the progress sender time to write the last queued lines before the process ends.
constexpr apr_interval_time_t kFinalWaitUs = 2000000;
constexpr apr_interval_time_t kDrainWaitUs = 20000000;

void PrintLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Starts the progress sender for an upgrade or uninstall that a job started (-j), so that the
// job sees the action's lines. Without a job id nothing is reported.
// True when its thread runs.
bool StartProgressSender(const agent::CtlOptions& options) {
  agent::ServerSender* sender = common::Singleton<agent::ServerSender>::GetInstance();
  bool reported = options.action() == agent::ACTION_UPGRADE ||
                  options.action() == agent::ACTION_UNINSTALL;
  if (!reported || options.job_id().empty()) return false;
  if (sender->getServerAddrInfo() != 0) {
    LOG_PRINT(LOG_WARN, "get ServerAddrInfo failed, log info will not be reported");
    return false;
  }
  return sender->Start(sender);
}

// Queues one progress line; the time texts are taken when the line is built.
void Report(int32_t code, const std::string& text) {
  common::Singleton<agent::ServerSender>::GetInstance()->Send(code, text);
}

// Action 1: the upgrade, after a random wait that spreads the fleet's downloads.
void RunUpgradeAction(const agent::CtlOptions& options) {
  Report(common::JOB_RUNNING, common::FormatTime(-1));
  Report(common::JOB_RUNNING, "[info] upgrade tessera begin...");
  if (options.wait_sec() > 0) {
    int32_t seconds = common::RandomInRange(1, options.wait_sec());
    LOG_PRINT(LOG_INFO, "wait %d seconds, then begin to upgrade", seconds);
    apr_sleep(static_cast<apr_interval_time_t>(seconds) * 1000000);
  }
  common::Singleton<agent::Upgrader>::GetInstance()->Run();
  Report(common::JOB_SUCCESS, common::FormatTime(-1) + "   [info] upgrade tessera finished");
}

// Action 2: the uninstall, at once.
void RunUninstallAction() {
  Report(common::JOB_RUNNING, common::FormatTime(-1));
  Report(common::JOB_RUNNING, "[info] uninstall tessera begin...");
  common::Singleton<agent::Uninstaller>::GetInstance()->Run();
  Report(common::JOB_SUCCESS, common::FormatTime(-1) + "   [info] uninstall tessera finished");
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::IgnoreBrokenPipe();
  if (common::InitApr() != 0) {
    PrintLine("apr init failed.");
    return -1;
  }
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (common::Singleton<common::Config>::GetInstance()->Init(program) != 0) {
    PrintLine("initialize failed!");
    std::exit(-1);
  }

  agent::CtlOptions* options = common::Singleton<agent::CtlOptions>::GetInstance();
  if (argc < 2 || options->Parse(argc, argv) != 0) {
    agent::CtlOptions::Usage(argv);
    return 0;
  }
  // The tool creates no directory: without log/ it ends here. Its logger keeps the debug
  // level whatever the daemon is configured with.
  std::string log_path = options->root_dir() + common::LOG_DIR + kLogFileName;
  if (!common::Singleton<common::Logger>::GetInstance()->Open(log_path)) return -1;
  LOG_PRINT(LOG_INFO, "bosun starting...");

  if (options->action() == agent::ACTION_FUNC_CALL) {
    common::Singleton<agent::FuncCaller>::GetInstance()->Run();
    return 0;
  }
  bool reporting = StartProgressSender(*options);
  switch (options->action()) {
    case agent::ACTION_UPGRADE:
      RunUpgradeAction(*options);
      break;
    case agent::ACTION_UNINSTALL:
      RunUninstallAction();
      break;
    case agent::ACTION_INFO_CHECK:
      common::Singleton<agent::InfoQuery>::GetInstance()->Run();
      break;
    default:
      break;
  }
  apr_sleep(kFinalWaitUs);
  agent::ServerSender* sender = common::Singleton<agent::ServerSender>::GetInstance();
  // The last line is what tells the job server that the job is done: a slow link gets a
  // bounded while longer to write what is still queued.
  if (reporting) sender->WaitSent(kDrainWaitUs);
  // Ended before the process tears down what it uses; lines still queued are lost.
  sender->Stop();
  sender->Join();
  return 0;
}

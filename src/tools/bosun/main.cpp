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

namespace {

constexpr const char* kLogFileName = "bosun.log";
// Gives the progress sender time to write the last queued lines before the process ends.
constexpr apr_interval_time_t kFinalWaitUs = 2000000;

void PrintLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Starts the progress sender for an upgrade or uninstall that a job started (-j), so that the
// job sees the action's lines. Without a job id nothing is reported.
void StartProgressSender(const agent::CtlOptions& options) {
  // The progress sender comes here: learn the daemon's job server and start its thread.
}

// Action 1: the upgrade, after a random wait that spreads the fleet's downloads.
void RunUpgradeAction(const agent::CtlOptions& options) {
  if (options.wait_sec() > 0) {
    int32_t seconds = common::RandomInRange(1, options.wait_sec());
    LOG_PRINT(LOG_INFO, "wait %d seconds, then begin to upgrade", seconds);
    apr_sleep(static_cast<apr_interval_time_t>(seconds) * 1000000);
  }
  // The upgrade itself comes here, between its begin and finished progress lines.
}

// Action 2: the uninstall, at once.
void RunUninstallAction(const agent::CtlOptions& options) {
  // The uninstall comes here, between its begin and finished progress lines.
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
  StartProgressSender(*options);
  switch (options->action()) {
    case agent::ACTION_UPGRADE:
      RunUpgradeAction(*options);
      break;
    case agent::ACTION_UNINSTALL:
      RunUninstallAction(*options);
      break;
    case agent::ACTION_INFO_CHECK:
      common::Singleton<agent::InfoQuery>::GetInstance()->Run();
      break;
    default:
      break;
  }
  apr_sleep(kFinalWaitUs);
  return 0;
}

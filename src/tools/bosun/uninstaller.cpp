#include "tools/bosun/uninstaller.h"

#include <string>
#include <vector>

#include "common/constants.h"
#include "common/process_worker.h"
#include "common/run_command.h"
#include "common/singleton.h"
#include "platform/platform.h"
#include "tools/bosun/ctl_options.h"
#include "tools/bosun/server_sender.h"

namespace agent {

namespace {

constexpr const char* kScriptName = "uninstall_tessera.sh";
constexpr int64_t kDeadlineUs = 60 * 1000000LL;

}  // namespace

int Uninstaller::Run() {
  ServerSender* sender = common::Singleton<ServerSender>::GetInstance();
  const CtlOptions* options = common::Singleton<CtlOptions>::GetInstance();
  // The script's path stays one argument whatever blanks or quotes the installation path
  // holds; the joining of the error output stays an operator.
  const std::vector<std::string> args =
      platform::ErrorsJoinedArgv({options->root_dir() + common::BIN_DIR + kScriptName});
  std::vector<const char*> argv;
  std::string command;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
    command += (command.empty() ? "" : " ") + arg;
  }
  argv.push_back(nullptr);

  sender->Send(common::JOB_RUNNING, "\n[info] call uninstall script start");
  std::string output;
  // The deadline bounds the output; it is reported whole.
  int rc = common::RunChild(
      [&argv](common::ProcessWorker& worker) {
        return worker.Create(argv[0], argv.data(), nullptr, true);
      },
      command, kDeadlineUs, 0, output);
  if (rc != 0) return -1;
  sender->Send(common::JOB_RUNNING, output);
  sender->Send(common::JOB_RUNNING, "[info] call uninstall script finish");
  return 0;
}

}  // namespace agent

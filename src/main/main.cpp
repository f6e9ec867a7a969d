// Entry of the daemon: the watchdog without agent_mode, the worker with agent_mode=server.
#include <apr_env.h>
#include <apr_pools.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "common/scoped_handle.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "main/command_line.h"
#include "main/watchdog.h"
#include "platform/platform.h"
#include "server/server_main.h"

int main(int argc, char* argv[]) {
  // Job output is converted from the locale's character set, so take it from the environment.
  std::setlocale(LC_CTYPE, "");
  platform::IgnoreBrokenPipe();
  common::ScopedHandle<apr_pool_t, apr_pool_destroy> process_pool(common::CreatePool());
  if (!process_pool) {
    std::printf("initialize failed!\n");
    std::fflush(stdout);
    return -1;
  }

  CommandLine* command_line = common::Singleton<CommandLine>::GetInstance();
  if (command_line->Parse(argc, argv) != 0) {
    CommandLine::Usage(argv);
    return 0;
  }
  std::string agent_mode = command_line->GetAgentMode();
  int exit_code = 0;
  if (agent_mode.empty()) {
    exit_code = RunWatchdog(argc, argv);
  } else {
    // Nothing the worker starts may inherit the role.
    apr_env_delete("agent_mode", process_pool.get());
    if (agent_mode == "server") server::ServerMain(argc, argv, TakeWatchdogPid());
  }
  return exit_code;
}

/*
 * Takes the daemon's run mode from the environment and handles its few options. The constructor
 * copies agent_mode out of a pool that lives as long as the object, and Parse keeps its option
 * state in the same pool. Parse either returns a verdict to its caller or ends the process itself.
 */
#include "main/command_line.h"

#include <apr_env.h>
#include <apr_getopt.h>
#include <apr_pools.h>

#include <cstdio>
#include <cstdlib>

#include "common/startup.h"

CommandLine::CommandLine() : pool_(nullptr) {
  pool_ = common::CreatePool();
  char* value = nullptr;
  if (pool_ != nullptr && apr_env_get(&value, "agent_mode", pool_) == APR_SUCCESS &&
      value != nullptr) {
    agent_mode_ = value;
  }
}

CommandLine::~CommandLine() {
  if (pool_ != nullptr) apr_pool_destroy(pool_);
}

int CommandLine::Parse(int argc, const char* const* argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // "/opt/agent" and "C:\agent" pass, "./agent" does not.
  bool absolute = program[0] == '/' || (program[0] != '\0' && program[1] == ':');
  if (!absolute) {
    std::printf("Plz use the absolute path to start the program.\n");
    std::fflush(stdout);
    std::exit(-1);
  }
  apr_getopt_t* opt = nullptr;
  if (pool_ == nullptr || apr_getopt_init(&opt, pool_, argc, argv) != APR_SUCCESS) return -1;
  char option = 0;
  const char* arg = nullptr;
  apr_status_t rc = apr_getopt(opt, "vh", &option, &arg);
  // APR_EOF also comes when the first argument is not an option, so "/opt/agent foo" runs like a
  // plain start.
  if (rc == APR_EOF) return 0;
  if (rc != APR_SUCCESS) return -1;
  if (option == 'h') {
    Usage(argv);
    std::exit(0);
  }
  if (option == 'v') {
    std::printf("%s\n", common::GetVersionText().c_str());
    std::fflush(stdout);
    std::exit(0);
  }
  return -1;
}

void CommandLine::Usage(const char* const* argv) {
  std::printf("Usage:%s\n", argv != nullptr && argv[0] != nullptr ? argv[0] : "");
  std::printf("   -v              (show agent version)\n");
  std::printf("   -h              (show help)\n");
  std::fflush(stdout);
}

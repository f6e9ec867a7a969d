// The control tool's command line: which action to run and its arguments. One instance per
// process (Singleton<CtlOptions>), built after the configuration so that the port defaults to
// the configured control port; read-only once Parse has run on the main thread.
#pragma once

#include <cstdint>
#include <string>

struct apr_pool_t;

namespace agent {

// The actions of option -a.
enum CTL_ACTION : int32_t {
  ACTION_FUNC_CALL = 0,
  ACTION_UPGRADE = 1,
  ACTION_UNINSTALL = 2,
  ACTION_INFO_CHECK = 3,
};

class CtlOptions {
 public:
  CtlOptions();
  ~CtlOptions();
  CtlOptions(const CtlOptions&) = delete;
  CtlOptions& operator=(const CtlOptions&) = delete;

  // Reads the options into the fields: 0, or -1 when the command line is not acceptable (the
  // reason already printed), among others for a port (-p) that is not a number from 1 to
  // 65535. -h prints the usage and ends the process with exit code 0.
  int Parse(int argc, const char* const* argv);
  // The usage text on standard output, naming the program by argv[0].
  static void Usage(const char* const* argv);

  // The installation's base directory with its trailing separator; empty until a successful
  // Parse with an action from 0 to 3.
  const std::string& root_dir() const { return root_dir_; }
  int32_t action() const { return action_; }
  const std::string& function() const { return function_; }
  int32_t port() const { return port_; }
  const std::string& version() const { return version_; }
  const std::string& repo_url() const { return repo_url_; }
  int32_t wait_sec() const { return wait_sec_; }
  const std::string& job_id() const { return job_id_; }
  const std::string& app_id() const { return app_id_; }

 private:
  apr_pool_t* pool_;  // owned; the option parser's allocations
  std::string root_dir_;
  int32_t action_;
  std::string function_;
  int32_t port_;
  std::string version_;
  std::string repo_url_;
  int32_t wait_sec_;
  std::string job_id_;
  std::string app_id_;
};

}  // namespace agent

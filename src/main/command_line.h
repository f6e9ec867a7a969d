// The daemon's run mode and command line. One instance per process; read-only after it is
// built, which happens on the main thread before any other thread exists.
#pragma once

#include <string>

struct apr_pool_t;

class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // 0 to run, -1 to print the usage and stop. Ends the process itself for -v and -h (0) and
  // for a program path that is not absolute (-1). Only the first option counts.
  int Parse(int argc, const char* const* argv);
  static void Usage(const char* const* argv);
  // The value of agent_mode when the instance was built; empty when unset.
  std::string GetAgentMode() const { return agent_mode_; }

 private:
  apr_pool_t* pool_;
  std::string agent_mode_;
};

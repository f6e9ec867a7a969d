// Argument vectors whose operators only this system's command interpreter knows: a working
// directory for one command, the error output joined to the standard output.
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {

std::vector<std::string> InDirectoryArgv(const std::string& dir,
                                         const std::vector<std::string>& argv) {
  std::vector<std::string> line{"cd", dir, "&&"};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

std::vector<std::string> ErrorsJoinedArgv(std::vector<std::string> argv) {
  argv.push_back("2>&1");
  return argv;
}

}  // namespace platform

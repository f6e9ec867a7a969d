// The upgrade's package name and clean-up commands.
#include "platform/platform.h"

#include <string>
#include <vector>

namespace platform {

const char* PackagePlatformTag() { return "linux-x86_64"; }

std::vector<std::string> RemoveDirArgv(const std::string& dir) {
  return {"rm", "-rf", "--", dir};
}

std::vector<std::string> RemoveTmpFilesArgv(const std::string& dir) {
  return {"find", dir, "-type", "f", "-name", "tmp_*", "-delete"};
}

}  // namespace platform

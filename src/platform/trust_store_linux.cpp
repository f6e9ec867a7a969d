// The CA bundle TLS clients verify servers against.
#include "platform/platform.h"

#include <unistd.h>

#include <string>

namespace platform {

std::string CaBundlePath(const std::string& path) {
  if (path.empty()) return std::string();
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace platform

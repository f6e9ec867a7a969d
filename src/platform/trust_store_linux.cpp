// The CA bundle TLS clients verify servers against.
#include "platform/platform.h"

#include <unistd.h>

#include <string>

#include "common/constants.h"

namespace platform {

std::string CaBundlePath(const std::string& base_dir) {
  if (base_dir.empty()) return std::string();
  std::string path = base_dir + common::PKI_DIR + "ca.pem";
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace platform

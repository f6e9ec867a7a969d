#include "common/sn_file.h"

#include "common/json_value.h"
#include "common/logger.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr uint32_t kSnFileMode = 0600;  // owner read and write: it holds the crc

}  // namespace

int ReadSnFile(const std::string& path, std::string& agent_id, std::string& crc) {
  std::string content;
  std::string err;
  if (platform::ReadRegularFile(path, content, err) != 0) {
    // A missing file is the normal state before the first registration.
    if (!err.empty()) LOG_PRINT(LOG_ERROR, "read snFile failed: %s", err.c_str());
    return -1;
  }
  if (content.empty()) return -1;
  JsonValue document;
  if (!document.Parse(content) || !document.GetRoot().isObject()) {
    LOG_PRINT(LOG_WARN, "snFile(%s) is not JSON format", path.c_str());
    return -1;
  }
  agent_id = JsonMemberText(document.GetRoot(), "agent_id");
  crc = JsonMemberText(document.GetRoot(), "crc");
  return 0;
}

std::string SnFileText(const std::string& agent_id, const std::string& crc) {
  JsonValue document;
  document.GetRoot()["agent_id"] = agent_id;
  document.GetRoot()["crc"] = crc;
  return document.ToStyledString();
}

int WriteSnFile(const std::string& path, const std::string& agent_id, const std::string& crc,
                std::string& err) {
  if (platform::ReplaceFile(path, SnFileText(agent_id, crc), kSnFileMode, err) != 0) {
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  return 0;
}

}  // namespace common

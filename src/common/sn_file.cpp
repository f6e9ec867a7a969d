#include "common/sn_file.h"

#include <utility>

#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr uint32_t kSnFileMode = 0600;  // owner read and write: it holds the crc
// Two identity texts, every byte escaped in the JSON text, and the indentation fit in half.
constexpr size_t kMaxSnFileBytes = 8192;

}  // namespace

bool IsIdentityText(const std::string& text) {
  return text.size() <= kMaxIdentityLength && IsPlainText(text);
}

int ReadSnFile(const std::string& path, std::string& agent_id, std::string& crc) {
  std::string content;
  std::string err;
  if (platform::ReadRegularFile(path, kMaxSnFileBytes, content, err) != 0) {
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
  std::string stored_id = JsonMemberText(document.GetRoot(), "agent_id");
  std::string stored_crc = JsonMemberText(document.GetRoot(), "crc");
  // Checked as a master's answer is: the file may have been written by anyone with root.
  if (!IsIdentityText(stored_id) || !IsIdentityText(stored_crc)) {
    LOG_PRINT(LOG_WARN,
              "snFile(%s) agent_id or crc is not a text of at most %d characters without "
              "control characters",
              path.c_str(), static_cast<int>(kMaxIdentityLength));
    return -1;
  }
  agent_id = std::move(stored_id);
  crc = std::move(stored_crc);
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

#include "common/config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "common/aes.h"
#include "common/base64.h"
#include "common/constants.h"
#include "common/hw_info.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr int32_t kDefaultListenPort = 39338;
constexpr int32_t kDefaultServerPort = 33554;
constexpr int32_t kDefaultMaxTaskQueueSize = 1000;
constexpr int32_t kDefaultMaxMsgQueueSize = 2000;
constexpr int32_t kDefaultMaxProcSize = 100;
constexpr int32_t kDefaultMaxOutputSize = 0x100000;
constexpr int32_t kDefaultMaxMsgResideSize = 0x2000000;
constexpr int32_t kDefaultMaxMemUse = 0x6400000;
constexpr int32_t kDefaultMaxCpuUse = 50;
// The configuration holds the access key pair: owner read and write only.
constexpr uint32_t kConfFileMode = 0600;
constexpr const char* kSecretKeyPrefix = "sk=";
constexpr const char* kStoredHead = "ENC(";
// Written by hand and by the daemon (proxy lists from answers of at most 1 MiB): far more than
// any real one holds, and a stray huge (or sparse) file is refused instead of read whole.
constexpr size_t kMaxConfBytes = 16 * 1024 * 1024;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal number the way the C library's atoi reads one (leading white space, a sign,
// digits up to the first other character, 0 without digits), held to the 32-bit range
// instead of overflowing.
int32_t ParseNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) {
      value = negative ? static_cast<int64_t>(INT32_MAX) + 1 : INT32_MAX;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// Lines joined by CR LF; a line added to the still empty text gets no separator, so empty
// lines at the head of the file disappear.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += CRLF;
    text += line;
  }
  return text;
}

}  // namespace

Config::Config()
    : agents_{"server"},
      sn_path_("/opt/tesserad/tesserad.sn"),
      proxy_region_id_(0),
      local_listen_port_(kDefaultListenPort),
      server_port_(kDefaultServerPort),
      max_task_queue_size_(kDefaultMaxTaskQueueSize),
      max_msg_queue_size_(kDefaultMaxMsgQueueSize),
      max_proc_size_(kDefaultMaxProcSize),
      max_output_size_(kDefaultMaxOutputSize),
      max_msg_reside_size_(kDefaultMaxMsgResideSize),
      max_mem_use_(kDefaultMaxMemUse),
      max_cpu_use_(kDefaultMaxCpuUse),
      sk_stored_encrypted_(false) {}

bool Config::BaseDirOf(const std::string& program_path, std::string& base_dir) {
  size_t pos = program_path.rfind("bin");
  if (pos == std::string::npos) return false;
  base_dir = program_path.substr(0, pos);
  return true;
}

int Config::Init(const std::string& program_path) {
  if (!BaseDirOf(program_path, base_dir_)) {
    std::printf("please run with absoloute path:%s\n", program_path.c_str());
    std::fflush(stdout);
    return -1;
  }
  SetSnPath(base_dir_ + SN_FILE_NAME);
  Load();
  Validate();
  return 0;
}

int Config::Load() {
  std::string path = GetConfFilePath();
  std::string content;
  std::string err;
  if (platform::ReadRegularFile(path, kMaxConfBytes, content, err) != 0) {
    // Read before the log is open: both lines go to standard output.
    if (!err.empty()) std::printf("%s\n", err.c_str());
    std::printf("config file not exist:%s\n", path.c_str());
    std::fflush(stdout);
    return -1;
  }
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ApplyLine(line);
  }
  // A stored secret key is encrypted with the crc of the sn file; the host information is
  // asked for it only when there is something to decrypt.
  sk_stored_encrypted_ = IsStoredForm(sk_);
  if (sk_stored_encrypted_) sk_ = DecryptSecret(sk_, Singleton<HwInfo>::GetInstance()->GetCrc());
  return 0;
}

void Config::ApplyLine(const std::string& line) {
  if (line.empty() || line[0] == '#') return;
  // The fixed key order: it decides which key a line sets when no key begins the line.
  struct Key {
    const char* text;
    std::string Config::*text_value;
    int32_t Config::*number;
  };
  static const Key kKeys[] = {
      {"master=", nullptr, nullptr},
      {"proxy=", nullptr, nullptr},
      {"server_connected=", &Config::server_connected_, nullptr},
      {"agent_id=", &Config::agent_id_, nullptr},
      {"crc=", &Config::crc_, nullptr},
      {"main_ip=", &Config::main_ip_, nullptr},
      {"local_listen_port=", nullptr, &Config::local_listen_port_},
      {"server_port=", nullptr, &Config::server_port_},
      {"ak=", &Config::ak_, nullptr},
      {"sk=", &Config::sk_, nullptr},
      {"project_id=", &Config::project_id_, nullptr},
      {"powershell_policy=", &Config::powershell_policy_, nullptr},
      {"proxy_region_id=", nullptr, &Config::proxy_region_id_},
      {"max_task_queue_size=", nullptr, &Config::max_task_queue_size_},
      {"max_msg_queue_size=", nullptr, &Config::max_msg_queue_size_},
      {"max_proc_size=", nullptr, &Config::max_proc_size_},
      {"max_output_size=", nullptr, &Config::max_output_size_},
      {"max_msg_reside_size=", nullptr, &Config::max_msg_reside_size_},
      {"max_mem_use=", nullptr, &Config::max_mem_use_},
      {"max_cpu_use=", nullptr, &Config::max_cpu_use_},
  };
  // A line that begins with a key belongs to it, whatever its value holds: an encrypted sk
  // whose Base64 happens to contain "ak=" must stay sk. Only other lines are searched.
  const Key* key = nullptr;
  size_t value_pos = 0;
  for (const Key& k : kKeys) {
    if (StartsWith(line, k.text)) {
      key = &k;
      value_pos = std::char_traits<char>::length(k.text);
      break;
    }
  }
  for (size_t i = 0; key == nullptr && i < sizeof(kKeys) / sizeof(kKeys[0]); ++i) {
    size_t pos = line.find(kKeys[i].text);
    if (pos != std::string::npos) {
      key = &kKeys[i];
      value_pos = pos + std::char_traits<char>::length(kKeys[i].text);
    }
  }
  if (key == nullptr) return;

  std::string value = line.substr(value_pos);
  if (key->text_value != nullptr) {
    Trim(value);
    this->*(key->text_value) = value;
  } else if (key->number != nullptr) {
    this->*(key->number) = ParseNumber(value);
  } else if (key == &kKeys[0]) {
    for (std::string& master : Split(value, ",")) masters_.push_back(std::move(master));
  } else {
    MutexGuard guard(mutex_);
    for (const std::string& item : Split(value, ",")) {
      std::vector<std::string> parts = Split(item, ":");
      SockAddress proxy;
      if (!parts.empty()) {
        proxy = SockAddress(parts[0], parts.size() == 2 ? ParseNumber(parts[1])
                                                        : SockAddress::kDefaultPort);
      }
      // An item is "host" or "host:port". With more colons, or none before them, it is an
      // IPv6 address or worse, which Split would read as some other host ("::1:4000" as "1").
      if (item[0] == ':' || std::count(item.begin(), item.end(), ':') > 1 ||
          !proxy.IsReachable()) {
        refused_proxies_.push_back(item);
        continue;
      }
      proxies_.push_back(std::move(proxy));
    }
  }
}

bool Config::IsStoredForm(const std::string& value) {
  const std::string head = kStoredHead;
  return value.size() > head.size() && StartsWith(value, head) && value.back() == ')';
}

std::string Config::EncryptSecret(const std::string& plain, const std::string& crc) {
  std::string cipher;
  if (AesEncrypt(crc, plain, cipher) != 0) return std::string();
  return kStoredHead +
         Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()),
                      static_cast<int>(cipher.size())) +
         ")";
}

std::string Config::DecryptSecret(const std::string& stored, const std::string& crc) {
  std::string value = stored;
  Trim(value);
  if (!IsStoredForm(value)) return value;
  const size_t head = std::char_traits<char>::length(kStoredHead);
  std::string cipher = Base64Decode(value.substr(head, value.size() - head - 1));
  std::string plain;
  if (AesDecrypt(crc, cipher, plain) != 0) return value;
  size_t end = plain.find_last_not_of(' ');
  plain.erase(end == std::string::npos ? 0 : end + 1);
  return plain;
}

void Config::Validate() {
  if (local_listen_port_ < 1 || local_listen_port_ > 65535) local_listen_port_ = kDefaultListenPort;
  const struct {
    int32_t Config::*value;
    int32_t fallback;
  } limits[] = {
      {&Config::max_task_queue_size_, kDefaultMaxTaskQueueSize},
      {&Config::max_msg_queue_size_, kDefaultMaxMsgQueueSize},
      {&Config::max_proc_size_, kDefaultMaxProcSize},
      {&Config::max_output_size_, kDefaultMaxOutputSize},
      {&Config::max_msg_reside_size_, kDefaultMaxMsgResideSize},
      {&Config::max_mem_use_, kDefaultMaxMemUse},
      {&Config::max_cpu_use_, kDefaultMaxCpuUse},
  };
  for (const auto& limit : limits) {
    if (this->*(limit.value) < 1) this->*(limit.value) = limit.fallback;
  }
}

int Config::ReadLines(const std::string& prefix, std::vector<std::string>& lines) const {
  lines.clear();
  std::string content;
  std::string err;
  if (platform::ReadRegularFile(GetConfFilePath(), kMaxConfBytes, content, err) != 0) {
    // Only a missing file may be created; one that is there but cannot be read must not be
    // replaced by the single line of the rewrite.
    if (err.empty()) return 0;
    LOG_PRINT(LOG_ERROR, "rewrite of config key %s refused, the file is kept as it is: %s",
              prefix.c_str(), err.c_str());
    return -1;
  }
  std::istringstream in(content);
  std::string line;
  while (in.good()) {
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return 0;
}

int Config::StoreText(const std::string& text) {
  std::string path = GetConfFilePath();
  // A file that the next start could not read back would lose every key.
  if (text.size() > kMaxConfBytes) {
    LOG_PRINT(LOG_ERROR, "store file(%s) error :it would be larger than %zu bytes", path.c_str(),
              kMaxConfBytes);
    return -1;
  }
  MakeDirs(base_dir_ + CONF_DIR, 0x755);
  std::string err;
  if (platform::ReplaceFile(path, text, kConfFileMode, err) != 0) {
    LOG_PRINT(LOG_ERROR, "store file(%s) error :%s ", path.c_str(), err.c_str());
    return -1;
  }
  return 0;
}

int Config::UpdateKey(const std::string& line, const std::string& prefix) {
  if (prefix.empty()) return 0;
  // A value from a peer must never add a line (and with it a key) to the file.
  if (line.find_first_of("\r\n") != std::string::npos) {
    LOG_PRINT(LOG_ERROR, "refuse to store a line break in config key %s", prefix.c_str());
    return -1;
  }
  MutexGuard guard(rewrite_mutex_);
  std::vector<std::string> lines;
  if (ReadLines(prefix, lines) != 0) return -1;
  bool replaced = false;
  for (std::string& current : lines) {
    if (!StartsWith(current, prefix)) continue;
    if (current == line) return 0;
    current = line;
    replaced = true;
  }
  std::string text = JoinLines(lines);
  if (!replaced) {
    // A line that is only the prefix carries no value: there is nothing to add.
    if (line == prefix) return 0;
    if (!text.empty() && text.back() != '\n') text += CRLF;
    text += line + CRLF;
  }
  if (StoreText(text) != 0) return -1;
  // No form of the secret key reaches the log.
  const std::string shown = prefix == kSecretKeyPrefix ? prefix : line;
  LOG_PRINT(LOG_DEBUG, "update config file(%s) ok, %s", GetConfFilePath().c_str(), shown.c_str());
  return 0;
}

int Config::RemoveKey(const std::string& prefix) {
  if (prefix.empty()) return 0;
  MutexGuard guard(rewrite_mutex_);
  std::vector<std::string> lines;
  if (ReadLines(prefix, lines) != 0) return -1;
  std::vector<std::string> kept;
  for (std::string& current : lines) {
    if (!StartsWith(current, prefix)) kept.push_back(std::move(current));
  }
  if (kept.size() == lines.size()) return 0;
  return StoreText(JoinLines(kept));
}

std::string Config::GetConfFilePath() const {
  return base_dir_ + CONF_DIR + CONF_FILE_NAME;
}

std::string Config::GetLockFilePath() const {
  return base_dir_ + BIN_DIR + LOCK_FILE_NAME;
}

std::string Config::GetPowershellPolicy() const {
  static const char* const kPolicies[] = {"Restricted", "AllSigned", "RemoteSigned",
                                          "Unrestricted", "Undefined"};
  for (const char* policy : kPolicies) {
    if (powershell_policy_ == policy) return powershell_policy_;
  }
  LOG_PRINT(LOG_WARN,
            "value of powershell_policy is only: {Restricted | AllSigned | RemoteSigned | "
            "Unrestricted | Undefined}, current configure is:%s",
            powershell_policy_.c_str());
  return std::string();
}

void Config::GetProxies(std::vector<SockAddress>& out) {
  MutexGuard guard(mutex_);
  // Init runs before the log is open, where a line would go to standard output.
  for (const std::string& item : refused_proxies_) {
    LOG_PRINT(LOG_WARN, "skip proxy with bad address: %s", EscapeForLog(item).c_str());
  }
  refused_proxies_.clear();
  out = proxies_;
}

void Config::SetProxies(const std::vector<SockAddress>& proxies) {
  MutexGuard guard(mutex_);
  proxies_ = proxies;
}

}  // namespace common

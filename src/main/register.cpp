#include "main/register.h"

#include <apr_time.h>

#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/constants.h"
#include "common/http_client.h"
#include "common/hw_info.h"
#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/proxy_attempts.h"
#include "common/singleton.h"
#include "common/sn_file.h"
#include "common/startup.h"

namespace {

constexpr int kMaxRetrySteps = 10;

// A member of the answer that can serve as part of the identity: absent, null, or a text
// that the sn file's reader takes back.
bool IsIdentityText(const Json::Value& root, const char* name) {
  if (!root.isObject()) return false;
  const Json::Value* member = root.find(name, name + std::char_traits<char>::length(name));
  return member == nullptr || member->isNull() ||
         (member->isString() && common::IsIdentityText(member->asString()));
}

// An answer is accepted when it is a JSON object without a non-null errorCode.
bool IsAccepted(const std::string& answer) {
  common::JsonValue document;
  if (!document.Parse(answer) || !document.GetRoot().isObject()) return false;
  return document.GetRoot()["errorCode"].isNull();
}

}  // namespace

Register::Register() : retry_unit_sec_(30) {}

common::Mutex& Register::IdentityMutex() {
  static common::Mutex mutex;
  return mutex;
}

int Register::RegisterLoop() {
  for (int attempt = 0;; attempt = attempt < kMaxRetrySteps ? attempt + 1 : kMaxRetrySteps) {
    if (attempt > 0) apr_sleep(apr_time_from_sec(attempt * retry_unit_sec_));
    if (RegisterOnce() == 0) return 0;
  }
}

std::string Register::BuildRegisterBody() {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  common::HwInfo* hw = common::Singleton<common::HwInfo>::GetInstance();
  common::JsonValue body;
  Json::Value& root = body.GetRoot();
  std::string inner_ip = config->GetMainIp();
  if (inner_ip.empty()) inner_ip = hw->GetLocalIp();
  common::InstanceMetadata metadata = hw->GetMetadata();

  root["host_name"] = hw->GetHostname();
  root["inner_ip"] = inner_ip;
  root["mac"] = hw->GetMacOfIp(inner_ip);
  root["os"] = hw->GetOsType();
  root["arch"] = hw->GetArch();
  root["ak"] = config->GetAk();
  root["sk"] = config->GetSk();
  root["proxy_region_id"] = config->GetProxyRegionId();
  root["real_project_id"] = metadata.project_id;
  root["uuid"] = metadata.uuid;
  // The master expects this member name, misspelt as it is.
  root["enterprise_project_d"] = metadata.enterprise_project_id;
  root["vpc_id"] = metadata.vpc_id;
  root["version"] = common::GetVersion();

  std::string sn_agent_id = hw->GetAgentId();
  std::string conf_agent_id = config->GetAgentId();
  if (!conf_agent_id.empty() && !config->GetCrc().empty()) {
    root["agent_id"] = conf_agent_id;
    root["crc"] = config->GetCrc();
  } else {
    root["agent_id"] = sn_agent_id;
    root["crc"] = hw->GetCrc();
  }
  if (!sn_agent_id.empty()) {
    root["agent_info_source"] = "LOCAL";
  } else if (!conf_agent_id.empty()) {
    root["agent_info_source"] = "WEB";
  } else {
    root["agent_info_source"] = "";
  }
  return body.ToFastString();
}

int Register::RegisterOnce() {
  LOG_PRINT(LOG_INFO, "[Agent->Master] begin register ......");
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  common::HttpClient* http = common::Singleton<common::HttpClient>::GetInstance();
  std::string body = BuildRegisterBody();
  std::vector<std::string> masters = config->GetMasters();
  std::vector<common::SockAddress> proxies;
  config->GetProxies(proxies);
  LOG_PRINT(LOG_DEBUG, "register body:%s", common::BodyForLog(body).c_str());

  std::string answer;
  bool accepted = false;
  for (const std::string& master : masters) {
    common::HttpRequest request;
    request.url = master + common::URL_REGISTER;
    request.body = body;
    // Through each proxy in turn until one carries the transfer; directly when there is none.
    const bool completed =
        common::TryThroughProxies(proxies, [&](const common::SockAddress* proxy) {
          common::HttpResponse reply;
          int rc = proxy == nullptr ? http->Post(request, reply) : http->Post(request, reply, *proxy);
          if (rc != 0) {
            LOG_PRINT(LOG_WARN, "post to %s failed:%s", request.url.c_str(),
                      common::BodyLengthForLog(reply.body).c_str());
            return false;
          }
          answer = reply.body;
          return true;
        });
    if (!completed) continue;
    if (IsAccepted(answer)) {
      accepted = true;
      break;
    }
    LOG_PRINT(LOG_WARN, "register failed:%s", common::BodyForLog(answer).c_str());
  }
  if (!accepted) {
    LOG_PRINT(LOG_ERROR, "register failed:no available masters");
    return -1;
  }
  if (HandleRegisterResponse(answer) != 0) {
    LOG_PRINT(LOG_ERROR, "register failed:%s", common::BodyForLog(answer).c_str());
    return -1;
  }
  LOG_PRINT(LOG_INFO, "register ok");
  return 0;
}

int Register::HandleRegisterResponse(const std::string& answer) {
  LOG_PRINT(LOG_DEBUG, "register resp:%s", common::BodyForLog(answer).c_str());
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  common::HwInfo* hw = common::Singleton<common::HwInfo>::GetInstance();
  common::JsonValue document;
  document.Parse(answer);
  std::string agent_id = common::JsonMemberText(document.GetRoot(), "agent_id");
  std::string crc = common::JsonMemberText(document.GetRoot(), "crc");
  if (!IsIdentityText(document.GetRoot(), "agent_id") ||
      !IsIdentityText(document.GetRoot(), "crc")) {
    LOG_PRINT(LOG_ERROR, "agent_id or crc is not a text of at most %d characters, register failed,%s",
              static_cast<int>(common::kMaxIdentityLength),
              common::BodyLengthForLog(answer).c_str());
    return -1;
  }
  if (agent_id.empty() || crc.empty()) {
    LOG_PRINT(LOG_ERROR, "agent_id or crc is empty, register failed,%s",
              common::BodyForLog(answer).c_str());
    return -1;
  }

  // The crc that the configured secret key was decrypted with; a stored ENC form depends on
  // it until the key is stored again under the new crc.
  std::string old_agent_id = hw->GetAgentId();
  std::string old_crc = hw->GetCrc();
  std::string sn_path = config->GetSnPath();
  std::string err;
  common::MutexGuard identity_guard(IdentityMutex());
  if (common::WriteSnFile(sn_path, agent_id, crc, err) != 0) {
    LOG_PRINT(LOG_ERROR, "generate sn file error:%s!", sn_path.c_str());
    return -1;
  }

  std::string sk = config->GetSk();
  bool sk_stored = false;
  // Still in the stored form after loading: the crc could not decrypt it.
  bool still_encrypted = common::Config::IsStoredForm(sk);
  if (still_encrypted) {
    // It could not be decrypted, so encrypting it again would only bury it deeper.
    LOG_PRINT(LOG_ERROR, "sk could not be decrypted, it is left as it is");
  } else {
    std::string stored = common::Config::EncryptSecret(sk, crc);
    if (!stored.empty()) {
      sk_stored = config->UpdateKey("sk=" + stored, "sk=") == 0;
    } else {
      // The identity stands, but the key stays readable in the file: that must be seen.
      LOG_PRINT(LOG_ERROR, "the crc cannot key the encryption of sk, sk is left in plain text");
    }
  }
  if (sk_stored) config->SetSkStoredEncrypted(true);
  if (!sk_stored && config->IsSkStoredEncrypted() && !still_encrypted && !old_crc.empty() &&
      old_crc != crc) {
    // The file still holds the key encrypted with the old crc: the sn file must keep that crc.
    // A key stored in the clear needs no such care, and the new identity stands.
    if (common::WriteSnFile(sn_path, old_agent_id, old_crc, err) == 0) {
      LOG_PRINT(LOG_ERROR, "store sk with the new crc failed, sn file restored");
    } else {
      LOG_PRINT(LOG_ERROR, "store sk with the new crc failed, restore sn file failed");
    }
    return -1;
  }
  config->RemoveKey("agent_id=");
  config->RemoveKey("crc=");
  return 0;
}

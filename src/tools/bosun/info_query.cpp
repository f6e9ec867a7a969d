/*
 * Posts this agent's identity to the configured masters and prints the first "true" or "false"
 * that comes back. Run repeats CheckOnce, which builds the body, lets AskMasters walk the masters
 * through PostToMaster, and hands the result to ReportVerdict. The proxy list is read once per
 * pass and shared by its transfers. No state is kept between passes, so each one starts again at
 * the first master.
 */
#include "tools/bosun/info_query.h"

#include <apr_time.h>

#include <iostream>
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

namespace agent {

namespace {

constexpr int kTries = 3;
// In microseconds, as apr_sleep expects: 3 s.
constexpr apr_interval_time_t kRetryDelayUs = 3000000;

}  // namespace

// The comparison is exact: "True" or "true" followed by a newline is no verdict.
bool InfoQuery::IsVerdict(const std::string& text) { return text == "true" || text == "false"; }

void InfoQuery::Run() {
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    // A "false" ends the loop just as "true" does; only a pass without a verdict is repeated.
    if (CheckOnce() == 0) return;
    apr_sleep(kRetryDelayUs);
  }
}

int InfoQuery::BuildBody(std::string& body) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  common::HwInfo* host = common::Singleton<common::HwInfo>::GetInstance();
  common::InstanceMetadata metadata = host->GetMetadata();
  std::string inner_ip = config->GetMainIp();
  // The configured address wins; the host's own is used only when none is set.
  if (inner_ip.empty()) inner_ip = host->GetLocalIp();

  common::JsonValue document;
  Json::Value& root = document.GetRoot();
  root["agent_id"] = host->GetAgentId();
  root["crc"] = host->GetCrc();
  root["inner_ip"] = inner_ip;
  root["proxy_region_id"] = config->GetProxyRegionId();
  root["real_project_id"] = metadata.project_id;
  root["uuid"] = metadata.uuid;
  body = document.ToFastString();
  return 0;
}

int InfoQuery::CheckOnce() {
  LOG_PRINT(LOG_INFO, "[Agent->Master] begin agent info check ......");
  std::string body;
  BuildBody(body);
  LOG_PRINT(LOG_INFO, "agent info check body:%s", common::BodyForLog(body).c_str());
  std::string verdict;
  if (AskMasters(body, verdict) != 0) {
    LOG_PRINT(LOG_ERROR, "agent info check failed:no available masters");
    return -1;
  }
  return ReportVerdict(verdict);
}

int InfoQuery::AskMasters(const std::string& body, std::string& verdict) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  std::vector<common::SockAddress> proxies;
  config->GetProxies(proxies);
  for (const std::string& master : config->GetMasters()) {
    std::string answer;
    // PostToMaster has already logged the reason, so the walk just moves on.
    if (PostToMaster(master, body, proxies, answer) != 0) continue;
    if (IsVerdict(answer)) {
      verdict = answer;
      return 0;
    }
    // The transfer worked but the text is no verdict, an error page for example. That rules out
    // this master, not the pass. The text comes from the network, hence the escaping.
    LOG_PRINT(LOG_WARN, "agent info check failed:%s", common::EscapeForLog(answer).c_str());
  }
  return -1;
}

int InfoQuery::PostToMaster(const std::string& master, const std::string& body,
                            const std::vector<common::SockAddress>& proxies,
                            std::string& answer) {
  common::HttpClient* http = common::Singleton<common::HttpClient>::GetInstance();
  common::HttpRequest request;
  request.url = master + common::URL_AGENT_INFO_CHECK;
  request.body = body;
  const bool completed =
      common::TryThroughProxies(proxies, [&](const common::SockAddress* proxy) {
        // A fresh reply per transfer: what a failed one left behind never counts.
        common::HttpResponse reply;
        // A null proxy means a direct transfer. Returning false lets the walk go on to the next
        // proxy, true ends it, and answer is written only in that case.
        int rc = proxy == nullptr ? http->Post(request, reply) : http->Post(request, reply, *proxy);
        if (rc != 0) {
          LOG_PRINT(LOG_WARN, "post to %s failed:%s", request.url.c_str(),
                    common::EscapeForLog(reply.body).c_str());
          return false;
        }
        answer = reply.body;
        return true;
      });
  if (completed) return 0;
  // Only a walk through proxies ends with this line; a direct failure stops at the one above.
  if (!proxies.empty()) {
    LOG_PRINT(LOG_ERROR, "agent info check failed:no available proxies connect to %s",
              master.c_str());
  }
  return -1;
}

int InfoQuery::ReportVerdict(const std::string& verdict) {
  if (HandleResponse(verdict) != 0) {
    LOG_PRINT(LOG_ERROR, "agent info check failed:%s", common::EscapeForLog(verdict).c_str());
    return -1;
  }
  LOG_PRINT(LOG_INFO, "agent info check OK:%s", verdict.c_str());
  return 0;
}

// Checks the text again because it can be called without AskMasters having filtered it. Standard
// output gets the bare word, flushed at once, so a caller can read it before main's closing wait.
int InfoQuery::HandleResponse(const std::string& verdict) {
  if (!IsVerdict(verdict)) return -1;
  LOG_PRINT(LOG_INFO, "%s", verdict.c_str());
  std::cout << verdict << std::endl;
  return 0;
}

}  // namespace agent

/*
 * Collects what the program reports about its machine: CPU, system, memory, host name, addresses,
 * the identity kept in the sn file and the cloud's instance metadata. The constructor parses the
 * platform's text output once for the fixed facts and makes a first attempt at the sn file. The
 * identity and metadata getters read again while their values are still empty, so a source that
 * appears late is picked up without a restart. Config has to be initialised before the first use,
 * since the sn path comes from it.
 */
#include "common/hw_info.h"

#include <apr_network_io.h>

#include <cstdlib>
#include <cstring>

#include "common/config.h"
#include "common/http_client.h"
#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/net_worker.h"
#include "common/singleton.h"
#include "common/sn_file.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr const char* kLineEnd = "\r\n";
// Connecting a datagram socket sends nothing: it only makes the system pick the route, and
// with it the local address, towards this outside address.
constexpr const char* kOutsideProbeAddress = "8.8.8.8";
constexpr uint16_t kOutsideProbePort = 80;
constexpr const char* kMetadataUrl = "http://169.254.169.254/openstack/latest/meta_data.json";

}  // namespace

HwInfo::HwInfo() : logical_cpus_(0) {
  // Every fact that is filled once is filled here, before any other thread can see the
  // instance; what changes later sits behind its own mutex.
  QueryCpuAndOs();
  arch_ = platform::AddressWidthText().find("64") != std::string::npos ? "x86_64" : "x86";
  os_name_ = platform::OsName();
  MutexGuard guard(sn_mutex_);
  LoadSnFile();
}

// Adds up a key that occurs once per processor: two lines "NumberOfLogicalProcessors=8" give 16. A
// value counts only with a line end on both sides, and text that is no number adds 0.
int32_t HwInfo::SumOfValues(const std::string& output, const std::string& key) {
  const std::string marker = kLineEnd + key;
  int32_t sum = 0;
  size_t pos = output.find(marker);
  while (pos != std::string::npos) {
    size_t start = pos + marker.size();
    size_t end = output.find(kLineEnd, start);
    if (end != std::string::npos) {
      sum += std::atoi(output.substr(start, end - start).c_str());
    }
    // Resumes at the value, not past its line end, because that same line end may open the next
    // marker.
    pos = output.find(marker, start);
  }
  return sum;
}

// The line end in the marker keeps "Name=" from matching inside a longer key such as
// "SystemName=". On false, value keeps what it held.
bool HwInfo::FirstValue(const std::string& output, const std::string& key, std::string& value) {
  const std::string marker = kLineEnd + key;
  size_t pos = output.find(marker);
  if (pos == std::string::npos) return false;
  size_t start = pos + marker.size();
  size_t end = output.find(kLineEnd, start);
  if (end == std::string::npos) return false;
  value = output.substr(start, end - start);
  return true;
}

void HwInfo::QueryCpuAndOs() {
  std::string cpu = platform::CpuInfoText();
  logical_cpus_ = SumOfValues(cpu, "NumberOfLogicalProcessors=");
  FirstValue(cpu, "Name=", cpu_model_);
  FirstValue(platform::OsInfoText(), "Version=", os_version_);
}

// REQUIRES: sn_mutex_ held, as both members are overwritten. The path is taken from Config on each
// call, so a later SetSnPath takes effect at the next read.
int HwInfo::LoadSnFile() {
  std::string path = Singleton<Config>::GetInstance()->GetSnPath();
  return ReadSnFile(path, agent_id_, crc_);
}

std::string HwInfo::GetAgentId() {
  MutexGuard guard(sn_mutex_);
  if (agent_id_.empty()) LoadSnFile();
  return agent_id_;
}

std::string HwInfo::GetCrc() {
  MutexGuard guard(sn_mutex_);
  if (crc_.empty()) LoadSnFile();
  return crc_;
}

// Changes the value in memory only. An empty id makes the next GetAgentId read the sn file again.
void HwInfo::SetAgentId(const std::string& agent_id) {
  MutexGuard guard(sn_mutex_);
  agent_id_ = agent_id;
}

// Whole MiB, rounded down: 8589934592 bytes give 8192.
uint64_t HwInfo::GetTotalMemoryMiB() const { return platform::TotalMemoryBytes() / 1048576; }

std::string HwInfo::GetHostname() const {
  char name[128];
  std::memset(name, 0, sizeof(name));
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return std::string();
  apr_status_t rc = apr_gethostname(name, sizeof(name), pool);
  apr_pool_destroy(pool);
  // The buffer was zeroed, so a non-zero last byte means a name without a terminator.
  if (rc != APR_SUCCESS || name[sizeof(name) - 1] != '\0') return std::string();
  return name;
}

std::string HwInfo::GetLocalIp() const {
  std::string ip;
  NetWorker probe;
  apr_sockaddr_t* outside = nullptr;
  if (probe.ResolveAddr(outside, kOutsideProbeAddress, kOutsideProbePort) != 0 ||
      probe.Create(APR_INET, SOCK_DGRAM, APR_PROTO_UDP) != 0 || probe.Connect(outside) != 0) {
    LOG_PRINT(LOG_WARN, "getLocalIp failed");
  } else {
    ip = probe.GetLocalIp();
  }
  probe.CloseAndClearPool();
  // Covers both a failed probe and one that gave no address; the result is still empty when no
  // address is listed.
  if (ip.empty() && !ips_.empty()) ip = ips_.front();
  return ip;
}

std::string HwInfo::GetMacOfIp(const std::string& ip) const {
  auto found = ip_macs_.find(ip);
  return found == ip_macs_.end() ? std::string() : found->second;
}

int HwInfo::ApplyMetadata(const std::string& body, InstanceMetadata& metadata) {
  JsonValue document;
  if (!document.Parse(body) || !document.GetRoot().isObject()) return -1;
  const Json::Value& root = document.GetRoot();
  // The values go to the masters and into log lines: bytes that are no UTF-8 become U+FFFD.
  metadata.name = ValidUtf8(JsonMemberText(root, "name"));
  metadata.uuid = ValidUtf8(JsonMemberText(root, "uuid"));
  metadata.project_id = ValidUtf8(JsonMemberText(root, "project_id"));
  metadata.enterprise_project_id = ValidUtf8(JsonMemberText(root, "enterprise_project_id"));
  // Checked first because JsonCpp allows a lookup by name only on an object or null; otherwise
  // vpc_id keeps its earlier value.
  if (root["meta"].isObject()) metadata.vpc_id = ValidUtf8(JsonMemberText(root["meta"], "vpc_id"));
  return 0;
}

// REQUIRES: metadata_mutex_ held, since metadata_ is filled in place.
int HwInfo::FetchMetadata() {
  HttpRequest request;
  request.url = kMetadataUrl;
  HttpResponse reply;
  if (Singleton<HttpClient>::GetInstance()->Get(request, reply) != 0) {
    LOG_PRINT(LOG_WARN, "get metadata failed:%s", EscapeForLog(reply.header).c_str());
    return -1;
  }
  // Get succeeds whatever the HTTP status, so an error page ends up here and fails as no JSON
  // object.
  if (ApplyMetadata(reply.body, metadata_) != 0) {
    LOG_PRINT(LOG_ERROR, "parse metadata failed:%s", EscapeForLog(reply.body).c_str());
    return -1;
  }
  return 0;
}

// The lock is held during the request, so other callers may wait up to its 10 s limit. A failed
// fetch is not reported: the caller gets whatever is known so far.
InstanceMetadata HwInfo::GetMetadata() {
  MutexGuard guard(metadata_mutex_);
  if (metadata_.uuid.empty() || metadata_.project_id.empty() ||
      metadata_.enterprise_project_id.empty()) {
    FetchMetadata();
  }
  std::string project_id = Singleton<Config>::GetInstance()->GetProjectId();
  // The configured id wins over the fetched one and is stored, so from then on a missing
  // project_id no longer triggers a fetch.
  if (!project_id.empty()) metadata_.project_id = project_id;
  return metadata_;
}

}  // namespace common

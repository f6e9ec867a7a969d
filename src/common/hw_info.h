// Facts about the host that the programs report: the agent's identity from the sn file, the
// processor, OS, memory, host name, the address towards the outside and the instance's cloud
// metadata. One instance per process; any thread may call it. Getters return copies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace common {

// The instance's identity as the cloud metadata service gives it; empty texts when unknown.
struct InstanceMetadata {
  std::string uuid;
  std::string project_id;
  std::string enterprise_project_id;
  std::string vpc_id;  // from the document's "meta" object
  std::string name;
};

class HwInfo {
 public:
  // Reads the processor and OS facts and the sn file (whose path the configuration holds).
  HwInfo();
  HwInfo(const HwInfo&) = delete;
  HwInfo& operator=(const HwInfo&) = delete;

  // The identity from the sn file; while a member is empty each call reads the file again,
  // so a file written later by registration is seen at the next call.
  std::string GetAgentId();
  std::string GetCrc();
  void SetAgentId(const std::string& agent_id);

  std::string GetArch() const { return arch_; }  // "x86_64" or "x86"
  std::string GetOsType() const { return os_name_; }
  std::string GetOsName() const { return os_name_; }
  std::string GetOsVersion() const { return os_version_; }
  std::string GetCpuModel() const { return cpu_model_; }
  int GetLogicalCpuCount() const { return logical_cpus_; }
  uint64_t GetTotalMemoryMiB() const;
  // At most 127 characters; empty when the name cannot be had.
  std::string GetHostname() const;
  // The local address of the route towards the outside, probed at every call; empty (and a
  // WARN line) when there is no such route.
  std::string GetLocalIp() const;
  // Interface lists: not gathered on this platform, so always empty.
  std::vector<std::string> GetMacs() const { return macs_; }
  std::vector<std::string> GetIps() const { return ips_; }
  std::map<std::string, std::string> GetIpMacMap() const { return ip_macs_; }
  std::string GetMacOfIp(const std::string& ip) const;

  // The cached metadata, fetched again (up to 10 s) while uuid, project_id or
  // enterprise_project_id is empty; a configured project_id replaces the service's value.
  InstanceMetadata GetMetadata();

  // How the processor and OS texts are read: the values after every "\r\n" + key up to the
  // next "\r\n", summed as numbers, or the first one as text (false when absent).
  static int32_t SumOfValues(const std::string& output, const std::string& key);
  static bool FirstValue(const std::string& output, const std::string& key, std::string& value);
  // Applies a metadata document to metadata: 0, or -1 when body is not a JSON object.
  static int ApplyMetadata(const std::string& body, InstanceMetadata& metadata);

 private:
  void QueryCpuAndOs();
  // REQUIRES: sn_mutex_ held.
  int LoadSnFile();
  // REQUIRES: metadata_mutex_ held.
  int FetchMetadata();

  // Guards agent_id_ and crc_, which any thread may reload from the sn file.
  Mutex sn_mutex_;
  std::string agent_id_;
  std::string crc_;
  // Written only by the constructor, so read without a lock.
  std::string arch_;
  std::string os_name_;
  std::string os_version_;
  std::vector<std::string> macs_;
  std::vector<std::string> ips_;
  std::map<std::string, std::string> ip_macs_;
  int32_t logical_cpus_;
  std::string cpu_model_;
  // Guards metadata_ and keeps fetches from overlapping.
  Mutex metadata_mutex_;
  InstanceMetadata metadata_;
};

}  // namespace common

// The plain records of the master reporter: a master candidate, the job servers and proxies
// that a heartbeat answer names, and the counters of one report kind. Values, copied freely;
// their owners lock them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sock_address.h"

namespace server {

// One master candidate: a base URL as configured and the proxy it is reached through.
struct MasterAddrInfo {
  // "[address]" when direct, "[address,proxy_ip:proxy_port]" through a proxy; "[]" when
  // empty. The status reply's MasterHost.
  std::string ToString() const;
  // Empty address, direct (empty proxy ip, port 32555).
  void Clear();

  std::string address;
  common::SockAddress proxy;  // empty ip: a direct connection
};

// One job server of a process unit.
struct ServerInfo {
  // By outer_ip as bytes, then by outer_port.
  bool operator<(const ServerInfo& other) const;
  bool operator==(const ServerInfo& other) const;
  // "outer_ip:outer_port".
  std::string ToString() const;

  std::string outer_ip;
  int32_t outer_port = 0;
};

// One proxy of a proxy region.
struct ProxyInfo {
  int32_t proxy_host_id = 0;
  std::string proxy_ip;
  int32_t port = common::SockAddress::kDefaultPort;
};

struct ProcessUnitModel {
  int32_t process_unit_id = 0;
  std::string process_unit_name;
  std::vector<ServerInfo> servers;  // in answer order
};

struct ProxyRegionModel {
  int32_t proxy_region_id = 0;
  std::string proxy_region_name;
  std::vector<ProxyInfo> proxies;  // in answer order
};

// The counters of one report kind; times in microseconds since 1970.
struct ReportStats {
  int32_t count = 0;
  int32_t failCount = 0;
  int64_t lastTime = 0;
  int64_t lastFailTime = 0;
};

}  // namespace server

// One job-server connection candidate of the link: the server's address, and the SOCKS5 proxy
// it is reached through. A plain value, copied between threads.
#pragma once

#include <cstdint>
#include <string>

namespace server {

struct ServerAddrInfo {
  static constexpr int32_t kDefaultPort = 33554;
  static constexpr int32_t kDefaultProxyPort = 32555;

  // "[host:port]", or "[host:port,proxy_host:proxy_port]" when a proxy is set: the text of
  // the status reply's ServerHost and of the configuration's server_connected line.
  std::string ToString() const;

  std::string host;        // the job server's outer_ip
  std::string proxy_host;  // empty: connected directly
  int32_t port = kDefaultPort;
  int32_t proxy_port = kDefaultProxyPort;
};

}  // namespace server

// One job-server connection candidate: the server's address, and the SOCKS5 proxy it is
// reached through. The worker's link chooses and shows it; the control tool's progress sender
// reads the link's text back. A plain value, copied between threads.
#pragma once

#include <cstdint>
#include <string>

namespace common {

struct ServerAddrInfo {
  static constexpr int32_t kDefaultPort = 33554;
  static constexpr int32_t kDefaultProxyPort = 32555;

  // "[host:port]", or "[host:port,proxy_host:proxy_port]" when a proxy is set: the text of
  // the status reply's ServerHost, of the configuration's server_connected line and of the
  // link's log lines.
  std::string ToString() const;
  // "[host:port,proxy_host:proxy_port]", both parts always: the progress sender's log lines.
  std::string ToFullString() const;
  // Reads the link's text, "[host:port]" or "[host:port,proxy_host:proxy_port]": the first
  // character is dropped whatever it is; a part without ":" leaves its fields as they were;
  // a port is the number of the digits that follow the ":".
  void Parse(const std::string& text);

  std::string host;        // the job server's outer_ip
  std::string proxy_host;  // empty: connected directly
  int32_t port = kDefaultPort;
  int32_t proxy_port = kDefaultProxyPort;
};

}  // namespace common

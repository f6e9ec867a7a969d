// The address of a proxy: host or IP text and port. A plain value, copied between threads;
// the lists that hold it are locked by their owners.
#pragma once

#include <cstdint>
#include <string>

namespace common {

class SockAddress {
 public:
  static constexpr int32_t kDefaultPort = 32555;

  SockAddress() = default;
  SockAddress(const std::string& ip, int32_t port) : ip(ip), port(port) {}

  // Same ip text and same port.
  bool operator==(const SockAddress& other) const;
  // By ip text as bytes first; by port (signed) only when the texts are equal. Keeps ordered
  // sets of proxies.
  bool operator<(const SockAddress& other) const;

  // True when host is an IPv4 literal or a host name (letters, digits, dots, hyphens and the
  // underscores some internal names carry; at most 253 characters): what the programs'
  // sockets, which are IPv4 only, can reach. An IPv6 literal is not.
  static bool IsHostText(const std::string& host);
  static bool IsPort(int32_t port) { return port >= 1 && port <= 65535; }
  // Both of the above: an address a list of proxies or job servers may hold.
  bool IsReachable() const { return IsHostText(ip) && IsPort(port); }

  // Back to the default: empty ip, port 32555.
  void Clear();
  // "ip:port", as the configuration's proxy line and the GetConfig reply show it; an empty
  // address gives ":32555".
  std::string ToString() const;

  std::string ip;
  int32_t port = kDefaultPort;
};

}  // namespace common

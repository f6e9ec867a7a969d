#include "common/sock_address.h"

namespace common {

bool SockAddress::operator==(const SockAddress& other) const {
  return ip == other.ip && port == other.port;
}

bool SockAddress::operator<(const SockAddress& other) const {
  if (ip != other.ip) return ip < other.ip;
  return port < other.port;
}

void SockAddress::Clear() {
  ip.clear();
  port = kDefaultPort;
}

std::string SockAddress::ToString() const { return ip + ":" + std::to_string(port); }

}  // namespace common

/*
 * Checks, compares, resets and prints a proxy address as plain text and a number, without
 * resolving names.
 */
#include "common/sock_address.h"

#include <algorithm>

namespace common {

namespace {

// The longest DNS name.
constexpr size_t kMaxHostLength = 253;

}  // namespace

bool SockAddress::IsHostText(const std::string& host) {
  // The empty text is refused here because all_of is true for an empty range.
  if (host.empty() || host.size() > kMaxHostLength) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
  });
}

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

#include "common/server_addr_info.h"

#include <cstdlib>

namespace common {

namespace {

std::string HostPort(const std::string& host, int32_t port) {
  return host + ":" + std::to_string(port);
}

// "host:port" sets both; a part without ":" leaves them as they were. The port is the
// decimal number at the start of its text (0 without digits).
void ParseHostPort(const std::string& part, std::string& host, int32_t& port) {
  size_t colon = part.find(':');
  if (colon == std::string::npos) return;
  host = part.substr(0, colon);
  port = static_cast<int32_t>(std::strtol(part.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

std::string ServerAddrInfo::ToString() const {
  std::string text = "[" + HostPort(host, port);
  if (!proxy_host.empty()) text += "," + HostPort(proxy_host, proxy_port);
  return text + "]";
}

std::string ServerAddrInfo::ToFullString() const {
  return "[" + HostPort(host, port) + "," + HostPort(proxy_host, proxy_port) + "]";
}

void ServerAddrInfo::Parse(const std::string& text) {
  if (text.empty()) return;
  size_t comma = text.find(',');
  if (comma == std::string::npos) {
    ParseHostPort(text.substr(1), host, port);
    return;
  }
  ParseHostPort(text.substr(1, comma - 1), host, port);
  ParseHostPort(text.substr(comma + 1), proxy_host, proxy_port);
}

}  // namespace common

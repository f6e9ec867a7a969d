/*
 * Builds the text ServerTalk passes to its connect call and configuration update.
 */
#include "server/server_addr_info.h"

namespace server {

std::string ServerAddrInfo::ToString() const {
  std::string text = "[" + host + ":" + std::to_string(port);
  // The proxy port has a nonzero default, so only the host shows a proxy.
  if (!proxy_host.empty()) text += "," + proxy_host + ":" + std::to_string(proxy_port);
  return text + "]";
}

}  // namespace server

/*
 * Renders, resets and compares the master reporter's records; a server's order and equality read
 * the same two fields, so two servers are equal exactly when neither sorts first.
 */
#include "server/master_records.h"

namespace server {

std::string MasterAddrInfo::ToString() const {
  // The ip alone decides: a proxy port without an ip is not shown.
  if (proxy.ip.empty()) return "[" + address + "]";
  return "[" + address + "," + proxy.ToString() + "]";
}

void MasterAddrInfo::Clear() {
  address.clear();
  proxy.Clear();
}

bool ServerInfo::operator<(const ServerInfo& other) const {
  // Text order, not numeric: an ip ending in .10 sorts before the same one ending in .9.
  if (outer_ip != other.outer_ip) return outer_ip < other.outer_ip;
  return outer_port < other.outer_port;
}

bool ServerInfo::operator==(const ServerInfo& other) const {
  return outer_ip == other.outer_ip && outer_port == other.outer_port;
}

std::string ServerInfo::ToString() const { return outer_ip + ":" + std::to_string(outer_port); }

}  // namespace server

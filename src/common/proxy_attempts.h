// Reaching a target through the configured SOCKS5 proxies: directly when there is none, else
// through each proxy in turn. The link, the master reporter, registration and the tool's info
// check all walk their targets this way; each keeps its own logging and its own order.
#pragma once

#include <vector>

#include "common/sock_address.h"

namespace common {

// Calls attempt(proxy) through each proxy in list order until one returns true; with no
// proxies, once with proxy == nullptr (directly). Returns whether an attempt returned true.
// Runs on the caller's thread.
template <typename Attempt>
bool TryThroughProxies(const std::vector<SockAddress>& proxies, Attempt&& attempt) {
  if (proxies.empty()) return attempt(static_cast<const SockAddress*>(nullptr));
  for (const SockAddress& proxy : proxies) {
    if (attempt(&proxy)) return true;
  }
  return false;
}

// Each target in list order, each through TryThroughProxies: calls attempt(target, proxy)
// until one returns true. Returns whether one did.
template <typename Target, typename Attempt>
bool TryEachTarget(const std::vector<Target>& targets, const std::vector<SockAddress>& proxies,
                   Attempt&& attempt) {
  for (const Target& target : targets) {
    if (TryThroughProxies(proxies,
                          [&](const SockAddress* proxy) { return attempt(target, proxy); })) {
      return true;
    }
  }
  return false;
}

}  // namespace common

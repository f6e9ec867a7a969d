/*
 * Checks the order in which targets and proxies are tried and where the trying stops. No network
 * is used: the callbacks passed in stand for the connection attempts, record what they were given
 * and decide which attempt succeeds. The first test covers the full walk over targets and proxies,
 * the second the inner walk over proxies for a single target.
 */
#include "common/proxy_attempts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::SockAddress;

struct AttemptCase {
  const char* name;
  std::vector<std::string> targets;
  std::vector<SockAddress> proxies;
  std::string succeeds;                // the attempt that returns true; empty: none does
  std::vector<std::string> attempted;  // "target direct" or "target via ip:port", in order
  bool result;
};

// A null proxy means a direct connection; the text form lets a whole sequence be compared as plain
// strings.
std::string AttemptText(const std::string& target, const SockAddress* proxy) {
  return target + (proxy == nullptr ? " direct" : " via " + proxy->ToString());
}

TEST(ProxyAttempts, TriesEachTargetDirectlyOrThroughEachProxyInTurn) {
  const SockAddress p1("10.0.0.1", 1080);
  const SockAddress p2("10.0.0.2", 1081);
  const std::vector<AttemptCase> cases = {
      {"no proxies, all fail", {"a", "b"}, {}, "", {"a direct", "b direct"}, false},
      {"no proxies, second target carries", {"a", "b", "c"}, {}, "b direct",
       {"a direct", "b direct"}, true},
      {"proxies, all fail",
       {"a", "b"},
       {p1, p2},
       "",
       {"a via 10.0.0.1:1080", "a via 10.0.0.2:1081", "b via 10.0.0.1:1080",
        "b via 10.0.0.2:1081"},
       false},
      {"proxies, second proxy of first target carries",
       {"a", "b"},
       {p1, p2},
       "a via 10.0.0.2:1081",
       {"a via 10.0.0.1:1080", "a via 10.0.0.2:1081"},
       true},
      {"proxies, first proxy of second target carries",
       {"a", "b"},
       {p1, p2},
       "b via 10.0.0.1:1080",
       {"a via 10.0.0.1:1080", "a via 10.0.0.2:1081", "b via 10.0.0.1:1080"},
       true},
      {"no targets", {}, {p1}, "", {}, false},
  };
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> attempted;
    const bool result = common::TryEachTarget(
        c.targets, c.proxies, [&](const std::string& target, const SockAddress* proxy) {
          attempted.push_back(AttemptText(target, proxy));
          // Every attempt text ends in a direct or via part, so an empty succeeds matches none and
          // the walk runs to its end.
          return attempted.back() == c.succeeds;
        });
    EXPECT_EQ(result, c.result);
    // Comparing the whole list also proves that nothing is tried after a success: with "b direct"
    // succeeding, target c must not appear.
    EXPECT_EQ(attempted, c.attempted);
  }
}

TEST(ProxyAttempts, ThroughProxiesStopsAtTheFirstThatCarries) {
  const std::vector<SockAddress> proxies = {SockAddress("10.0.0.1", 1), SockAddress("10.0.0.2", 2),
                                            SockAddress("10.0.0.3", 3)};
  std::vector<int32_t> ports;
  EXPECT_TRUE(common::TryThroughProxies(proxies, [&](const SockAddress* proxy) {
    ports.push_back(proxy->port);
    // Port 1 fails and port 2 succeeds, so the proxy on port 3 must never be reached.
    return proxy->port == 2;
  }));
  EXPECT_EQ(ports, (std::vector<int32_t>{1, 2}));

  int direct = 0;
  // An empty proxy list still makes one attempt, with a null proxy, and that attempt's false
  // becomes the result.
  EXPECT_FALSE(common::TryThroughProxies({}, [&](const SockAddress* proxy) {
    EXPECT_EQ(proxy, nullptr);
    ++direct;
    return false;
  }));
  EXPECT_EQ(direct, 1);
}

}  // namespace

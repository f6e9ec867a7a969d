/*
 * Pins down how a proxy address behaves as a value: its default, its printed form, and its
 * equality and ordering. The ordering matters because addresses are kept in a std::set, which
 * sorts and removes duplicates by operator< alone; the last test shows both effects together.
 */
#include "common/sock_address.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using common::SockAddress;

TEST(SockAddress, DefaultIsEmptyWithProxyPort) {
  SockAddress address;
  EXPECT_EQ(address.ip, "");
  EXPECT_EQ(address.port, 32555);
  EXPECT_EQ(address.ToString(), ":32555");
}

TEST(SockAddress, ClearGivesTheDefault) {
  SockAddress address("10.0.0.1", 8080);
  address.Clear();
  EXPECT_TRUE(address == SockAddress());
}

TEST(SockAddress, PrintsIpColonPort) {
  EXPECT_EQ(SockAddress("proxy.example", 3128).ToString(), "proxy.example:3128");
  // The port is printed as given, with no range check, so -1 remains visible in the text.
  EXPECT_EQ(SockAddress("10.0.0.1", -1).ToString(), "10.0.0.1:-1");
}

TEST(SockAddress, ComparesByIpTextThenByPort) {
  struct Case {
    SockAddress a;
    SockAddress b;
    bool equal;
    bool less;
  };
  // In the pair ending in .10 and .9, the texts first differ at the eighth character, where '1'
  // sorts before '9', so .10 is less.
  const Case cases[] = {
      {{"10.0.0.1", 80}, {"10.0.0.1", 80}, true, false},
      {{"10.0.0.1", 80}, {"10.0.0.1", 8080}, false, true},
      {{"10.0.0.1", 8080}, {"10.0.0.1", 80}, false, false},
      // A different ip decides alone, whatever the ports.
      {{"10.0.0.1", 9000}, {"10.0.0.2", 1}, false, true},
      {{"10.0.0.2", 1}, {"10.0.0.1", 9000}, false, false},
      // Byte order of the texts, not numeric order of addresses.
      {{"10.0.0.10", 1}, {"10.0.0.9", 1}, false, true},
      {{"", 32555}, {"a", 1}, false, true},
      {{"10.0.0.1", -5}, {"10.0.0.1", 0}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.ToString() + " vs " + c.b.ToString());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a < c.b, c.less);
  }
}

TEST(SockAddress, OrderedSetKeepsOneOfEachAddress) {
  // The first and last entries are equal, so four addresses leave three in the set.
  const std::vector<SockAddress> list = {
      {"10.0.0.2", 80}, {"10.0.0.1", 8080}, {"10.0.0.1", 80}, {"10.0.0.2", 80}};
  std::set<SockAddress> proxies(list.begin(), list.end());
  const std::vector<SockAddress> expected = {
      {"10.0.0.1", 80}, {"10.0.0.1", 8080}, {"10.0.0.2", 80}};
  EXPECT_TRUE(std::vector<SockAddress>(proxies.begin(), proxies.end()) == expected);
}

}  // namespace

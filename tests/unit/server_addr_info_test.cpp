/*
 * Checks the two text forms of a server address and the parser that fills one from text. ToString
 * leaves out an empty proxy, while ToFullString writes both parts.
 */
#include "common/server_addr_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::ServerAddrInfo;

TEST(ServerAddrInfo, TextShowsTheProxyOnlyWhenThereIsOne) {
  // The proxy host alone decides: with it empty, a proxy port of 1080 stays hidden.
  const struct {
    ServerAddrInfo server;
    const char* text;
  } cases[] = {
      {{}, "[:33554]"},
      {{"10.1.2.3", "", 33554, 32555}, "[10.1.2.3:33554]"},
      {{"10.1.2.3", "192.168.0.9", 33554, 32555}, "[10.1.2.3:33554,192.168.0.9:32555]"},
      {{"js.example", "", 443, 1080}, "[js.example:443]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.server.ToString(), c.text);
  }
}

TEST(ServerAddrInfo, ReadsTheLinksTextAndShowsBothPartsInFull) {
  // The first character is not checked, so a leading X reads like a bracket. Without a colon even
  // the host is dropped and port 33554 stays, while a port that is no number becomes 0.
  const struct {
    std::string text;
    std::string host;
    int32_t port;
    std::string proxy_host;
    int32_t proxy_port;
    std::string shown;
  } cases[] = {
      {"[10.1.2.3:33554]", "10.1.2.3", 33554, "", 32555, "[10.1.2.3:33554,:32555]"},
      {"[10.1.2.3:33554,192.168.0.9:1080]", "10.1.2.3", 33554, "192.168.0.9", 1080,
       "[10.1.2.3:33554,192.168.0.9:1080]"},
      {"[:33554]", "", 33554, "", 32555, "[:33554,:32555]"},
      {"X10.1.2.3:443]", "10.1.2.3", 443, "", 32555, "[10.1.2.3:443,:32555]"},
      {"[10.1.2.3]", "", 33554, "", 32555, "[:33554,:32555]"},
      {"[h:x]", "h", 0, "", 32555, "[h:0,:32555]"},
      {"", "", 33554, "", 32555, "[:33554,:32555]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServerAddrInfo info;
    info.Parse(c.text);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.proxy_host, c.proxy_host);
    EXPECT_EQ(info.proxy_port, c.proxy_port);
    EXPECT_EQ(info.ToFullString(), c.shown);
  }
}

}  // namespace

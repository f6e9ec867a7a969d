#include "common/server_addr_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ServerAddrInfo, ReadsTheLinksTextAndShowsBothPartsInFull) {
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
    common::ServerAddrInfo info;
    info.Parse(c.text);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.proxy_host, c.proxy_host);
    EXPECT_EQ(info.proxy_port, c.proxy_port);
    EXPECT_EQ(info.ToFullString(), c.shown);
  }
}

}  // namespace

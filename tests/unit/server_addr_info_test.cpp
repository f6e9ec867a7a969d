#include "server/server_addr_info.h"

#include <gtest/gtest.h>

namespace {

using server::ServerAddrInfo;

TEST(ServerAddrInfo, TextShowsTheProxyOnlyWhenThereIsOne) {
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

}  // namespace

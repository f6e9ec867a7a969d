/*
 * Checks the small records for masters, job servers and reports: the text they print, their order
 * and their starting values. An empty proxy ip stands for a direct connection throughout, whatever
 * the proxy port says, and the texts show the proxy just when that ip is set.
 */
#include "server/master_records.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/server_addr_info.h"

namespace {

using server::MasterAddrInfo;
using common::ServerAddrInfo;
using server::ServerInfo;

TEST(MasterAddrInfo, TextShowsTheProxyOnlyWhenThereIsOne) {
  const struct {
    MasterAddrInfo master;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{"https://m1:8443", {}}, "[https://m1:8443]"},
      {{"https://m1:8443", {"10.0.0.9", 1080}}, "[https://m1:8443,10.0.0.9:1080]"},
      // A proxy port alone, without its ip, still means a direct connection.
      {{"https://m1", {"", 1080}}, "[https://m1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.master.ToString(), c.text);
  }
}

TEST(MasterAddrInfo, ClearMakesItEmptyAndDirect) {
  MasterAddrInfo master{"https://m1", {"10.0.0.9", 1080}};
  master.Clear();
  EXPECT_EQ(master.address, "");
  // A cleared proxy has an empty ip but port 32555, not 0, the same port a new ProxyInfo starts
  // with.
  EXPECT_TRUE(master.proxy == common::SockAddress("", 32555));
  EXPECT_EQ(master.ToString(), "[]");
}

TEST(ServerAddrInfo, TextShowsTheProxyOnlyWhenThereIsOne) {
  const struct {
    // The initialisers run host, proxy host, port, proxy port, so the two ports stand side by side
    // and are easily swapped.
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

TEST(ServerInfo, OrdersByAddressTextThenPortAndCollapsesDuplicates) {
  const std::vector<ServerInfo> list = {
      {"10.0.0.9", 2}, {"10.0.0.10", 5}, {"10.0.0.9", 1}, {"10.0.0.10", 5}};
  std::set<ServerInfo> ordered(list.begin(), list.end());
  std::vector<std::string> texts;
  for (const ServerInfo& s : ordered) texts.push_back(s.ToString());
  // Byte order of the texts: "10.0.0.10" before "10.0.0.9".
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.10:5", "10.0.0.9:1", "10.0.0.9:2"}));
}

TEST(ReportRecords, StartEmpty) {
  // Declared without an initialiser on purpose of the check: the zeros must come from the record
  // itself, as plain integers would otherwise be indeterminate.
  server::ReportStats stats;
  EXPECT_EQ(stats.count, 0);
  EXPECT_EQ(stats.failCount, 0);
  EXPECT_EQ(stats.lastTime, 0);
  EXPECT_EQ(stats.lastFailTime, 0);
  server::ProxyInfo proxy;
  EXPECT_EQ(proxy.port, 32555);
  EXPECT_EQ(proxy.proxy_host_id, 0);
  EXPECT_EQ(ServerInfo().outer_port, 0);
}

}  // namespace

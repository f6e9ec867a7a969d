#include "server/server_talk.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ServerTalk, CandidateIsTheDefaultUntilAConnectionStarts) {
  server::ServerTalk link;
  EXPECT_EQ(link.GetServerAddrInfo().ToString(), "[:33554]");
  server::ServerAddrInfo server{"10.1.2.3", "192.168.0.9", 443, 1080};
  link.SetServerAddrInfo(server);
  EXPECT_EQ(link.GetServerAddrInfo().ToString(), "[10.1.2.3:443,192.168.0.9:1080]");
}

TEST(ServerTalk, ReconnectRequestIsTakenOnce) {
  server::ServerTalk link;
  EXPECT_FALSE(link.TakeReconnect());
  std::thread other([&link] { link.SetReconnect(true); });
  other.join();
  EXPECT_TRUE(link.TakeReconnect());
  EXPECT_FALSE(link.TakeReconnect());
  link.SetReconnect(true);
  link.SetReconnect(false);
  EXPECT_FALSE(link.TakeReconnect());
}

}  // namespace

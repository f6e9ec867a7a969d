#include "common/socks5_relay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Socks5Relay, ConnectRequestNamesTheTargetByAddressOrName) {
  using common::Socks5Relay;
  EXPECT_EQ(Socks5Relay::ConnectRequest("127.0.0.2", 33554),
            std::string("\x05\x01\x00\x01\x7f\x00\x00\x02\x83\x12", 10));
  EXPECT_EQ(Socks5Relay::ConnectRequest("jobs.test", 443),
            std::string("\x05\x01\x00\x03\x09jobs.test\x01\xbb", 16));
  // Not an IPv4 address: the proxy resolves it.
  EXPECT_EQ(Socks5Relay::ConnectRequest("1.2.3.256", 1).substr(3, 2), std::string("\x03\x09"));
  EXPECT_EQ(Socks5Relay::ConnectRequest(std::string(256, 'a'), 1), "");
  EXPECT_EQ(Socks5Relay::ConnectRequest("", 1), "");
}

}  // namespace

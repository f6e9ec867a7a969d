#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

TEST(PlatformSocket, PeerClosedOnlyWhenItsEndIsAllThatIsLeft) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(platform::SocketPeerClosed(fds[0]));  // open, nothing to read
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  close(fds[1]);
  EXPECT_FALSE(platform::SocketPeerClosed(fds[0]));  // closed, but data still waits
  char byte = 0;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  EXPECT_TRUE(platform::SocketPeerClosed(fds[0]));
  close(fds[0]);
  EXPECT_FALSE(platform::SocketPeerClosed(fds[0]));  // not a socket any more
}

}  // namespace

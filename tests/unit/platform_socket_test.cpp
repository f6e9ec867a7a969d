/*
 * Runs two socket queries against real kernel sockets and compares their answers with the known
 * state of each connection. The first test takes one end of a Unix socket pair through open,
 * closed with a byte pending, drained, and its own descriptor closed. The second sends bytes over
 * loopback TCP and measures how far the sender's count moves.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

TEST(PlatformSocket, BytesTakenGrowsByWhatTheTcpPeerRead) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The bind used port 0, so the kernel picked a free port; this writes it into address for the
  // connect below.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), len), 0);
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  // Later checks are relative to this value, so the count need not start at zero.
  const int64_t before = platform::SocketBytesTaken(client);
  ASSERT_GE(before, 0);
  const std::string data(100000, 'x');
  // This thread does the reading too, so all 100000 bytes must fit in the socket buffers or the
  // blocking write would never return.
  ASSERT_EQ(write(client, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  size_t read_total = 0;
  char buffer[65536];
  while (read_total < data.size()) {
    const ssize_t n = read(server, buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    read_total += static_cast<size_t>(n);
  }
  // The peer's acknowledgement follows its reads on its own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (platform::SocketBytesTaken(client) < before + static_cast<int64_t>(data.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Equality also catches a count that overshoots, which the loop above would accept.
  EXPECT_EQ(platform::SocketBytesTaken(client), before + static_cast<int64_t>(data.size()));

  // Not a TCP socket, or none at all.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(platform::SocketBytesTaken(fds[0]), -1);
  close(fds[0]);
  close(fds[1]);
  close(server);
  close(client);
  close(listener);
  EXPECT_EQ(platform::SocketBytesTaken(client), -1);
}

}  // namespace

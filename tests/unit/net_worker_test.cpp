/*
 * Exercises common::NetWorker, a wrapper round APR sockets, over real loopback connections.
 * LoopbackTest opens a listener on a port picked by the system, and its Connect helper gives a
 * test a joined client and server to exchange data with. Failure cases compare the returned APR
 * status, the length that Send and Recv write back, and the log text caught by a LogCapture made
 * just before the call. The remaining tests work on NetWorker objects without a connection.
 */
#include "common/net_worker.h"

#include <apr_network_io.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/logger.h"
#include "common/startup.h"

namespace {

using common::NetWorker;

// 50 ms, for the tests in which running into the time-out is the expected result.
constexpr int64_t kShortWaitUs = 50000;
const char kLoopback[] = "127.0.0.1";

// Asks the socket for its own address, which has a real port once it is bound. 0 means failure,
// and SetUp refuses it.
uint16_t LocalPort(NetWorker& worker) {
  apr_sockaddr_t* addr = nullptr;
  if (apr_socket_addr_get(&addr, APR_LOCAL, worker.GetSocket()) != APR_SUCCESS) return 0;
  return addr->port;
}

// Points the process-wide logger at a private file and gives the lines written since.
class LogCapture {
 public:
  // mkdtemp fills in the X characters in place, so pattern holds the real directory name
  // afterwards. If it fails, the paths stay empty and Text gives an empty string. The level is set
  // to debug to let the low levels through, and start_ is measured last, so that lines written
  // while opening do not count.
  LogCapture() {
    std::string pattern = ::testing::TempDir() + "netlogXXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/agent.log";
    common::Logger& logger = *common::Singleton<common::Logger>::GetInstance();
    logger.Open(path_);
    logger.SetLevel("debug");
    start_ = ReadAll().size();
  }
  // Without a directory there is nothing to remove.
  ~LogCapture() {
    if (!dir_.empty()) std::system(("rm -rf -- '" + dir_ + "'").c_str());
  }
  // Reads the file again at each call, so lines logged in the meantime are included. substr throws
  // if the file has become shorter than start_.
  std::string Text() { return ReadAll().substr(start_); }

 private:
  std::string ReadAll() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  std::string path_;
  size_t start_ = 0;
};

// A TCP listener on an ephemeral loopback port, set up as the control listener does it.
class LoopbackTest : public ::testing::Test {
 protected:
  // The order matters: APR is set up before any of its calls, the address option is set before
  // Bind, which is where it takes effect, and the port is read after Bind, because port 0 asks the
  // system to choose one.
  void SetUp() override {
    ASSERT_EQ(common::InitApr(), 0);
    apr_sockaddr_t* addr = nullptr;
    ASSERT_EQ(listener_.ResolveAddr(addr, kLoopback, 0), 0);
    ASSERT_EQ(listener_.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    ASSERT_EQ(listener_.SetOpt(APR_SO_REUSEADDR, 1), 0);
    ASSERT_EQ(listener_.SetTimeoutSec(3), 0);
    ASSERT_EQ(listener_.Bind(addr), 0);
    ASSERT_EQ(listener_.Listen(10), 0);
    port_ = LocalPort(listener_);
    ASSERT_NE(port_, 0);
  }

  // Connects client to the listener and accepts the connection into server.
  void Connect(NetWorker& client, NetWorker& server) {
    apr_sockaddr_t* addr = nullptr;
    ASSERT_EQ(client.ResolveAddr(addr, kLoopback, port_), 0);
    ASSERT_EQ(client.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    ASSERT_EQ(client.SetTimeoutSec(3), 0);
    // Connecting before accepting works in a single thread: the listener's backlog lets the kernel
    // complete the connection on its own.
    ASSERT_EQ(client.Connect(addr), 0);
    ASSERT_EQ(listener_.Accept(&server), 0);
    ASSERT_NE(server.GetSocket(), nullptr);
    // An accepted socket does not inherit the listener's time-out here.
    ASSERT_EQ(server.SetTimeoutSec(3), 0);
  }

  // Send takes the wanted length and writes back the number of bytes sent. There is one call and
  // no loop, so this suits small texts; a partial send fails the second assertion.
  static void SendAll(NetWorker& from, const std::string& data) {
    uint32_t length = static_cast<uint32_t>(data.size());
    ASSERT_EQ(from.Send(data.data(), length), 0);
    ASSERT_EQ(length, data.size());
  }

  NetWorker listener_;
  uint16_t port_ = 0;
};

TEST_F(LoopbackTest, ExchangesDataBothWays) {
  NetWorker client;
  NetWorker server;
  Connect(client, server);
  EXPECT_EQ(server.GetLocalIp(), kLoopback);
  EXPECT_EQ(server.GetRemoteIp(), kLoopback);
  EXPECT_EQ(client.GetRemoteIp(), kLoopback);

  // The accepted socket must be able to send as well as the connecting one.
  const std::pair<NetWorker*, NetWorker*> directions[] = {{&client, &server}, {&server, &client}};
  for (const auto& d : directions) {
    SendAll(*d.first, "hello");
    char buf[100] = {};
    uint32_t length = sizeof(buf);
    ASSERT_EQ(d.second->Recv(buf, length), 0);
    EXPECT_EQ(std::string(buf, length), "hello");
  }
}

// 30 bytes arrive for a buffer of 100. A Recv that waited for a full buffer would run into the 3 s
// time-out instead.
TEST_F(LoopbackTest, RecvReturnsWhatArrivedWithoutFillingTheBuffer) {
  NetWorker client;
  NetWorker server;
  Connect(client, server);
  const std::string data(30, 'x');
  SendAll(client, data);
  char buf[100];
  uint32_t length = sizeof(buf);
  ASSERT_EQ(server.Recv(buf, length), 0);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(std::string(buf, length), data);
}

TEST_F(LoopbackTest, LargeTransferArrivesWholeThroughPartialSendsAndReceives) {
  NetWorker client;
  NetWorker server;
  Connect(client, server);
  std::string data(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so a lost or swapped block
  // shows: byte 0 is 0, while byte 65536 is 12.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  // Sending needs its own thread, because 4 MiB may not fit the kernel's buffers and the sender
  // would then wait for a reader.
  std::thread sender([&] {
    size_t done = 0;
    while (done < data.size()) {
      uint32_t length = static_cast<uint32_t>(data.size() - done);
      // Zero progress also ends the loop, which could otherwise spin for ever. This way out skips
      // Close, so the receiver ends on its time-out and the check for end of file fails.
      if (client.Send(data.data() + done, length) != 0 || length == 0) return;
      done += length;
    }
    // The end of the stream is what lets the receiving loop finish.
    client.Close();
  });
  std::string received;
  char buf[65536];
  for (;;) {
    uint32_t length = sizeof(buf);
    int32_t rc = server.Recv(buf, length);
    if (rc != 0) {
      EXPECT_TRUE(APR_STATUS_IS_EOF(rc)) << rc;
      EXPECT_EQ(length, 0u);
      break;
    }
    received.append(buf, length);
  }
  sender.join();
  // A plain comparison, so that a failure prints the size and not 4 MiB of data.
  EXPECT_TRUE(received == data) << received.size();
}

// A receive that gets no byte returns APR's status with length 0 and logs it once.
TEST_F(LoopbackTest, RecvWithoutDataReturnsTheStatusAndLengthZero) {
  // Lambdas without captures convert to the function pointer. The time-out goes through APR's
  // macro, as more than one status value can mean it.
  struct Case {
    const char* name;
    bool peer_closes;  // otherwise the peer stays silent past a short time-out
    bool (*expected)(int32_t status);
    const char* logged;
  };
  const Case cases[] = {
      {"peer closed", true, [](int32_t rc) { return rc == APR_EOF; },
       "Error info : End of file found"},
      {"peer silent", false, [](int32_t rc) { return APR_STATUS_IS_TIMEUP(rc) != 0; },
       "Error info : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetWorker client;
    NetWorker server;
    Connect(client, server);
    if (c.peer_closes) {
      ASSERT_EQ(client.Close(), 0);
    } else {
      ASSERT_EQ(server.SetTimeout(kShortWaitUs), 0);
    }
    char buf[16];
    uint32_t length = sizeof(buf);
    // Created after the connection is set up, so that the text holds just what the receive logs.
    LogCapture log;
    int32_t rc = server.Recv(buf, length);
    std::string text = log.Text();
    EXPECT_TRUE(c.expected(rc)) << rc;
    EXPECT_EQ(length, 0u);
    EXPECT_NE(text.find("WARN"), std::string::npos);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

// The server does not read, so the buffers fill up. A Send that places part of a chunk returns 0
// with a shorter length and the loop goes on; the one that can place nothing ends it with a
// time-out. The limit of 1024 rounds is at most 1 GiB.
TEST_F(LoopbackTest, SendTimesOutWithNothingSentWhenPeerDoesNotRead) {
  NetWorker client;
  NetWorker server;
  Connect(client, server);
  ASSERT_EQ(client.SetTimeout(kShortWaitUs), 0);
  const std::string chunk(1 << 20, 'f');
  int32_t rc = 0;
  uint32_t length = 0;
  // The kernel's buffers fill up after a few MiB; the bound only stops a broken test.
  for (int i = 0; i < 1024 && rc == 0; ++i) {
    // Set again in each round, because Send has overwritten it with the count sent.
    length = static_cast<uint32_t>(chunk.size());
    rc = client.Send(chunk.data(), length);
  }
  EXPECT_TRUE(APR_STATUS_IS_TIMEUP(rc)) << rc;
  EXPECT_EQ(length, 0u);
}

// Closes one direction only: the server reads end of file, yet can still answer, and the client
// can still receive.
TEST_F(LoopbackTest, ShutdownOfWriteSideEndsThePeersStream) {
  NetWorker client;
  NetWorker server;
  Connect(client, server);
  ASSERT_EQ(client.Shutdown(APR_SHUTDOWN_WRITE), 0);
  char buf[16];
  uint32_t length = sizeof(buf);
  EXPECT_EQ(server.Recv(buf, length), APR_EOF);
  SendAll(server, "still open");
  // The failed Recv has changed length, so the buffer size must be given anew.
  length = sizeof(buf);
  ASSERT_EQ(client.Recv(buf, length), 0);
  EXPECT_EQ(std::string(buf, length), "still open");
}

// The target starts with a socket of its own, which shows that a failed Accept does not leave the
// old one in place.
TEST_F(LoopbackTest, FailedAcceptLeavesTargetWithoutSocket) {
  ASSERT_EQ(listener_.SetTimeout(kShortWaitUs), 0);
  NetWorker target;
  ASSERT_EQ(target.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
  // With a time-out set the listener does not block: no waiting connection is "try again".
  int32_t rc = listener_.Accept(&target);
  EXPECT_TRUE(APR_STATUS_IS_EAGAIN(rc)) << rc;
  EXPECT_EQ(target.GetSocket(), nullptr);
}

TEST_F(LoopbackTest, AcceptIntoNullTargetFailsSilently) {
  LogCapture log;
  EXPECT_EQ(listener_.Accept(nullptr), -1);
  EXPECT_EQ(log.Text(), "");
}

// The fixture's listener holds the port. The system's errno must come back as an APR status, not
// as the plain -1 used for a missing socket.
TEST_F(LoopbackTest, SecondBindToTheSamePortIsRefusedWithTheSystemStatus) {
  apr_sockaddr_t* addr = nullptr;
  NetWorker other;
  ASSERT_EQ(other.ResolveAddr(addr, kLoopback, port_), 0);
  ASSERT_EQ(other.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
  LogCapture log;
  int32_t rc = other.Bind(addr);
  EXPECT_EQ(rc, APR_FROM_OS_ERROR(EADDRINUSE));
  EXPECT_NE(log.Text().find("Error info : Address already in use"), std::string::npos);
}

// Closing the listener frees a port that is known from SetUp and that nobody listens on, so the
// loopback refuses at once.
TEST_F(LoopbackTest, ConnectToClosedPortIsRefused) {
  ASSERT_EQ(listener_.Close(), 0);
  NetWorker client;
  apr_sockaddr_t* addr = nullptr;
  ASSERT_EQ(client.ResolveAddr(addr, kLoopback, port_), 0);
  ASSERT_EQ(client.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
  ASSERT_EQ(client.SetTimeoutSec(3), 0);
  int32_t rc = client.Connect(addr);
  EXPECT_TRUE(APR_STATUS_IS_ECONNREFUSED(rc)) << rc;
}

// The host probe's use: a connected datagram socket shows the outgoing interface's address.
TEST_F(LoopbackTest, ConnectedUdpSocketShowsLocalAddressAndPoolCanBeReused) {
  // Connecting a datagram socket sends no packet; the kernel just picks the route and with it the
  // local address. The same object goes through three rounds, and each resolves its address again
  // because the pool was cleared in between.
  NetWorker probe;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    apr_sockaddr_t* addr = nullptr;
    ASSERT_EQ(probe.ResolveAddr(addr, kLoopback, port_), 0);
    ASSERT_EQ(probe.Create(APR_INET, SOCK_DGRAM, APR_PROTO_UDP), 0);
    ASSERT_EQ(probe.Connect(addr), 0);
    EXPECT_EQ(probe.GetLocalIp(), kLoopback);
    probe.CloseAndClearPool();
    EXPECT_EQ(probe.GetSocket(), nullptr);
    EXPECT_EQ(probe.GetLocalIp(), "");
  }
}

// Without a socket both calls return -1 and leave length at 8. This differs from a failure on a
// connected socket, where length comes back as 0.
TEST(NetWorker, WithoutSocketSendAndRecvFailAndOnlyRecvLogs) {
  NetWorker worker;
  char buf[8] = {};
  uint32_t length = sizeof(buf);
  {
    LogCapture log;
    EXPECT_EQ(worker.Send(buf, length), -1);
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_EQ(length, sizeof(buf));
  {
    LogCapture log;
    EXPECT_EQ(worker.Recv(buf, length), -1);
    std::string text = log.Text();
    EXPECT_NE(text.find("ERROR"), std::string::npos);
    EXPECT_NE(text.find("invalid socket"), std::string::npos);
  }
  EXPECT_EQ(length, sizeof(buf));
  EXPECT_EQ(worker.GetLocalIp(), "");
  EXPECT_EQ(worker.GetRemoteIp(), "");
}

// Close drops the socket pointer, so a second call finds nothing to close and counts as success,
// just like a call before Create.
TEST(NetWorker, CloseTwiceSecondReturnsZero) {
  NetWorker worker;
  EXPECT_EQ(worker.Close(), 0);
  ASSERT_EQ(worker.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
  EXPECT_EQ(worker.Close(), 0);
  EXPECT_EQ(worker.GetSocket(), nullptr);
  EXPECT_EQ(worker.Close(), 0);
}

// A missing socket is reported as -1 rather than as an APR status, and Bind and Connect return it
// for a null address here too.
TEST(NetWorker, CallsThatNeedASocketRefuseWithoutOne) {
  NetWorker worker;
  NetWorker target;
  EXPECT_EQ(worker.Listen(10), -1);
  EXPECT_EQ(worker.Accept(&target), -1);
  EXPECT_EQ(worker.SetOpt(APR_SO_REUSEADDR, 1), -1);
  EXPECT_EQ(worker.SetTimeoutSec(1), -1);
  EXPECT_EQ(worker.Shutdown(APR_SHUTDOWN_READWRITE), -1);
  EXPECT_EQ(worker.Bind(nullptr), -1);
  EXPECT_EQ(worker.Connect(nullptr), -1);
}

// The host name has to appear in the log line after a comma, since the APR text alone would not
// tell which lookup failed.
TEST(NetWorker, UnresolvableHostFailsAndNamesTheHost) {
  // A label over 63 characters is refused by the resolver itself: nothing leaves the host.
  const std::string host = std::string(64, 'a') + ".invalid";
  NetWorker worker;
  apr_sockaddr_t* addr = nullptr;
  LogCapture log;
  int32_t rc = worker.ResolveAddr(addr, host, 80);
  std::string text = log.Text();
  EXPECT_NE(rc, 0);
  EXPECT_NE(text.find("WARN"), std::string::npos);
  EXPECT_NE(text.find("Error info : "), std::string::npos);
  EXPECT_NE(text.find("," + host), std::string::npos) << text;
}

// The socket changes hands in two steps: the new holder gets the pointer, then the old one is set
// to null, so that the two do not both close it.
TEST(NetWorker, AdoptsAnAcceptedSocket) {
  NetWorker from;
  ASSERT_EQ(from.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
  NetWorker to;
  to.SetSocket(from.GetSocket());
  from.SetSocket(nullptr);
  EXPECT_NE(to.GetSocket(), nullptr);
  EXPECT_EQ(to.Close(), 0);
}

}  // namespace

#include "common/socks5_relay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "scoped_log_file.h"

namespace {

using common::Socks5Relay;

constexpr const char* kTargetHost = "jobs.test";
constexpr int32_t kTargetPort = 443;
// What the programs give each proxy step.
constexpr int64_t kStepUs = 5000000;
// Generous: a busy machine may be slow, and no test relies on it being reached.
constexpr int kPatienceMs = 60000;
// The trickling proxy sends a byte at this pace, well inside one step deadline...
constexpr int kTrickleGapMs = 50;
// ...which in total is far shorter than its whole trickled reply (262 bytes, 13 s).
constexpr int64_t kShortStepUs = 300000;

TEST(Socks5Relay, ConnectRequestNamesTheTargetByAddressOrName) {
  EXPECT_EQ(Socks5Relay::ConnectRequest("127.0.0.2", 33554),
            std::string("\x05\x01\x00\x01\x7f\x00\x00\x02\x83\x12", 10));
  EXPECT_EQ(Socks5Relay::ConnectRequest("jobs.test", 443),
            std::string("\x05\x01\x00\x03\x09jobs.test\x01\xbb", 16));
  // Not an IPv4 address: the proxy resolves it.
  EXPECT_EQ(Socks5Relay::ConnectRequest("1.2.3.256", 1).substr(3, 2), std::string("\x03\x09"));
  EXPECT_EQ(Socks5Relay::ConnectRequest(std::string(256, 'a'), 1), "");
  EXPECT_EQ(Socks5Relay::ConnectRequest("", 1), "");
}

// A TCP socket bound to an ephemeral loopback port; closed with the object.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int32_t port() const { return port_; }

 private:
  int fd_;
  int32_t port_ = 0;
};

// True once fd has input (or its end) within ms; false on a quiet socket or stop.
bool Readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, ms) == 1;
}

bool ReadExactly(int fd, char* data, size_t len) {
  for (size_t got = 0; got < len;) {
    ssize_t n = recv(fd, data + got, len - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// True when the peer of fd has closed (or reset) within the patience.
bool SeesEnd(int fd) {
  char byte = 0;
  return Readable(fd, kPatienceMs) && recv(fd, &byte, 1, 0) <= 0;
}

// How the in-process proxy plays its one connection.
enum class Play {
  kEcho,            // agrees to every CONNECT, then sends back what it gets
  kWantsAuth,       // accepts no method but user and password
  kRefuses,         // answers the CONNECT with "general failure"
  kBadAddressType,  // agrees, with a bound address of an unknown type
  kTruncates,       // agrees with half a reply, then closes
  kNoNameLength,    // agrees with a bound name, then closes before the name's length
  kTornDown,        // takes the CONNECT, then resets the connection without a word
  kTrickles,        // agrees one byte at a time, each in time, the whole far too late
  kFloods,          // agrees, then reads nothing and sends kFloodBytes
  kFloodsThenEnds,  // as kFloods, then ends its stream (shuts its write half)
  kEchoesAtEnd,     // agrees, reads to the end of the relay's stream, then sends it all back
  kStallsThenReads,  // agrees, reads nothing until told (Read), then reads to the end
  kDiscards,         // agrees, then reads and drops everything to the end
};

// Far more than the relay's socket to the proxy takes while the proxy reads nothing (the
// system lets it grow to a few MiB): a relay that stops both ways then delivers a part only.
constexpr size_t kFloodBytes = 16u << 20;
// What the flooding proxy's socket takes in: a small window, soon full.
constexpr int kFloodReceiveBuffer = 16384;

// The byte at offset i of what the flooding proxy sends.
char FloodByte(size_t i) { return static_cast<char>(i % 251); }

const std::string kGreetingOk("\x05\x00", 2);
const std::string kReplyOk("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
// A bound address given as a 255-byte name: the longest reply there is.
const std::string kLongReplyOk =
    std::string("\x05\x00\x00\x03\xff", 5) + std::string(255, 'p') + "\x01\xbb";

// The stalled proxy's pause after each read once it reads: slower than the relay, so that the
// relay holds bytes for it to the end.
constexpr std::chrono::milliseconds kReadsSlowly(1);

// A SOCKS5 proxy on a loopback port that serves one connection as its play says, on a thread
// of its own. What it saw may be read once the relay has hung up.
class FakeProxy {
 public:
  explicit FakeProxy(Play play) : play_(play) {
    if (play == Play::kFloods || play == Play::kFloodsThenEnds ||
        play == Play::kStallsThenReads) {
      // The accepted connection inherits it.
      setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &kFloodReceiveBuffer,
                 sizeof(kFloodReceiveBuffer));
    }
    if (listen(listener_.fd(), 1) == 0) thread_ = std::thread(&FakeProxy::Serve, this);
  }
  ~FakeProxy() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int32_t port() const { return listener_.port(); }
  // The CONNECT request the relay sent.
  std::string request() const {
    Join();
    return request_;
  }
  // True when the relay hung up before the whole trickled reply was out.
  bool cut_short() const {
    Join();
    return cut_short_;
  }
  // The stalled proxy reads from now on.
  void Read() { read_.store(true); }
  // How what the proxy read ended: 0 for an orderly end, else the error (ECONNRESET for a
  // reset); -1 when it did not end.
  int end_errno() const {
    Join();
    return end_errno_;
  }
  // The bytes the proxy read after its reply.
  int64_t read_bytes() const {
    Join();
    return read_bytes_;
  }
  // The proxy's end of the relay's connection while the discarding proxy reads; -1 before
  // and after.
  int conn() const { return conn_.load(); }

 private:
  void Join() const {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for input in slices so that the destructor can end a session that hangs.
  bool WaitInput(int fd) const {
    while (!stopping_.load()) {
      if (Readable(fd, 50)) return true;
    }
    return false;
  }

  void Serve() {
    if (!WaitInput(listener_.fd())) return;
    int conn = accept(listener_.fd(), nullptr, nullptr);
    if (conn < 0) return;
    if (Session(conn)) {
      char byte = 0;
      while (WaitInput(conn) && recv(conn, &byte, 1, 0) > 0) {
      }
    }
    close(conn);
  }

  // Plays the session; true when the proxy then waits for the relay to hang up, false when
  // it hangs up itself.
  bool Session(int conn) {
    char greeting[3] = {};
    if (!WaitInput(conn) || !ReadExactly(conn, greeting, sizeof(greeting))) return false;
    if (play_ == Play::kWantsAuth) {
      WriteAll(conn, std::string("\x05\x02", 2));
      return true;
    }
    if (!WriteAll(conn, kGreetingOk) || !ReadRequest(conn)) return false;
    switch (play_) {
      case Play::kRefuses:
        WriteAll(conn, std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        break;
      case Play::kBadAddressType:
        WriteAll(conn, std::string("\x05\x00\x00\x09\x00\x00\x00\x00\x00\x00", 10));
        break;
      case Play::kTruncates:
        WriteAll(conn, kReplyOk.substr(0, 6));
        return false;
      case Play::kNoNameLength:
        WriteAll(conn, std::string("\x05\x00\x00\x03", 4));
        return false;
      case Play::kTornDown: {
        linger hard{1, 0};  // close with a reset
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        return false;
      }
      case Play::kTrickles:
        // A relay that waited for the whole reply gets the proxy's end after it.
        cut_short_ = !Trickle(conn, kLongReplyOk);
        return cut_short_;
      case Play::kEcho:
        if (WriteAll(conn, kReplyOk)) Echo(conn);
        break;
      case Play::kFloods:
      case Play::kFloodsThenEnds:
        if (WriteAll(conn, kReplyOk) && Flood(conn) && play_ == Play::kFloodsThenEnds) {
          shutdown(conn, SHUT_WR);
        }
        // Closing with unread bytes would reset the connection: hold it until the end.
        while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      case Play::kEchoesAtEnd:
        if (WriteAll(conn, kReplyOk)) EchoAtEnd(conn);
        return false;
      case Play::kStallsThenReads:
        if (!WriteAll(conn, kReplyOk)) return false;
        while (!read_.load() && !stopping_.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ReadToTheEnd(conn, kReadsSlowly);
        return false;
      case Play::kDiscards:
        conn_.store(conn);
        if (WriteAll(conn, kReplyOk)) ReadToTheEnd(conn, std::chrono::milliseconds(0));
        conn_.store(-1);
        return false;
      case Play::kWantsAuth:
        break;
    }
    return true;
  }

  // Reads the CONNECT request as the relay sends it: by a name or an IPv4 address.
  bool ReadRequest(int conn) {
    char head[5] = {};
    if (!WaitInput(conn) || !ReadExactly(conn, head, sizeof(head))) return false;
    size_t rest = head[3] == 3 ? static_cast<unsigned char>(head[4]) + 2 : 5;
    std::string tail(rest, '\0');
    if (!ReadExactly(conn, &tail[0], rest)) return false;
    request_ = std::string(head, sizeof(head)) + tail;
    return true;
  }

  // Sends data a byte per gap; false as soon as the relay hangs up.
  bool Trickle(int conn, const std::string& data) {
    for (char byte : data) {
      if (stopping_.load() || !WriteAll(conn, std::string(1, byte))) return false;
      if (Readable(conn, kTrickleGapMs)) return false;  // the relay sends nothing back
    }
    return true;
  }

  void Echo(int conn) {
    char buffer[256];
    while (WaitInput(conn)) {
      ssize_t n = recv(conn, buffer, sizeof(buffer), 0);
      if (n <= 0 || !WriteAll(conn, std::string(buffer, static_cast<size_t>(n)))) return;
    }
  }

  bool Flood(int conn) {
    std::string data(kFloodBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = FloodByte(i);
    return WriteAll(conn, data);
  }

  void EchoAtEnd(int conn) {
    std::string got;
    char buffer[4096];
    while (WaitInput(conn)) {
      ssize_t n = recv(conn, buffer, sizeof(buffer), 0);
      if (n < 0) return;
      if (n == 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    WriteAll(conn, got);
  }

  // Reads until the relay's end, a pause after each read; records how it ended.
  void ReadToTheEnd(int conn, std::chrono::milliseconds pause) {
    char buffer[4096];
    while (WaitInput(conn)) {
      ssize_t n = recv(conn, buffer, sizeof(buffer), 0);
      if (n > 0) {
        read_bytes_ += n;
        std::this_thread::sleep_for(pause);
        continue;
      }
      end_errno_ = n < 0 ? errno : 0;
      return;
    }
  }

  const Play play_;
  LoopbackSocket listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> read_{false};
  std::atomic<int> conn_{-1};
  // Written by the proxy's thread alone, read after it has been joined.
  int end_errno_ = -1;
  int64_t read_bytes_ = 0;
  std::string request_;
  bool cut_short_ = false;
  mutable std::thread thread_;
};

// A client of the relay, as the websocket library is: connected to its loopback port.
class RelayClient {
 public:
  explicit RelayClient(int32_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return socket_.fd(); }

 private:
  LoopbackSocket socket_;
  bool connected_ = false;
};

// Sends text through the relay and reads back as many bytes; empty on failure.
std::string RoundTrip(int fd, const std::string& text) {
  std::string back(text.size(), '\0');
  if (!WriteAll(fd, text) || !Readable(fd, kPatienceMs) ||
      !ReadExactly(fd, &back[0], back.size())) {
    return std::string();
  }
  return back;
}

TEST(Socks5Relay, CarriesBytesBothWaysOnceTheProxyAgreed) {
  FakeProxy proxy(Play::kEcho);
  Socks5Relay relay;
  ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  {
    RelayClient client(relay.LocalPort());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(RoundTrip(client.fd(), "client hello"), "client hello");
  }
  EXPECT_EQ(proxy.request(), Socks5Relay::ConnectRequest(kTargetHost, kTargetPort));
}

TEST(Socks5Relay, SecondOpenIsRefusedAndTheFirstRelayGoesOn) {
  ScopedLogFile log;
  FakeProxy proxy(Play::kEcho);
  Socks5Relay relay;
  ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  const int32_t port = relay.LocalPort();
  EXPECT_EQ(relay.Open("127.0.0.1", proxy.port(), "other.test", 80, kStepUs), -1);
  EXPECT_TRUE(log.Has("socks5 relay: already opened"));
  EXPECT_EQ(relay.LocalPort(), port);

  RelayClient client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(RoundTrip(client.fd(), "still here"), "still here");
}

TEST(Socks5Relay, OpenRefusesAnUnusableTargetProxyPortOrTimeOut) {
  struct Row {
    const char* host;
    int32_t proxy_port;
    int64_t step_us;
  };
  const std::string too_long(256, 'a');
  const Row rows[] = {{"", 1080, kStepUs},          {too_long.c_str(), 1080, kStepUs},
                      {kTargetHost, 0, kStepUs},    {kTargetHost, 65536, kStepUs},
                      {kTargetHost, 1080, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host).substr(0, 20) + " " + std::to_string(row.proxy_port) +
                 " " + std::to_string(row.step_us));
    Socks5Relay relay;
    EXPECT_EQ(relay.Open("127.0.0.1", row.proxy_port, row.host, kTargetPort, row.step_us), -1);
    EXPECT_EQ(relay.LocalPort(), 0);
  }
}

struct FailureRow {
  const char* name;
  Play play;
  bool listening;      // false: nothing at the proxy's port
  int64_t step_us;
  const char* logged;  // the relay's report
};

// Each way a proxy can fail the handshake: the relay reports it and hangs up on the client,
// which the websocket library sees as a failed connection.
TEST(Socks5Relay, ReportsAFailedHandshakeAndClosesTheClient) {
  const FailureRow rows[] = {
      {"wants authentication", Play::kWantsAuth, true, kStepUs,
       "socks5 proxy wants authentication: jobs.test:443 through 127.0.0.1:"},
      {"refuses the target", Play::kRefuses, true, kStepUs, "socks5 connect refused (1): "},
      {"bad address type", Play::kBadAddressType, true, kStepUs, "socks5 proxy answered badly: "},
      {"truncated reply", Play::kTruncates, true, kStepUs, "socks5 proxy did not answer: "},
      {"closed before the name's length", Play::kNoNameLength, true, kStepUs,
       "socks5 proxy did not answer: "},
      {"unreachable", Play::kEcho, false, kStepUs, "socks5 proxy not reached: "},
      {"torn down mid-handshake", Play::kTornDown, true, kStepUs,
       "socks5 proxy did not answer: "},
      {"trickles past the step deadline", Play::kTrickles, true, kShortStepUs,
       "socks5 proxy did not answer: "},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedLogFile log;
    // Bound but not listening: a connection to it is refused, and no other test takes it.
    LoopbackSocket closed_port;
    FakeProxy proxy(row.play);
    const int32_t proxy_port = row.listening ? proxy.port() : closed_port.port();
    Socks5Relay relay;
    ASSERT_EQ(relay.Open("127.0.0.1", proxy_port, kTargetHost, kTargetPort, row.step_us), 0);
    RelayClient client(relay.LocalPort());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(SeesEnd(client.fd()));
    EXPECT_TRUE(log.Has(row.logged)) << log.Text();
    if (row.play == Play::kTrickles) {
      // The deadline covered the step, not each byte.
      EXPECT_TRUE(proxy.cut_short());
    }
  }
}

// The send and receive queues of a socket of this process: bytes it has not had acknowledged,
// and bytes that wait for it to read.
int64_t Unacked(int fd) {
  int queued = -1;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

int64_t Unread(int fd) {
  int queued = -1;
  return ioctl(fd, SIOCINQ, &queued) == 0 ? queued : -1;
}

// The system's counts of a TCP socket of this process: bytes it has had acknowledged, and
// bytes it has received.
int64_t Taken(int fd) { return platform::SocketBytesTaken(fd); }

int64_t Received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0
             ? static_cast<int64_t>(info.tcpi_bytes_received)
             : -1;
}

int32_t PortOf(int fd, bool local) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return rc == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

// The connected socket of this process between local_port (0: any) and peer_port, the
// relay's own sockets included; -1 when there is none.
int FindSocket(int32_t local_port, int32_t peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && (local_port == 0 || PortOf(fd, true) == local_port) &&
        PortOf(fd, false) == peer_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The client keeps sending, the proxy's side reads nothing: the way toward the proxy is full,
// and what the proxy sends must still reach the client whole, then its end when it ends.
TEST(Socks5Relay, CarriesTheProxysBytesWhileItsOwnWayOutIsFull) {
  // As in the programs: a side that hung up is an error of the write, not a signal.
  platform::IgnoreBrokenPipe();
  struct Row {
    const char* name;
    Play play;
    bool ends;
  };
  const Row rows[] = {{"proxy keeps its side open", Play::kFloods, false},
                      {"proxy ends its stream after", Play::kFloodsThenEnds, true}};
  const std::string chunk(65536, 'c');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeProxy proxy(row.play);
    Socks5Relay relay;
    ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
    RelayClient client(relay.LocalPort());
    ASSERT_TRUE(client.connected());
    std::string got;
    bool ended = false;
    size_t sent = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while ((got.size() < kFloodBytes || (row.ends && !ended)) &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd pfd{client.fd(), POLLIN | POLLOUT, 0};
      if (poll(&pfd, 1, 100) < 0) break;
      if (pfd.revents & POLLOUT) {
        ssize_t n = send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        ssize_t n = recv(client.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        if (n == 0) ended = true;
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      }
    }
    EXPECT_GT(sent, 0u);
    ASSERT_EQ(got.size(), kFloodBytes);
    size_t first_wrong = 0;
    while (first_wrong < got.size() && got[first_wrong] == FloodByte(first_wrong)) ++first_wrong;
    EXPECT_EQ(first_wrong, got.size());
    EXPECT_EQ(ended, row.ends);
  }
}

// The client ends its stream at once: the proxy gets all of it with the end, and what it
// answers then still reaches the client, followed by the end.
TEST(Socks5Relay, AClientThatEndedItsStreamStillGetsTheAnswer) {
  // As in the programs: a side that hung up is an error of the write, not a signal.
  platform::IgnoreBrokenPipe();
  FakeProxy proxy(Play::kEchoesAtEnd);
  Socks5Relay relay;
  ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  RelayClient client(relay.LocalPort());
  ASSERT_TRUE(client.connected());
  const std::string text(200000, 'e');
  ASSERT_TRUE(WriteAll(client.fd(), text));
  ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
  std::string back;
  char buffer[65536];
  while (Readable(client.fd(), kPatienceMs)) {
    ssize_t n = recv(client.fd(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(back.size(), text.size());
  EXPECT_TRUE(back == text);
}

// The proxy's side reads nothing while the client sends all it can: the relay stops reading
// the client once its way out is full, holding a bounded amount, and AckedBytes counts just
// what the proxy's system took. Every byte the client wrote is then in one place: the
// client's queue, the relay's socket from the client, the relay, its socket to the proxy, or
// the proxy's socket.
TEST(Socks5Relay, HoldsABoundedAmountTowardASideThatReadsNothingAndCountsIt) {
  // As in the programs: a side that hung up is an error of the write, not a signal.
  platform::IgnoreBrokenPipe();
  // Far beyond what the sockets take (tens of MiB): a relay that kept reading would pass it.
  constexpr size_t kUnbounded = 256u << 20;
  constexpr int64_t kRelayHoldsAtMost = 1 << 20;
  FakeProxy proxy(Play::kFloods);
  Socks5Relay relay;
  EXPECT_EQ(relay.AckedBytes(), -1);
  ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  RelayClient client(relay.LocalPort());
  ASSERT_TRUE(client.connected());
  // Where the client's count of acknowledged bytes starts: the relay's count is on its scale.
  const int64_t origin = Taken(client.fd());
  const std::string chunk(65536, 'c');
  int64_t sent = 0;
  // Where the bytes the client sent are; all -1 while the relay's sockets are not all there.
  struct Places {
    int64_t client = -1;       // the client's queue
    int64_t from_client = -1;  // the relay's socket from the client, unread
    int64_t to_proxy = -1;     // the relay's socket to the proxy, unacknowledged
    int64_t acked = -1;        // AckedBytes, from the client's origin
    int64_t proxy = -1;        // the proxy's socket, unread
    bool operator==(const Places& o) const {
      return client == o.client && from_client == o.from_client && to_proxy == o.to_proxy &&
             acked == o.acked && proxy == o.proxy;
    }
  };
  Places now;
  Places before;
  bool still = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!still && sent < static_cast<int64_t>(kUnbounded) &&
         std::chrono::steady_clock::now() < give_up) {
    ssize_t n = send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    const int from_client = FindSocket(relay.LocalPort(), PortOf(client.fd(), true));
    // The relay's socket to the proxy, and the proxy's own end of it.
    const int relay_to_proxy = FindSocket(0, proxy.port());
    const int proxy_side = FindSocket(proxy.port(), PortOf(relay_to_proxy, true));
    before = now;
    now = Places();
    // Before the relay has taken the connection over, its sockets may not be there yet.
    if (from_client >= 0 && relay_to_proxy >= 0 && proxy_side >= 0) {
      now.acked = relay.AckedBytes() - origin;
      now.client = Unacked(client.fd());
      now.from_client = Unread(from_client);
      now.to_proxy = Unacked(relay_to_proxy);
      now.proxy = Unread(proxy_side);
    }
    // The relay has stopped reading the client: bytes wait for it, and nothing moved since
    // the last look.
    still = now.from_client > 0 && now.to_proxy > 0 && now == before;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_LT(sent, static_cast<int64_t>(kUnbounded));
  ASSERT_TRUE(still) << "sent " << sent << ", acked " << now.acked;
  // The proxy reads nothing: what its system acknowledged is what waits in its socket.
  EXPECT_EQ(now.acked, now.proxy);
  const int64_t held = sent - now.client - now.from_client - now.to_proxy - now.proxy;
  EXPECT_GT(held, 0);
  EXPECT_LE(held, kRelayHoldsAtMost);
}

// A connection the link gives up goes again on its next one: toward the proxy it is reset as
// it ends, so that what the proxy had not taken is dropped rather than delivered before an
// orderly end.
TEST(Socks5Relay, ConnectionGivenUpIsResetTowardTheProxy) {
  platform::IgnoreBrokenPipe();
  FakeProxy proxy(Play::kStallsThenReads);
  auto relay = std::make_unique<Socks5Relay>();
  ASSERT_EQ(relay->Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  auto client = std::make_unique<RelayClient>(relay->LocalPort());
  ASSERT_TRUE(client->connected());
  // Until the client's bytes wait in the relay's socket to the proxy, which reads nothing:
  // the CONNECT request on its way there is not theirs, and the proxy would not read on.
  const std::string chunk(65536, 'c');
  int64_t waiting = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (waiting <= 0 && std::chrono::steady_clock::now() < give_up) {
    send(client->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int relay_to_proxy = FindSocket(0, proxy.port());
    if (relay_to_proxy >= 0 && relay->AckedBytes() >= 0) waiting = Unacked(relay_to_proxy);
    if (waiting <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(waiting, 0);
  // As the link gives its connection up: reset, then the relay goes with it.
  relay->ResetOnClose();
  linger hard{1, 0};
  setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  client.reset();
  relay.reset();
  proxy.Read();
  EXPECT_EQ(proxy.end_errno(), ECONNRESET);
}

}  // namespace

namespace {

// While the relay moves bytes at full speed to a proxy that reads all of them, its count of
// what the proxy's side acknowledged is read again and again: never more than the proxy's
// system has received of the client's stream, and in the end all of it.
TEST(Socks5Relay, AcknowledgedCountNeverRunsAheadOfWhatTheProxyReceived) {
  platform::IgnoreBrokenPipe();
  constexpr int kReadings = 20000;
  FakeProxy proxy(Play::kDiscards);
  Socks5Relay relay;
  ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  RelayClient client(relay.LocalPort());
  ASSERT_TRUE(client.connected());
  const int64_t origin = Taken(client.fd());
  // What the proxy's socket received before the client's first byte.
  const int64_t handshake = static_cast<int64_t>(
      3 + Socks5Relay::ConnectRequest(kTargetHost, kTargetPort).size());
  const std::string chunk(16384, 'c');
  int64_t sent = 0;
  int readings = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (readings < kReadings && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += n;
    const common::WireState wire = relay.ClientWire(client.fd());
    // Read after the relay's count: the proxy's system had at least as much then.
    const int proxy_side = proxy.conn();
    const int64_t received = proxy_side >= 0 ? Received(proxy_side) : -1;
    if (wire.acked < 0 || received < 0) continue;
    ++readings;
    ASSERT_LE(wire.acked - origin, received - handshake) << "reading " << readings;
    ASSERT_LE(wire.acked, wire.written);
    ASSERT_EQ(wire.unacked, wire.written - wire.acked);
  }
  EXPECT_EQ(readings, kReadings);
  // Everything sent is acknowledged in the end, on the scale of the client's own count.
  common::WireState wire = relay.ClientWire(client.fd());
  while (wire.acked - origin < sent && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wire = relay.ClientWire(client.fd());
  }
  EXPECT_EQ(wire.acked - origin, sent);
  EXPECT_EQ(wire.written - origin, sent);
  EXPECT_EQ(wire.unacked, 0);
}

// The client ends its stream while the relay holds bytes for a proxy that reads nothing yet:
// the proxy, once it reads, gets every byte, then an orderly end.
TEST(Socks5Relay, AClientsEndReachesTheProxyAfterEveryByteTheRelayHeld) {
  platform::IgnoreBrokenPipe();
  FakeProxy proxy(Play::kStallsThenReads);
  Socks5Relay relay;
  ASSERT_EQ(relay.Open("127.0.0.1", proxy.port(), kTargetHost, kTargetPort, kStepUs), 0);
  RelayClient client(relay.LocalPort());
  ASSERT_TRUE(client.connected());
  // Piece by piece, each read by the relay before the next, until pieces stay with it: its
  // socket to the proxy takes no more, and its way toward the proxy is not full. Every byte
  // sent is in the relay's socket to the proxy, the proxy's socket, or the relay.
  const std::string piece(4096, 'p');
  int64_t sent = 0;
  int64_t held = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  // The relay's sockets are there once it has accepted the client and reached the proxy.
  const auto unread_by_relay = [&] {
    return Unread(FindSocket(relay.LocalPort(), PortOf(client.fd(), true)));
  };
  const auto held_now = [&] {
    const int from_client = FindSocket(relay.LocalPort(), PortOf(client.fd(), true));
    const int relay_to_proxy = FindSocket(0, proxy.port());
    const int proxy_side = FindSocket(proxy.port(), PortOf(relay_to_proxy, true));
    if (from_client < 0 || relay_to_proxy < 0 || proxy_side < 0 || Unread(from_client) != 0) {
      return int64_t{-1};
    }
    return sent - Unacked(relay_to_proxy) - Unread(proxy_side);
  };
  while (held <= 0 && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(WriteAll(client.fd(), piece));
    sent += static_cast<int64_t>(piece.size());
    while (unread_by_relay() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Nothing moved between two looks: the relay keeps what it holds.
    const int64_t first = held_now();
    if (first <= 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (held_now() == first) held = first;
  }
  ASSERT_GT(held, 0);
  // The relay reads the end now, and still holds bytes for the proxy.
  ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  proxy.Read();
  EXPECT_EQ(proxy.end_errno(), 0);
  EXPECT_EQ(proxy.read_bytes(), sent);
}

}  // namespace

#include "common/send_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int64_t kSec = 1000000;

// One pass of the link: the watch sees whether the library holds part of a frame and where
// the stream stands in the system (acknowledged, not yet acknowledged), or is asked whether
// what waits is given up then (and after how many whole seconds without progress).
struct Step {
  enum Kind { kSeen, kExpect } kind;
  int64_t at_us;
  bool held = false;
  int64_t acked = 0;
  int64_t unacked = 0;
  bool expired = false;
  int64_t stalled_secs = 0;
};

// The library holds part of a frame.
Step Held(int64_t at_us, int64_t acked, int64_t unacked = 0) {
  return {Step::kSeen, at_us, true, acked, unacked};
}
// The library holds nothing; the system may hold bytes not yet acknowledged.
Step Taken(int64_t at_us, int64_t acked, int64_t unacked) {
  return {Step::kSeen, at_us, false, acked, unacked};
}
Step Expect(int64_t at_us, bool expired, int64_t stalled_secs) {
  return {Step::kExpect, at_us, false, 0, 0, expired, stalled_secs};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// A large frame the peer reads slowly: a little more acknowledged every 50 s, for 10 minutes.
// acked_known: whether the system gives the acknowledged count, or only the bytes not yet
// acknowledged, which then drop as much.
std::vector<Step> SlowReader(bool acked_known) {
  std::vector<Step> steps;
  for (int64_t at = 0; at <= 600 * kSec; at += 50 * kSec) {
    const int64_t acked = at / kSec * 100;
    steps.push_back(Held(at, acked_known ? acked : -1, 10000000 - acked));
    steps.push_back(Expect(at + 50 * kSec - 1, false, 49));
  }
  return steps;
}

TEST(SendWatch, GivesUpAStreamThatWaitsWithoutProgressForItsBound) {
  const std::vector<Case> cases = {
      {"nothing waits",
       {Taken(0, 5000, 0), Expect(0, false, 0), Expect(1000 * kSec, false, 0)}},
      {"nothing known and nothing held", {Taken(0, -1, -1), Expect(1000 * kSec, false, 0)}},
      {"a held frame the peer takes nothing of",
       {Held(0, 5000), Held(30 * kSec, 5000), Expect(60 * kSec - 1, false, 59),
        Expect(60 * kSec, true, 60)}},
      // The last frame of a pass taken whole: the library holds nothing, no writeable event
      // comes again, and the system cannot pass the bytes on.
      {"bytes taken whole and never acknowledged",
       {Taken(0, 5000, 2900000), Taken(30 * kSec, 5000, 2900000),
        Expect(60 * kSec - 1, false, 59), Expect(60 * kSec, true, 60)}},
      {"what the peer acknowledges is progress",
       {Held(0, 5000), Held(40 * kSec, 6000), Taken(90 * kSec, 6000, 100),
        Expect(100 * kSec - 1, false, 59), Expect(100 * kSec, true, 60)}},
      // More written and still none of it acknowledged: not progress.
      {"a growing backlog is no progress",
       {Taken(0, 5000, 1000), Taken(20 * kSec, 5000, 3000), Held(40 * kSec, 5000, 9000),
        Expect(60 * kSec, true, 60)}},
      {"a slow reader", SlowReader(true)},
      {"a slow reader, only the unacknowledged bytes known", SlowReader(false)},
      {"only the unacknowledged bytes known: they stand still",
       {Held(0, -1, 7000), Taken(30 * kSec, -1, 7000), Expect(60 * kSec, true, 60)}},
      {"only the unacknowledged bytes known: a rise is no progress",
       {Taken(0, -1, 7000), Held(30 * kSec, -1, 9000), Expect(60 * kSec, true, 60)}},
      // Once nothing waits the watch ends; what waits next has a bound of its own, however
      // long the count stood still.
      {"each wait has a bound of its own",
       {Held(0, 5000), Taken(59 * kSec, 5000, 0), Expect(70 * kSec, false, 0),
        Held(70 * kSec, 5000), Expect(129 * kSec, false, 59), Expect(130 * kSec, true, 60)}},
      {"nothing known: the hold alone counts",
       {Held(0, -1, -1), Held(59 * kSec, -1, -1), Expect(60 * kSec, true, 60)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::SendWatch watch;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at_us);
      if (step.kind == Step::kSeen) {
        watch.Seen(step.at_us, step.held, step.acked, step.unacked);
        continue;
      }
      EXPECT_EQ(watch.Expired(step.at_us), step.expired);
      EXPECT_EQ(watch.StalledSecs(step.at_us), step.stalled_secs);
    }
  }
}

// A TCP pair on loopback whose client writes; the server reads only when told to.
class TcpPair {
 public:
  TcpPair() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers: the stream stops early once the server reads nothing.
    const int size = 65536;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      return;
    }
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (connect(client_, reinterpret_cast<sockaddr*>(&address), len) != 0) return;
    server_ = accept(listener_, nullptr, nullptr);
    fcntl(client_, F_SETFL, fcntl(client_, F_GETFL) | O_NONBLOCK);
  }
  ~TcpPair() {
    for (const int fd : {client_, server_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool Ok() const { return client_ >= 0 && server_ >= 0; }
  intptr_t Client() const { return client_; }

  // Writes until the system takes no more; the bytes written in all.
  int64_t Fill() {
    const std::string data(65536, 'x');
    for (;;) {
      const ssize_t n = write(client_, data.data(), data.size());
      if (n <= 0) return written_;
      written_ += n;
    }
  }
  // Reads everything written so far.
  bool ReadAll() {
    char buffer[65536];
    while (read_ < written_) {
      const ssize_t n = read(server_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      read_ += n;
    }
    return true;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  int64_t written_ = 0;
  int64_t read_ = 0;
};

// Waits until the acknowledged count has stood still for a while: the peer's side may still
// take what is in flight after the last write.
int64_t SettledAcked(intptr_t socket) {
  int64_t acked = platform::SocketBytesTaken(socket);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int still = 0; still < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t now = platform::SocketBytesTaken(socket);
    still = now == acked ? still + 1 : 0;
    acked = now;
  }
  return acked;
}

// The counts the watch is fed tell bytes acknowledged from bytes written: while the peer reads
// nothing, what was written waits unacknowledged and the acknowledged count stands still, so
// the stream is given up; once the peer reads, the count grows and nothing waits any more.
TEST(SendWatch, TheSystemsCountsStandStillWhileThePeerReadsNothing) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  const int64_t origin = platform::SocketBytesTaken(pair.Client());
  ASSERT_GE(origin, 0);
  // The peer's side may take a little more once the first fill has settled.
  pair.Fill();
  SettledAcked(pair.Client());
  const int64_t written = pair.Fill();
  const int64_t acked = SettledAcked(pair.Client());
  const int64_t unacked = platform::SocketBytesUnacked(pair.Client());
  ASSERT_GT(written, 0);
  EXPECT_GT(unacked, 0);
  EXPECT_LT(acked - origin, written);
  EXPECT_EQ(acked - origin + unacked, written);

  common::SendWatch watch;
  watch.Seen(0, false, acked, unacked);
  const int64_t later_acked = SettledAcked(pair.Client());
  EXPECT_EQ(later_acked, acked);
  watch.Seen(60 * kSec, false, later_acked, platform::SocketBytesUnacked(pair.Client()));
  EXPECT_TRUE(watch.Expired(60 * kSec));

  // The peer reads: everything is acknowledged in its own time.
  ASSERT_TRUE(pair.ReadAll());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (platform::SocketBytesUnacked(pair.Client()) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t read_acked = platform::SocketBytesTaken(pair.Client());
  EXPECT_EQ(read_acked - origin, written);
  common::SendWatch reading;
  reading.Seen(0, false, acked, unacked);
  reading.Seen(60 * kSec, true, read_acked, platform::SocketBytesUnacked(pair.Client()));
  EXPECT_FALSE(reading.Expired(60 * kSec));
}

}  // namespace

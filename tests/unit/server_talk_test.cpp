#include "server/server_talk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/singleton.h"
#include "scoped_log_file.h"
#include "send_log_support.h"
#include "test_support.h"

namespace {

TEST(ServerTalk, CandidateIsTheDefaultUntilAConnectionStarts) {
  server::ServerTalk link;
  EXPECT_EQ(link.GetServerAddrInfo().ToString(), "[:33554]");
  common::ServerAddrInfo server{"10.1.2.3", "192.168.0.9", 443, 1080};
  link.SetServerAddrInfo(server);
  EXPECT_EQ(link.GetServerAddrInfo().ToString(), "[10.1.2.3:443,192.168.0.9:1080]");
}

TEST(ServerTalk, CandidatesGoServerByServerThroughEachProxy) {
  const std::vector<server::ServerInfo> servers = {{"10.0.0.1", 1001}, {"10.0.0.2", 1002}};
  const std::vector<common::SockAddress> proxies = {{"192.168.0.1", 31}, {"192.168.0.2", 32},
                                                    {"192.168.0.3", 33}};
  server::ServerTalk::Candidates candidates = server::ServerTalk::BuildCandidates(servers, proxies);
  ASSERT_EQ(candidates.size(), 6u);
  for (size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(i);
    // Each server's candidates follow each other, one per proxy.
    EXPECT_EQ(candidates[i].host, candidates[i - i % 3].host);
    EXPECT_FALSE(candidates[i].proxy_host.empty());
  }
  EXPECT_NE(candidates[0].host, candidates[3].host);
  candidates = server::ServerTalk::BuildCandidates(servers, {});
  ASSERT_EQ(candidates.size(), 2u);
  for (const common::ServerAddrInfo& candidate : candidates) {
    EXPECT_TRUE(candidate.proxy_host.empty());
    EXPECT_EQ(candidate.ToString().find(','), std::string::npos);
  }
}

TEST(ServerTalk, FirstHeartbeatAtOnceThenTheDrawnIntervalAfterIt) {
  ScopedLogFile log;
  testing_support::TempDir dir;
  testing_support::PutFile(dir.path() + "/conf/tesserad.conf", "ak=AK1\r\n");
  ASSERT_EQ(common::Singleton<common::Config>::GetInstance()->Init(dir.path() + "/bin/tesserad"),
            0);
  server::ServerTalk link;
  common::ServerAddrInfo server;
  server.host = "10.1.2.3";
  link.ConnectionStarted(server);
  EXPECT_EQ(testing_support::ReadFile(dir.path() + "/conf/tesserad.conf"),
            "ak=AK1\r\nserver_connected=[10.1.2.3:33554]\r\n");
  EXPECT_EQ(link.GetState(), common::STATE_CONNECTING);
  EXPECT_EQ(link.GetServerAddrInfo().ToString(), "[10.1.2.3:33554]");
  link.OnEstablished();

  const int64_t now = 1800000000LL * 1000000;
  const int64_t sec = 1000000;
  link.Heartbeat(now);
  ASSERT_EQ(link.GetLeftCount(), 1);
  const std::string text = log.Text();
  const std::string key = "do first heart beat, intv:";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  const int interval = std::atoi(text.c_str() + at + key.size());
  EXPECT_GE(interval, 60);
  EXPECT_LE(interval, 119);
  link.Heartbeat(now + (interval - 1) * sec);
  EXPECT_EQ(link.GetLeftCount(), 1);
  link.Heartbeat(now + interval * sec);
  EXPECT_EQ(link.GetLeftCount(), 2);
  EXPECT_TRUE(log.Has("do heart beat, intv:120"));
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

namespace {

using common::TLVPackage;
using send_log_support::PackageOf;
using send_log_support::Recorder;
using send_log_support::SendAll;
using send_log_support::Writer;

// A frame header as it travels: big-endian magic, type, msgId and the three lengths.
std::string Header(uint16_t magic, uint16_t type, uint32_t msg_id, uint32_t head_len,
                   uint32_t mid_len, uint32_t body_len) {
  std::string out;
  out.push_back(static_cast<char>(magic >> 8));
  out.push_back(static_cast<char>(magic & 0xff));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xff));
  for (uint32_t v : {msg_id, head_len, mid_len, body_len}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}

struct RecvCase {
  const char* name;
  std::string message;
  int32_t result;
  const char* log_line;      // expected in the log
  size_t dispatched_payload;  // payload length of the dispatched package when accepted
};

TEST(ServerTalk, ReceivedMessagesAreCheckedBeforeDispatch) {
  const uint32_t max_body = TLVPackage::kMaxFrameLen - TLVPackage::kHeaderLen;
  const std::string head = "{\"ts\":\"1\"}";
  const std::vector<RecvCase> cases = {
      {"19 bytes", Header(3357, 12, 1, 0, 0, 0).substr(0, 19), -1, "recv:19<20", 0},
      {"empty frame", Header(3357, 12, 7, 0, 0, 0), 0, "agent recv [12,7,0,0,0] pubHead:", 0},
      {"wrong magic", Header(0x1234, 12, 1, 0, 0, 0), -1, "magicNumber wrong! 4660", 0},
      {"exactly 10 MiB", Header(3357, 21, 2, 0, 0, max_body) + std::string(max_body, 'x'), 0,
       "agent recv [21,2,0,0,10485740]", max_body},
      {"one byte more", Header(3357, 21, 3, 0, 0, max_body + 1), -1,
       "package too long(size:10485761)!", 0},
      {"lengths past 32 bits", Header(3357, 21, 4, 0xffffffffu, 0xffffffffu, 40), -1,
       "package too long(size:", 0},
      {"shorter than its frame", Header(3357, 21, 5, 0, 0, 100) + "{}", -1,
       "already recv:22, should recv:120", 0},
      {"longer than its frame",
       Header(3357, 21, 6, static_cast<uint32_t>(head.size()), 0, 2) + head + "{}" + "extra",
       0, "agent recv [21,6,10,0,2] pubHead:{\"ts\":\"1\"}", head.size() + 2},
  };
  for (const RecvCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogFile log;
    server::ServerTalk link;
    std::vector<TLVPackage> got;
    link.SetDispatcher([&got](const TLVPackage& pkg) { got.push_back(pkg); });
    EXPECT_EQ(link.OnRecv(c.message), c.result);
    EXPECT_TRUE(log.Has(c.log_line)) << log.Text();
    if (c.result != 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].GetPayload().size(), c.dispatched_payload);
    EXPECT_EQ(got[0].GetPayload(), c.message.substr(20, c.dispatched_payload));
  }
}

TEST(ServerTalk, PublicHeadFromOutsideIsEscapedInTheLog) {
  ScopedLogFile log;
  server::ServerTalk link;
  link.SetDispatcher([](const TLVPackage&) {});
  const std::string head = "x\r\nINFO forged";
  const std::string message = Header(3357, 12, 1, static_cast<uint32_t>(head.size()), 0, 0) + head;
  EXPECT_EQ(link.OnRecv(message), 0);
  EXPECT_TRUE(log.Has("pubHead:x\\r\\nINFO forged")) << log.Text();
}

// A link's disk part in a fresh directory, and its log.
class SpooledLink : public send_log_support::SpoolDir {};

TEST(ServerTalk, HeartbeatsGoOutOnlyWhenDueOnAConnectedLink) {
  ScopedLogFile log;
  server::ServerTalk link;
  const int64_t now = 1800000000LL * 1000000;
  const int64_t sec = 1000000;
  link.Heartbeat(now);
  EXPECT_EQ(link.GetLeftCount(), 0);  // idle: nothing
  link.OnEstablished();
  link.Heartbeat(now);
  EXPECT_EQ(link.GetLeftCount(), 1);
  link.Heartbeat(now + 119 * sec);
  EXPECT_EQ(link.GetLeftCount(), 1);
  link.Heartbeat(now + 120 * sec);
  EXPECT_EQ(link.GetLeftCount(), 2);
  // A clock that went back so far that the next beat lies 120 s or more ahead: at once.
  link.Heartbeat(now + 119 * sec);
  EXPECT_EQ(link.GetLeftCount(), 3);
  EXPECT_TRUE(log.Has("do heart beat, intv:120"));
  // Heartbeats belong to their connection: they go with it, counted as dropped.
  link.OnDisconnect();
  EXPECT_EQ(link.GetLeftCount(), 0);
  EXPECT_EQ(link.GetDiscard(), 3);
  link.Heartbeat(now + 1000 * sec);
  EXPECT_EQ(link.GetLeftCount(), 0);
  EXPECT_EQ(link.GetState(), common::STATE_IDLE);
}

// A frame the system has taken only in part goes out in later passes: it stays first in the
// queue, so the link keeps its busy pace, until the library holds none of it; a connection
// that ends before that takes it back, to be sent whole on the next one.
TEST(ServerTalk, FrameStaysFirstUntilTheLibraryHoldsNoneOfIt) {
  ScopedLogFile log;
  server::ServerTalk link;
  link.OnEstablished();
  link.Enqueue(PackageOf(10, 1), server::SendPriority::kProgress);
  link.Enqueue(PackageOf(10, 2), server::SendPriority::kProgress);
  std::vector<uint32_t> written;
  auto ok = [&written](const TLVPackage& pkg) {
    written.push_back(pkg.GetMsgId());
    return static_cast<int32_t>(pkg.FrameLen());
  };
  ASSERT_EQ(link.SendOne(ok), 0);
  link.Settle(/*holds_unsent=*/true);
  EXPECT_EQ(link.SendOne(ok), 0);  // the next one waits
  EXPECT_EQ(written, (std::vector<uint32_t>{1}));
  EXPECT_EQ(link.GetLeftCount(), 2);
  EXPECT_EQ(link.GetFinish(), 0);
  EXPECT_EQ(server::ServerTalk::PassPauseUs(true, link.GetLeftCount() > 0), 10000);
  link.OnDisconnect();
  link.Settle(false);  // nothing on its way any more
  EXPECT_EQ(link.GetLeftCount(), 2);
  link.OnEstablished();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(link.SendOne(ok), 0);
    link.Settle(false);
  }
  EXPECT_EQ(written, (std::vector<uint32_t>{1, 1, 2}));
  EXPECT_EQ(link.GetFinish(), 2);
  EXPECT_EQ(link.GetLeftCount(), 0);
  EXPECT_EQ(server::ServerTalk::PassPauseUs(true, false), 500000);
  EXPECT_EQ(server::ServerTalk::PassPauseUs(false, true), 500000);
}

// While the library holds part of a frame, neither a writeable event nor a pass takes it off
// the queue or writes what follows it; once the library holds none of it, the pass settles it.
TEST(ServerTalk, FrameTheLibraryHoldsPartOfStaysFirstThroughWriteableEventsAndPasses) {
  ScopedLogFile log;
  server::ServerTalk link;
  std::vector<uint32_t> written;
  bool holds = true;
  link.SetWire(
      [&written](const TLVPackage& pkg) {
        written.push_back(pkg.GetMsgId());
        return static_cast<int32_t>(pkg.FrameLen());
      },
      [&holds] { return holds; });
  link.OnEstablished();
  link.Enqueue(PackageOf(10, 1));
  link.Enqueue(PackageOf(10, 2));
  EXPECT_EQ(link.OnWriteable(), 0);
  EXPECT_EQ(link.OnWriteable(), 0);
  EXPECT_EQ(written, (std::vector<uint32_t>{1}));
  EXPECT_EQ(link.Pass(), 10000);  // the busy pace while it is on its way
  EXPECT_EQ(link.GetFinish(), 0);
  EXPECT_EQ(written, (std::vector<uint32_t>{1}));
  holds = false;
  link.Pass();
  EXPECT_EQ(link.GetFinish(), 1);
  EXPECT_EQ(link.OnWriteable(), 0);
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[1], 2u);
}

struct PassCase {
  const char* name;
  int count;             // packages queued
  size_t len;            // payload bytes of each
  size_t unsent_after;   // the library holds part of this write and the later ones (0: none)
  int64_t clock_step;    // microseconds the clock moves at each reading
  size_t written;
  int32_t finished;
};

// A writeable event writes package after package while the system takes each whole; it stops
// at one taken in part, and at the bounds of one pass, so that reads are serviced between.
TEST(ServerTalk, WriteableEventWritesWhatTheSystemTakesWithinThePassBounds) {
  using server::ServerTalk;
  const int64_t mib = 1 << 20;
  const std::vector<PassCase> cases = {
      {"the socket takes all of them", 5, 10, 0, 0, 5, 5},
      {"one taken in part stops the pass", 5, 10, 2, 0, 2, 1},
      {"package bound", ServerTalk::kPassPackages + 10, 0, 0, 0, ServerTalk::kPassPackages,
       ServerTalk::kPassPackages},
      {"byte bound", 6, mib, 0, 0, ServerTalk::kPassBytes / mib, ServerTalk::kPassBytes / mib},
      {"time bound", 100, 10, 0, ServerTalk::kPassUs / 2 - 1, 2, 2},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogFile log;
    ServerTalk link;
    size_t writes = 0;
    link.SetWire(
        [&writes](const TLVPackage& pkg) {
          ++writes;
          return static_cast<int32_t>(pkg.FrameLen());
        },
        [&writes, &c] { return c.unsent_after != 0 && writes >= c.unsent_after; });
    for (int i = 0; i < c.count; ++i) link.Enqueue(PackageOf(c.len, static_cast<uint32_t>(i)));
    int64_t now = 0;
    EXPECT_EQ(link.SendPass([&now, &c] { return now += c.clock_step; }), 0);
    EXPECT_EQ(writes, c.written);
    EXPECT_EQ(link.GetFinish(), c.finished);
    EXPECT_EQ(link.GetLeftCount(), c.count - c.finished);
  }
}

// A wire whose peer acknowledges only what the test lets it: the writer counts the bytes
// written on the current connection, the check says how many of them are acknowledged.
struct TestWire {
  std::vector<uint32_t> sent;
  int64_t written = 0;
  int64_t acked = 0;
  bool acked_known = true;

  Writer Write() {
    return [this](const TLVPackage& pkg) {
      sent.push_back(pkg.GetMsgId());
      written += static_cast<int64_t>(pkg.FrameLen());
      return static_cast<int32_t>(pkg.FrameLen());
    };
  }
  void Attach(server::ServerTalk& link) {
    link.SetWire(Write(), [] { return false; });
    link.SetWireCheck([this] {
      return common::WireState{written, acked_known ? acked : -1, written - acked};
    });
  }
  // A new connection: its counts start again.
  void Reconnect() { written = acked = 0; }
};

// A package stays queued, its file too, until the peer has acknowledged every byte of its
// frame; a connection that ends first takes back what it had not had acknowledged, to go again
// whole and in order on the next one, except its heartbeats. Acknowledged ones do not go again.
TEST_F(SpooledLink, PackagesStayUntilTheirBytesAreAcknowledgedAndGoAgainAfterADisconnect) {
  using P = server::SendPriority;
  TestWire wire;
  server::ServerTalk link;
  wire.Attach(link);
  ASSERT_EQ(link.OpenSpool(spool), 0);
  link.OnEstablished();
  const int64_t frame = static_cast<int64_t>(PackageOf(10, 0).FrameLen());
  const auto send_one = [&] {
    ASSERT_EQ(link.SendOne(wire.Write()), 0);
    link.Settle(false);
  };
  link.Enqueue(PackageOf(10, 1), P::kFinal);
  send_one();
  link.Enqueue(PackageOf(10, 2), P::kFinal);
  send_one();
  link.Enqueue(PackageOf(10, 3), P::kProgress);
  TLVPackage heartbeat = PackageOf(10, 4);
  link.Enqueue(std::move(heartbeat.SetType(common::MSG_AGENT_HB)));
  link.Enqueue(PackageOf(10, 5), P::kFinal);
  for (int i = 0; i < 3; ++i) send_one();
  EXPECT_EQ(wire.sent, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // Nothing acknowledged: all of it is still queued, and every result still on disk.
  EXPECT_EQ(link.GetFinish(), 0);
  EXPECT_EQ(link.GetLeftCount(), 5);
  EXPECT_EQ(link.GetLeftLen(), 50);
  EXPECT_EQ(testing_support::FilesIn(spool), 3u);
  // One byte short of the second frame's end.
  wire.acked = 2 * frame - 1;
  link.Settle(false);
  EXPECT_EQ(link.GetFinish(), 1);
  EXPECT_EQ(link.GetLeftCount(), 4);
  EXPECT_EQ(testing_support::FilesIn(spool), 2u);
  wire.acked = 2 * frame;
  link.Settle(false);
  EXPECT_EQ(link.GetFinish(), 2);
  EXPECT_EQ(testing_support::FilesIn(spool), 1u);
  // The connection ends with 3, 4 and 5 not acknowledged: 4 was that connection's heartbeat.
  link.OnDisconnect();
  EXPECT_EQ(link.GetLeftCount(), 2);
  EXPECT_EQ(link.GetDiscard(), 1);
  wire.Reconnect();
  link.OnEstablished();
  EXPECT_EQ(link.OnWriteable(), 0);
  EXPECT_EQ(wire.sent, (std::vector<uint32_t>{1, 2, 3, 4, 5, 3, 5}));
  EXPECT_EQ(link.GetFinish(), 2);
  EXPECT_EQ(link.GetLeftCount(), 2);
  // Where the system gives no acknowledged count, nothing left unacknowledged says it.
  wire.acked_known = false;
  wire.acked = frame;
  link.Settle(false);
  EXPECT_EQ(link.GetFinish(), 2);
  wire.acked = 2 * frame;
  link.Pass();  // queues this connection's first heartbeat, then looks at the wire
  EXPECT_EQ(link.GetFinish(), 4);
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// What the job server's side acknowledged before the close was seen does not go again: the
// close reads the count once more. Without an acknowledged count the close settles nothing (a
// reset empties the unacknowledged bytes without their having arrived).
TEST_F(SpooledLink, WhatWasAcknowledgedBeforeTheCloseDoesNotGoAgain) {
  using P = server::SendPriority;
  for (const bool acked_known : {true, false}) {
    SCOPED_TRACE(acked_known);
    TestWire wire;
    server::ServerTalk link;
    wire.Attach(link);
    wire.acked_known = acked_known;
    ASSERT_EQ(link.OpenSpool(tmp.path() + (acked_known ? "/known/" : "/unknown/")), 0);
    link.OnEstablished();
    const int64_t frame = static_cast<int64_t>(PackageOf(10, 0).FrameLen());
    for (uint32_t id : {1u, 2u, 3u}) {
      link.Enqueue(PackageOf(10, id), P::kFinal);
      EXPECT_EQ(link.OnWriteable(), 0);
    }
    ASSERT_EQ(wire.sent, (std::vector<uint32_t>{1, 2, 3}));
    // Two of the three acknowledged, and the connection closes before a pass saw it.
    wire.acked = 2 * frame;
    link.OnDisconnect();
    wire.Reconnect();
    link.OnEstablished();
    EXPECT_EQ(link.OnWriteable(), 0);
    const std::vector<uint32_t> again =
        acked_known ? std::vector<uint32_t>{3} : std::vector<uint32_t>{1, 2, 3};
    EXPECT_EQ(std::vector<uint32_t>(wire.sent.begin() + 3, wire.sent.end()), again);
  }
}

// What waits for its acknowledgement at an orderly end waits on disk for the next worker, in
// its place ahead of what was not written yet.
TEST_F(SpooledLink, UnacknowledgedPackagesAreSavedInTheirPlace) {
  using P = server::SendPriority;
  TestWire wire;
  {
    server::ServerTalk link;
    wire.Attach(link);
    wire.acked_known = false;
    ASSERT_EQ(link.OpenSpool(spool), 0);
    link.OnEstablished();
    link.Enqueue(PackageOf(10, 1), P::kProgress);
    link.Enqueue(PackageOf(10, 2), P::kFinal);
    EXPECT_EQ(link.OnWriteable(), 0);
    link.Enqueue(PackageOf(10, 3), P::kProgress);
    link.SaveQueue();
  }
  server::ServerTalk next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{1, 2, 3}));
}

// A file whose removal failed is removed by a later pass, once the system lets it go: the next
// worker does not send its package again.
TEST_F(SpooledLink, FileWhoseRemovalFailedIsRemovedByALaterPass) {
  server::ServerTalk link;
  ASSERT_EQ(link.OpenSpool(spool), 0);
  link.OnEstablished();
  link.Enqueue(PackageOf(10, 1), server::SendPriority::kFinal);
  ASSERT_EQ(testing_support::FilesIn(spool), 1u);
  const std::string file =
      std::filesystem::directory_iterator(spool)->path().string();
  // A directory that is not empty where the file was: unlink fails.
  std::filesystem::remove(file);
  testing_support::PutFile(file + "/x", "x");
  std::vector<uint32_t> sent;
  ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
  link.Settle(false);
  EXPECT_EQ(link.GetFinish(), 1);
  EXPECT_TRUE(log.Has("remove " + file)) << log.Text();
  link.Pass();
  EXPECT_EQ(testing_support::FilesIn(spool), 1u);
  // The system lets it go now.
  std::filesystem::remove_all(file);
  testing_support::PutFile(file, PackageOf(10, 1).Serialize());
  link.Pass();
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

}  // namespace

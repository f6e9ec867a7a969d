#include "server/server_talk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/singleton.h"
#include "platform/platform.h"
#include "scoped_log_file.h"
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

TLVPackage PackageOf(size_t payload_len, uint32_t msg_id = 0) {
  TLVPackage pkg;
  pkg.SetType(22).SetMsgId(msg_id).SetBodyLen(static_cast<uint32_t>(payload_len));
  pkg.SetPayload(std::string(payload_len, 'p'));
  return pkg;
}

TEST(ServerTalk, QueueTakesPackagesUpToItsByteBoundExactly) {
  ScopedLogFile log;
  server::ServerTalk link;
  const size_t max_bytes = 33554432;  // max_msg_reside_size by default
  link.Enqueue(PackageOf(max_bytes - 1));
  link.Enqueue(PackageOf(1));
  EXPECT_EQ(link.GetLeftCount(), 2);
  EXPECT_EQ(link.GetLeftLen(), static_cast<int32_t>(max_bytes));
  link.Enqueue(PackageOf(1));
  EXPECT_EQ(link.GetLeftCount(), 2);
  EXPECT_EQ(link.GetDiscard(), 1);
  EXPECT_EQ(link.GetTotal(), 3);
  EXPECT_EQ(link.GetMaxLen(), static_cast<int32_t>(max_bytes - 1));
  EXPECT_TRUE(log.Has("total msg size too large(33554433>33554432), discard"));
}

TEST(ServerTalk, QueueTakesPackagesUpToItsCountBound) {
  ScopedLogFile log;
  server::ServerTalk link;
  const int32_t max_count = 2000;  // max_msg_queue_size by default
  for (int32_t i = 0; i < max_count; ++i) link.Enqueue(PackageOf(0));
  EXPECT_EQ(link.GetLeftCount(), max_count);
  EXPECT_EQ(link.GetDiscard(), 0);
  link.Enqueue(PackageOf(0));
  EXPECT_EQ(link.GetLeftCount(), max_count);
  EXPECT_EQ(link.GetDiscard(), 1);
  EXPECT_TRUE(log.Has("send queue is full(2000), discard"));
}

TEST(ServerTalk, FailedOrShortWriteKeepsThePackageFirstInLine) {
  ScopedLogFile log;
  server::ServerTalk link;
  for (uint32_t id = 1; id <= 3; ++id) link.Enqueue(PackageOf(10, id));
  const int32_t left_len = link.GetLeftLen();
  std::vector<std::string> written;
  auto fail = [](const TLVPackage&) { return -1; };
  auto short_write = [](const TLVPackage& pkg) {
    return static_cast<int32_t>(pkg.FrameLen()) - 1;
  };
  auto ok = [&written](const TLVPackage& pkg) {
    written.push_back(pkg.Serialize());
    return static_cast<int32_t>(pkg.FrameLen());
  };
  EXPECT_EQ(link.SendOne(fail), -1);
  EXPECT_EQ(link.SendOne(short_write), -1);
  EXPECT_EQ(link.GetLeftCount(), 3);
  EXPECT_EQ(link.GetLeftLen(), left_len);
  EXPECT_EQ(link.GetFinish(), 0);
  EXPECT_TRUE(log.Has("send failed, -1<30, left:2")) << log.Text();
  EXPECT_TRUE(log.Has("send failed, 29<30, left:2")) << log.Text();
  while (link.GetLeftCount() > 0) {
    EXPECT_EQ(link.SendOne(ok), 0);
    link.Settle(false);
  }
  EXPECT_EQ(link.SendOne(ok), 0);  // an empty queue writes nothing
  ASSERT_EQ(written.size(), 3u);
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(written[id - 1], PackageOf(10, id).Serialize());
  EXPECT_EQ(link.GetFinish(), 3);
  EXPECT_EQ(link.GetLeftLen(), 0);
}

TEST(ServerTalk, FrameTooLongForOneMessageIsDroppedAtSendTime) {
  ScopedLogFile log;
  server::ServerTalk link;
  // Frames of 10485744 bytes fit behind the library's 16-byte headroom; one more does not.
  const size_t fits = 10485744 - TLVPackage::kHeaderLen;
  link.Enqueue(PackageOf(fits + 1, 1));
  link.Enqueue(PackageOf(fits, 2));
  std::vector<std::string> written;
  auto ok = [&written](const TLVPackage& pkg) {
    written.push_back(pkg.Serialize());
    return static_cast<int32_t>(pkg.FrameLen());
  };
  EXPECT_EQ(link.SendOne(ok), -1);
  EXPECT_TRUE(log.Has("message too long, discarded:10485761")) << log.Text();
  EXPECT_EQ(link.GetDiscard(), 1);  // really dropped: counted
  EXPECT_EQ(link.SendOne(ok), 0);
  link.Settle(false);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), 10485744u);
  EXPECT_EQ(link.GetFinish(), 1);
  EXPECT_EQ(link.GetLeftCount(), 0);
  EXPECT_EQ(link.GetLeftLen(), 0);
}

// One package offered to the send queue: its priority, payload length and message id.
struct Offer {
  server::SendPriority priority;
  size_t len;
  uint32_t id;
};

// Sets the send queue's bounds in the configuration for one test, and back at its end (the
// configuration keeps values a new text leaves out).
class ScopedBounds {
 public:
  ScopedBounds(int64_t max_bytes, int32_t max_count) {
    common::Config* config = common::Singleton<common::Config>::GetInstance();
    before_ = "max_msg_reside_size=" + std::to_string(config->GetMaxMsgResideSize()) +
              "\r\nmax_msg_queue_size=" + std::to_string(config->GetMaxMsgQueueSize()) + "\r\n";
    Set("max_msg_reside_size=" + std::to_string(max_bytes) + "\r\nmax_msg_queue_size=" +
        std::to_string(max_count) + "\r\n");
  }
  ~ScopedBounds() { Set(before_); }

 private:
  void Set(const std::string& text) {
    testing_support::PutFile(dir_.path() + "/conf/tesserad.conf", text);
    EXPECT_EQ(common::Singleton<common::Config>::GetInstance()->Init(dir_.path() + "/bin/tesserad"),
              0);
  }
  testing_support::TempDir dir_;
  std::string before_;
};

// Writes the queue out, each package settled as soon as it is written; their ids in order.
std::vector<uint32_t> SendAll(server::ServerTalk& link) {
  std::vector<uint32_t> ids;
  while (link.GetLeftCount() > 0) {
    if (link.SendOne([&ids](const TLVPackage& pkg) {
          ids.push_back(pkg.GetMsgId());
          return static_cast<int32_t>(pkg.FrameLen());
        }) != 0) {
      break;
    }
    link.Settle(false);
  }
  return ids;
}

// A link's disk part in a fresh directory, and its log.
class SpooledLink : public ::testing::Test {
 protected:
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string spool = tmp.path() + "/spool/";
};

// With 100 bytes and 4 packages as the memory bounds: what does not fit waits on disk, later
// packages join it there, nothing is shed; a worker that ends in order writes what waited in
// memory before it, and the next worker sends all of it, once, in order.
TEST_F(SpooledLink, PackagesPastTheMemoryBoundsWaitOnDiskAndReachTheNextWorker) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  {
    server::ServerTalk link;
    ASSERT_EQ(link.OpenSpool(spool), 0);
    const Offer offers[] = {{P::kProgress, 40, 1}, {P::kProgress, 40, 2}, {P::kFinal, 30, 3},
                            {P::kProgress, 10, 4}, {P::kAnswer, 10, 5}};
    for (const Offer& offer : offers) link.Enqueue(PackageOf(offer.len, offer.id), offer.priority);
    TLVPackage heartbeat = PackageOf(10, 6);
    link.Enqueue(heartbeat.SetType(common::MSG_AGENT_HB));
    EXPECT_EQ(link.GetDiscard(), 0);
    EXPECT_EQ(link.GetLeftCount(), 6);
    EXPECT_EQ(link.GetLeftLen(), 140);
    // 3, 4 and 5; the heartbeat-like 6 stays in memory.
    EXPECT_EQ(testing_support::FilesIn(spool), 3u);
    EXPECT_TRUE(link.HasRoomForFinal());
    // 1 goes out; 2 is on its way when the worker ends.
    std::vector<uint32_t> sent;
    auto ok = [&sent](const TLVPackage& pkg) {
      sent.push_back(pkg.GetMsgId());
      return static_cast<int32_t>(pkg.FrameLen());
    };
    ASSERT_EQ(link.SendOne(ok), 0);
    link.Settle(false);
    ASSERT_EQ(link.SendOne(ok), 0);
    link.Settle(true);
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2}));
    link.SaveQueue();
    EXPECT_TRUE(log.Has("send queue kept on disk(1 packages, 40 bytes from memory)")) << log.Text();
  }
  server::ServerTalk next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(next.GetLeftCount(), 4);
  EXPECT_EQ(next.GetLeftLen(), 90);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(next.GetFinish(), 4);
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// Writes one package and says whether the library holds none of it afterwards.
using Writer = std::function<int32_t(const TLVPackage&)>;

Writer Recorder(std::vector<uint32_t>& sent) {
  return [&sent](const TLVPackage& pkg) {
    sent.push_back(pkg.GetMsgId());
    return static_cast<int32_t>(pkg.FrameLen());
  };
}

// Every result is on disk from the moment it is queued, whatever the link's state, until the
// library holds none of it: a worker that is killed meanwhile leaves it to the next one.
// Progress that fits memory is not written.
TEST_F(SpooledLink, EveryResultIsOnDiskUntilTheLibraryHoldsNoneOfIt) {
  using P = server::SendPriority;
  std::vector<uint32_t> sent;
  {
    server::ServerTalk link;
    ASSERT_EQ(link.OpenSpool(spool), 0);
    link.OnEstablished();
    // Goes out at once, yet stays on disk while the library holds part of it.
    link.Enqueue(PackageOf(10, 1), P::kFinal);
    EXPECT_EQ(testing_support::FilesIn(spool), 1u);
    ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
    link.Settle(/*holds_unsent=*/true);
    EXPECT_EQ(testing_support::FilesIn(spool), 1u);
    link.Enqueue(PackageOf(10, 2), P::kProgress);
    EXPECT_EQ(testing_support::FilesIn(spool), 1u);
    link.Enqueue(PackageOf(10, 3), P::kFinal);
    link.Enqueue(PackageOf(10, 4), P::kAnswer);
    EXPECT_EQ(testing_support::FilesIn(spool), 3u);
    link.OnDisconnect();  // 1 is to go again, whole
    link.Enqueue(PackageOf(10, 5), P::kFinal);
    EXPECT_EQ(testing_support::FilesIn(spool), 4u);
    link.OnEstablished();
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
      link.Settle(/*holds_unsent=*/i == 3);  // 4 is on its way when the worker is killed
    }
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 1, 2, 3, 4}));
    EXPECT_EQ(testing_support::FilesIn(spool), 2u);
  }
  server::ServerTalk next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// What waits in memory behind a package loaded from disk is saved behind it, not before it.
TEST_F(SpooledLink, SavedPackagesKeepTheirPlaceBehindOneLoadedFromDisk) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  {
    server::ServerTalk link;
    ASSERT_EQ(link.OpenSpool(spool), 0);
    link.OnEstablished();
    link.Enqueue(PackageOf(60, 1), P::kProgress);
    link.Enqueue(PackageOf(60, 2), P::kProgress);  // past the memory bound: on disk
    std::vector<uint32_t> sent;
    ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
    link.Settle(false);
    // 2 comes from disk and is on its way when the worker ends; 3 fits memory behind it.
    ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
    link.Settle(true);
    link.Enqueue(PackageOf(30, 3), P::kProgress);
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2}));
    link.SaveQueue();
    EXPECT_TRUE(log.Has("send queue kept on disk(1 packages, 30 bytes from memory)")) << log.Text();
  }
  server::ServerTalk next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{2, 3}));
}

// A write the disk refuses leaves the package in memory, behind what waits on disk, and
// closes the door to new jobs while memory is full, until a write succeeds again.
TEST_F(SpooledLink, PackagesTheDiskRefusesWaitBehindItAndJobsWaitUntilAWriteSucceeds) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  // An earlier worker's package, and a directory where the next file is to go.
  testing_support::PutFile(spool + server::SpillQueue::FileName(100), PackageOf(10, 9).Serialize());
  const std::string in_the_way = spool + server::SpillQueue::FileName(101);
  server::ServerTalk link;
  ASSERT_EQ(link.OpenSpool(spool), 0);
  std::filesystem::create_directories(in_the_way);
  EXPECT_TRUE(link.HasRoomForFinal());
  link.Enqueue(PackageOf(10, 1), P::kFinal);
  EXPECT_TRUE(log.Has("send queue on disk: ")) << log.Text();
  EXPECT_TRUE(link.HasRoomForFinal());  // memory still has room
  link.Enqueue(PackageOf(90, 2), P::kFinal);
  EXPECT_FALSE(link.HasRoomForFinal());
  EXPECT_EQ(link.GetLeftCount(), 3);
  std::filesystem::remove(in_the_way);
  link.Enqueue(PackageOf(1, 3), P::kProgress);
  EXPECT_EQ(testing_support::FilesIn(spool), 4u);
  EXPECT_TRUE(link.HasRoomForFinal());
  EXPECT_EQ(SendAll(link), (std::vector<uint32_t>{9, 1, 2, 3}));
  EXPECT_EQ(link.GetDiscard(), 0);
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// Past the disk part's room progress and answers are dropped as at the memory bounds, a final
// result stays in memory rather than pass it, and no further job is to start.
TEST_F(SpooledLink, PastTheDiskBoundOnlyFinalResultsAreKept) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  server::ServerTalk link;
  // Room for one file of up to 100 bytes.
  ASSERT_EQ(link.OpenSpool(spool, server::SpillQueue::DiskCost(100, room.block_size)), 0);
  link.OnEstablished();
  const Offer offers[] = {{P::kFinal, 100, 1}, {P::kProgress, 40, 2}, {P::kProgress, 20, 3},
                          {P::kAnswer, 20, 4},  {P::kFinal, 20, 5},    {P::kProgress, 1, 6}};
  for (const Offer& offer : offers) link.Enqueue(PackageOf(offer.len, offer.id), offer.priority);
  EXPECT_EQ(link.GetDiscard(), 4);
  EXPECT_TRUE(log.Has("send queue on disk is full(0 packages), discard")) << log.Text();
  EXPECT_EQ(testing_support::FilesIn(spool), 1u);
  EXPECT_FALSE(link.HasRoomForFinal());
  EXPECT_EQ(SendAll(link), (std::vector<uint32_t>{1, 5}));
  EXPECT_TRUE(link.HasRoomForFinal());
}

struct ShedCase {
  const char* name;
  std::vector<Offer> offers;
  std::vector<uint32_t> left;  // ids in the queue afterwards, in order
  int32_t discard;
  bool room_for_final;
  const char* log_line;
};

// With 100 bytes and 4 packages as the bounds: results take the room of queued progress,
// oldest first; a final result is queued whatever is left; the rest is dropped at a bound.
TEST(ServerTalk, ResultsTakeTheRoomOfQueuedProgressAndFinalResultsAreNeverDropped) {
  using P = server::SendPriority;
  testing_support::TempDir dir;
  const std::string conf = dir.path() + "/conf/tesserad.conf";
  const std::string bin = dir.path() + "/bin/tesserad";
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  // The configuration keeps values a new text leaves out: the bounds as they were, at the end.
  const std::string bounds_before =
      "max_msg_reside_size=" + std::to_string(config->GetMaxMsgResideSize()) +
      "\r\nmax_msg_queue_size=" + std::to_string(config->GetMaxMsgQueueSize()) + "\r\n";
  testing_support::PutFile(conf, "max_msg_reside_size=100\r\nmax_msg_queue_size=4\r\n");
  ASSERT_EQ(config->Init(bin), 0);
  const std::vector<ShedCase> cases = {
      {"FinalShedsTheOldestProgressUntilItFits",
       {{P::kProgress, 40, 1}, {P::kProgress, 40, 2}, {P::kFinal, 10, 3}, {P::kFinal, 30, 4}},
       {2, 3, 4}, 1, true, "shed 1 progress messages(40 bytes) for a result"},
      {"FinalShedsProgressForACountToo",
       {{P::kProgress, 0, 1}, {P::kProgress, 0, 2}, {P::kFinal, 0, 3}, {P::kProgress, 0, 4},
        {P::kFinal, 0, 5}, {P::kAnswer, 0, 6}},
       {3, 4, 5, 6}, 2, true, "shed 1 progress messages(0 bytes) for a result"},
      {"FinalIsQueuedPastTheBoundsWhenNoProgressIsLeft",
       {{P::kProgress, 30, 1}, {P::kFinal, 60, 2}, {P::kFinal, 60, 3}, {P::kProgress, 1, 4},
        {P::kAnswer, 1, 5}, {P::kPlain, 1, 6}},
       {2, 3}, 4, false, "final result queued past the bounds(60+60 bytes, 1 packages)"},
      {"AnswerThatWouldNotFitShedsNothingAndIsDropped",
       {{P::kFinal, 90, 1}, {P::kProgress, 10, 2}, {P::kAnswer, 20, 3}},
       {1, 2}, 1, true, "total msg size too large(120>100), discard"},
      {"ProgressAndPlainAreDroppedAtTheBoundAsBefore",
       {{P::kProgress, 60, 1}, {P::kFinal, 30, 2}, {P::kProgress, 20, 3}, {P::kPlain, 20, 4}},
       {1, 2}, 2, true, "total msg size too large(110>100), discard"},
      {"RoomForAFinalCountsOnlyWhatCannotBeShed",
       {{P::kFinal, 0, 1}, {P::kPlain, 0, 2}, {P::kAnswer, 0, 3}, {P::kFinal, 0, 4}},
       {1, 2, 3, 4}, 0, false, ""},
  };
  for (const ShedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogFile log;
    server::ServerTalk link;
    for (const Offer& offer : c.offers) {
      link.Enqueue(PackageOf(offer.len, offer.id), offer.priority);
    }
    EXPECT_EQ(link.GetDiscard(), c.discard);
    EXPECT_EQ(link.HasRoomForFinal(), c.room_for_final);
    EXPECT_TRUE(log.Has(c.log_line)) << log.Text();
    std::vector<uint32_t> left;
    while (link.GetLeftCount() > 0) {
      link.SendOne([&left](const TLVPackage& pkg) {
        left.push_back(pkg.GetMsgId());
        return static_cast<int32_t>(pkg.FrameLen());
      });
      link.Settle(false);
    }
    EXPECT_EQ(left, c.left);
    // Written out, nothing holds the room any more.
    EXPECT_TRUE(link.HasRoomForFinal());
    EXPECT_EQ(link.GetLeftLen(), 0);
  }
  testing_support::PutFile(conf, bounds_before);
  ASSERT_EQ(config->Init(bin), 0);
}

// With 100 bytes and 4 packages as the bounds: progress refused at once and progress shed
// for a result count against the job whose output they carry; once a job's final result is
// built, its queued progress is shed neither for that result nor for any other.
TEST(ServerTalk, DroppedProgressCountsAgainstItsJobUntilItsFinalIsBuilt) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  ScopedLogFile log;
  server::ServerTalk link;
  server::DropLedger& drops = link.Drops();
  link.Enqueue(PackageOf(40, 1), P::kProgress, {1, 7});
  link.Enqueue(PackageOf(40, 2), P::kProgress, {2, 11});
  link.Enqueue(PackageOf(30, 3), P::kProgress, {1, 5});  // refused: 110 bytes
  EXPECT_EQ(drops.TakeForFinal(2), 0);
  link.Enqueue(PackageOf(30, 4), P::kFinal);  // sheds job 1's progress, not job 2's
  EXPECT_TRUE(log.Has("shed 1 progress messages(40 bytes) for a result")) << log.Text();
  link.Enqueue(PackageOf(60, 5), P::kFinal);  // nothing it may shed: past the bounds
  link.Enqueue(PackageOf(10, 6), P::kAnswer);  // nothing it may shed: dropped
  link.Enqueue(PackageOf(80, 7), P::kProgress);  // no job's output: counts against none
  EXPECT_EQ(link.GetDiscard(), 4);
  EXPECT_EQ(drops.TakeForFinal(1), 12);
  EXPECT_EQ(drops.TakeForFinal(1), 0);
  EXPECT_EQ(drops.TakeForFinal(0), 0);
  EXPECT_EQ(SendAll(link), (std::vector<uint32_t>{2, 4, 5}));

  // An answer that the progress it may shed cannot make room for sheds none of it.
  server::ServerTalk other;
  other.Enqueue(PackageOf(70, 1), P::kProgress, {1, 3});
  other.Enqueue(PackageOf(20, 2), P::kProgress);
  EXPECT_EQ(other.Drops().TakeForFinal(1), 0);
  other.Enqueue(PackageOf(31, 3), P::kAnswer);
  EXPECT_EQ(other.GetDiscard(), 1);
  EXPECT_EQ(SendAll(other), (std::vector<uint32_t>{1, 2}));
}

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

// Results queued while the link is down wait on disk alone: memory does not hold them too, so
// that a disk that then refuses a write finds memory with room for what it refuses.
TEST_F(SpooledLink, ResultsThatWaitAreNotHeldInMemory) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  server::ServerTalk link;
  ASSERT_EQ(link.OpenSpool(spool), 0);
  for (uint32_t id = 1; id <= 4; ++id) link.Enqueue(PackageOf(50, id), P::kFinal);
  EXPECT_EQ(testing_support::FilesIn(spool), 4u);
  // The next file's place taken: the disk refuses it, memory keeps it.
  std::filesystem::create_directories(spool + server::SpillQueue::FileName((uint64_t{1} << 40) + 4));
  link.Enqueue(PackageOf(10, 5), P::kFinal);
  EXPECT_TRUE(log.Has("send queue on disk: ")) << log.Text();
  EXPECT_TRUE(link.HasRoomForFinal());
  EXPECT_EQ(link.GetLeftCount(), 5);
}

// A job starts only while the disk has room for the longest final of every running job and
// of its own; memory past its bounds is not counted on for them.
TEST_F(SpooledLink, RoomForFinalCountsTheRunningJobsFinals) {
  ScopedBounds bounds(100, 4);
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  const int64_t longest = TLVPackage::kMaxFrameLen - TLVPackage::kHeaderLen;
  server::ServerTalk link;
  ASSERT_EQ(link.OpenSpool(spool, 3 * server::SpillQueue::DiskCost(longest, room.block_size)), 0);
  // Memory's room is taken: only the disk's counts.
  link.Enqueue(PackageOf(100, 1));
  for (int32_t running = 0; running < 3; ++running) {
    EXPECT_TRUE(link.HasRoomForFinal(running)) << running;
  }
  EXPECT_FALSE(link.HasRoomForFinal(3));
}

// Packages queued while a take-over still lists go behind every file it finds, and are
// numbered after them: a worker that ends in order leaves them in that order too.
TEST_F(SpooledLink, PackagesQueuedDuringATakeOverGoBehindItsFiles) {
  using P = server::SendPriority;
  // An earlier worker's files, numbered past where a new worker starts.
  const uint64_t first = (uint64_t{1} << 40) + 100;
  for (uint32_t id = 1; id <= 3; ++id) {
    testing_support::PutFile(spool + server::SpillQueue::FileName(first + id),
                             PackageOf(10, id).Serialize());
  }
  {
    server::ServerTalk link;
    ASSERT_EQ(link.OpenSpool(spool, server::SpillQueue::kMaxBytes, /*list_step=*/2), 0);
    link.OnEstablished();
    link.Enqueue(PackageOf(10, 4), P::kFinal);
    link.Enqueue(PackageOf(10, 5), P::kProgress);
    EXPECT_EQ(testing_support::FilesIn(spool), 3u);
    std::vector<uint32_t> sent;
    ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
    EXPECT_TRUE(sent.empty()) << sent.front();  // what the listing finds goes first
    while (link.TakeOverStep()) {
    }
    EXPECT_EQ(link.GetLeftCount(), 5);
    ASSERT_EQ(link.SendOne(Recorder(sent)), 0);
    link.Settle(/*holds_unsent=*/true);  // on its way when the worker ends
    EXPECT_EQ(sent, (std::vector<uint32_t>{1}));
    link.SaveQueue();
  }
  server::ServerTalk next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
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

#include "server/send_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "common/tlv_package.h"
#include "platform/platform.h"
#include "scoped_log_file.h"
#include "send_log_support.h"
#include "test_support.h"

namespace {

using common::TLVPackage;
using send_log_support::Offer;
using send_log_support::PackageOf;
using send_log_support::Recorder;
using send_log_support::ScopedBounds;
using send_log_support::SendAll;

// A send log's disk part in a fresh directory, and the log.
class SpooledLog : public send_log_support::SpoolDir {};

TEST(SendLog, QueueTakesPackagesUpToItsByteBoundExactly) {
  ScopedLogFile log;
  server::SendLog queue;
  const size_t max_bytes = 33554432;  // max_msg_reside_size by default
  queue.Enqueue(PackageOf(max_bytes - 1));
  queue.Enqueue(PackageOf(1));
  EXPECT_EQ(queue.GetLeftCount(), 2);
  EXPECT_EQ(queue.GetLeftLen(), static_cast<int32_t>(max_bytes));
  queue.Enqueue(PackageOf(1));
  EXPECT_EQ(queue.GetLeftCount(), 2);
  EXPECT_EQ(queue.GetDiscard(), 1);
  EXPECT_EQ(queue.GetTotal(), 3);
  EXPECT_EQ(queue.GetMaxLen(), static_cast<int32_t>(max_bytes - 1));
  EXPECT_TRUE(log.Has("total msg size too large(33554433>33554432), discard"));
}

TEST(SendLog, QueueTakesPackagesUpToItsCountBound) {
  ScopedLogFile log;
  server::SendLog queue;
  const int32_t max_count = 2000;  // max_msg_queue_size by default
  for (int32_t i = 0; i < max_count; ++i) queue.Enqueue(PackageOf(0));
  EXPECT_EQ(queue.GetLeftCount(), max_count);
  EXPECT_EQ(queue.GetDiscard(), 0);
  queue.Enqueue(PackageOf(0));
  EXPECT_EQ(queue.GetLeftCount(), max_count);
  EXPECT_EQ(queue.GetDiscard(), 1);
  EXPECT_TRUE(log.Has("send queue is full(2000), discard"));
}

TEST(SendLog, FailedOrShortWriteKeepsThePackageFirstInLine) {
  ScopedLogFile log;
  server::SendLog queue;
  for (uint32_t id = 1; id <= 3; ++id) queue.Enqueue(PackageOf(10, id));
  const int32_t left_len = queue.GetLeftLen();
  std::vector<std::string> written;
  auto fail = [](const TLVPackage&) { return -1; };
  auto short_write = [](const TLVPackage& pkg) {
    return static_cast<int32_t>(pkg.FrameLen()) - 1;
  };
  auto ok = [&written](const TLVPackage& pkg) {
    written.push_back(pkg.Serialize());
    return static_cast<int32_t>(pkg.FrameLen());
  };
  EXPECT_EQ(queue.SendOne(fail), -1);
  EXPECT_EQ(queue.SendOne(short_write), -1);
  EXPECT_EQ(queue.GetLeftCount(), 3);
  EXPECT_EQ(queue.GetLeftLen(), left_len);
  EXPECT_EQ(queue.GetFinish(), 0);
  EXPECT_TRUE(log.Has("send failed, -1<30, left:2")) << log.Text();
  EXPECT_TRUE(log.Has("send failed, 29<30, left:2")) << log.Text();
  while (queue.GetLeftCount() > 0) {
    EXPECT_EQ(queue.SendOne(ok), 0);
    queue.Settle(false);
  }
  EXPECT_EQ(queue.SendOne(ok), 0);  // an empty queue writes nothing
  ASSERT_EQ(written.size(), 3u);
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(written[id - 1], PackageOf(10, id).Serialize());
  EXPECT_EQ(queue.GetFinish(), 3);
  EXPECT_EQ(queue.GetLeftLen(), 0);
}

TEST(SendLog, FrameTooLongForOneMessageIsDroppedAtSendTime) {
  ScopedLogFile log;
  server::SendLog queue;
  // Frames of 10485744 bytes fit behind the library's 16-byte headroom; one more does not.
  const size_t fits = 10485744 - TLVPackage::kHeaderLen;
  queue.Enqueue(PackageOf(fits + 1, 1));
  queue.Enqueue(PackageOf(fits, 2));
  std::vector<std::string> written;
  auto ok = [&written](const TLVPackage& pkg) {
    written.push_back(pkg.Serialize());
    return static_cast<int32_t>(pkg.FrameLen());
  };
  EXPECT_EQ(queue.SendOne(ok), -1);
  EXPECT_TRUE(log.Has("message too long, discarded:10485761")) << log.Text();
  EXPECT_EQ(queue.GetDiscard(), 1);  // really dropped: counted
  EXPECT_EQ(queue.SendOne(ok), 0);
  queue.Settle(false);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), 10485744u);
  EXPECT_EQ(queue.GetFinish(), 1);
  EXPECT_EQ(queue.GetLeftCount(), 0);
  EXPECT_EQ(queue.GetLeftLen(), 0);
}

struct HeldRoomCase {
  const char* name;
  std::vector<size_t> written;  // payload lengths of the finals written, not acknowledged
  size_t offered;               // payload length of a progress message offered behind them
  const char* log_line;
};

// With 100 bytes and 4 packages as the bounds: what is written and not acknowledged yet still
// takes its room (the library or the system holds it, and it may go again), until the peer
// acknowledges it and it leaves the log.
TEST(SendLog, WrittenPackagesHoldTheirRoomUntilAcknowledged) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  const std::vector<HeldRoomCase> cases = {
      {"bytes", {60, 40}, 1, "total msg size too large(101>100), discard"},
      {"packages", {0, 0, 0, 0}, 0, "send queue is full(4), discard"},
  };
  for (const HeldRoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogFile log;
    server::SendLog queue;
    queue.SetConnected(true);
    uint32_t id = 0;
    for (size_t len : c.written) queue.Enqueue(PackageOf(len, ++id), P::kFinal);
    // Every frame passed on whole and marked in the stream; the peer acknowledges none.
    size_t writes = 0;
    int64_t stream = 0;
    for (size_t i = 0; i < c.written.size(); ++i) {
      ASSERT_EQ(queue.SendOne([&](const TLVPackage& pkg) {
        ++writes;
        stream += static_cast<int64_t>(pkg.FrameLen());
        return static_cast<int32_t>(pkg.FrameLen());
      }), 0);
      queue.Settle(false, common::WireState{stream, 0, stream});
    }
    ASSERT_EQ(writes, c.written.size());
    EXPECT_EQ(queue.GetFinish(), 0);
    EXPECT_EQ(queue.GetLeftLen(),
              static_cast<int32_t>(std::accumulate(c.written.begin(), c.written.end(), size_t{0})));
    EXPECT_FALSE(queue.HasRoomForFinal());
    queue.Enqueue(PackageOf(c.offered, ++id), P::kProgress);
    EXPECT_EQ(queue.GetDiscard(), 1);
    EXPECT_TRUE(log.Has(c.log_line)) << log.Text();
    EXPECT_EQ(queue.GetLeftCount(), static_cast<int32_t>(c.written.size()));
    // Acknowledged: they leave, and their room with them.
    queue.Settle(false, common::WireState{stream, stream, 0});
    EXPECT_EQ(queue.GetFinish(), static_cast<int32_t>(c.written.size()));
    EXPECT_TRUE(queue.HasRoomForFinal());
    queue.Enqueue(PackageOf(c.offered, ++id), P::kProgress);
    EXPECT_EQ(queue.GetDiscard(), 1);
    EXPECT_EQ(queue.GetLeftCount(), 1);
  }
}

// With 100 bytes and 4 packages as the memory bounds: what does not fit waits on disk, later
// packages join it there, nothing is shed; a worker that ends in order writes what waited in
// memory before it, and the next worker sends all of it, once, in order.
TEST_F(SpooledLog, PackagesPastTheMemoryBoundsWaitOnDiskAndReachTheNextWorker) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  {
    server::SendLog queue;
    ASSERT_EQ(queue.OpenSpool(spool), 0);
    const Offer offers[] = {{P::kProgress, 40, 1}, {P::kProgress, 40, 2}, {P::kFinal, 30, 3},
                            {P::kProgress, 10, 4}, {P::kAnswer, 10, 5}};
    for (const Offer& offer : offers) queue.Enqueue(PackageOf(offer.len, offer.id), offer.priority);
    TLVPackage heartbeat = PackageOf(10, 6);
    queue.Enqueue(heartbeat.SetType(common::MSG_AGENT_HB));
    EXPECT_EQ(queue.GetDiscard(), 0);
    EXPECT_EQ(queue.GetLeftCount(), 6);
    EXPECT_EQ(queue.GetLeftLen(), 140);
    // 3, 4 and 5; the heartbeat-like 6 stays in memory.
    EXPECT_EQ(testing_support::FilesIn(spool), 3u);
    EXPECT_TRUE(queue.HasRoomForFinal());
    // 1 goes out; 2 is on its way when the worker ends.
    std::vector<uint32_t> sent;
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    queue.Settle(false);
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    queue.Settle(true);
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2}));
    queue.Save();
    EXPECT_TRUE(log.Has("send queue kept on disk(1 packages, 40 bytes from memory)")) << log.Text();
  }
  server::SendLog next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(next.GetLeftCount(), 4);
  EXPECT_EQ(next.GetLeftLen(), 90);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(next.GetFinish(), 4);
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// Every result is on disk from the moment it is queued, whatever the link's state, until the
// library holds none of it: a worker that is killed meanwhile leaves it to the next one.
// Progress that fits memory is not written.
TEST_F(SpooledLog, EveryResultIsOnDiskUntilTheLibraryHoldsNoneOfIt) {
  using P = server::SendPriority;
  std::vector<uint32_t> sent;
  {
    server::SendLog queue;
    ASSERT_EQ(queue.OpenSpool(spool), 0);
    queue.SetConnected(true);
    // Goes out at once, yet stays on disk while the library holds part of it.
    queue.Enqueue(PackageOf(10, 1), P::kFinal);
    EXPECT_EQ(testing_support::FilesIn(spool), 1u);
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    queue.Settle(/*holds_unsent=*/true);
    EXPECT_EQ(testing_support::FilesIn(spool), 1u);
    queue.Enqueue(PackageOf(10, 2), P::kProgress);
    EXPECT_EQ(testing_support::FilesIn(spool), 1u);
    queue.Enqueue(PackageOf(10, 3), P::kFinal);
    queue.Enqueue(PackageOf(10, 4), P::kAnswer);
    EXPECT_EQ(testing_support::FilesIn(spool), 3u);
    queue.ConnectionEnded({});  // 1 is to go again, whole
    queue.SetConnected(false);
    queue.Enqueue(PackageOf(10, 5), P::kFinal);
    EXPECT_EQ(testing_support::FilesIn(spool), 4u);
    queue.SetConnected(true);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
      queue.Settle(/*holds_unsent=*/i == 3);  // 4 is on its way when the worker is killed
    }
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 1, 2, 3, 4}));
    EXPECT_EQ(testing_support::FilesIn(spool), 2u);
  }
  server::SendLog next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// What waits in memory behind a package loaded from disk is saved behind it, not before it.
TEST_F(SpooledLog, SavedPackagesKeepTheirPlaceBehindOneLoadedFromDisk) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  {
    server::SendLog queue;
    ASSERT_EQ(queue.OpenSpool(spool), 0);
    queue.SetConnected(true);
    queue.Enqueue(PackageOf(60, 1), P::kProgress);
    queue.Enqueue(PackageOf(60, 2), P::kProgress);  // past the memory bound: on disk
    std::vector<uint32_t> sent;
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    queue.Settle(false);
    // 2 comes from disk and is on its way when the worker ends; 3 fits memory behind it.
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    queue.Settle(true);
    queue.Enqueue(PackageOf(30, 3), P::kProgress);
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2}));
    queue.Save();
    EXPECT_TRUE(log.Has("send queue kept on disk(1 packages, 30 bytes from memory)")) << log.Text();
  }
  server::SendLog next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{2, 3}));
}

// A write the disk refuses leaves the package in memory, behind what waits on disk, and
// closes the door to new jobs while memory is full, until a write succeeds again.
TEST_F(SpooledLog, PackagesTheDiskRefusesWaitBehindItAndJobsWaitUntilAWriteSucceeds) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  // An earlier worker's package, and a directory where the next file is to go.
  testing_support::PutFile(spool + server::SpillQueue::FileName(100), PackageOf(10, 9).Serialize());
  const std::string in_the_way = spool + server::SpillQueue::FileName(101);
  server::SendLog queue;
  ASSERT_EQ(queue.OpenSpool(spool), 0);
  std::filesystem::create_directories(in_the_way);
  EXPECT_TRUE(queue.HasRoomForFinal());
  queue.Enqueue(PackageOf(10, 1), P::kFinal);
  EXPECT_TRUE(log.Has("send queue on disk: ")) << log.Text();
  EXPECT_TRUE(queue.HasRoomForFinal());  // memory still has room
  queue.Enqueue(PackageOf(90, 2), P::kFinal);
  EXPECT_FALSE(queue.HasRoomForFinal());
  EXPECT_EQ(queue.GetLeftCount(), 3);
  std::filesystem::remove(in_the_way);
  queue.Enqueue(PackageOf(1, 3), P::kProgress);
  EXPECT_EQ(testing_support::FilesIn(spool), 4u);
  EXPECT_TRUE(queue.HasRoomForFinal());
  EXPECT_EQ(SendAll(queue), (std::vector<uint32_t>{9, 1, 2, 3}));
  EXPECT_EQ(queue.GetDiscard(), 0);
  EXPECT_EQ(testing_support::FilesIn(spool), 0u);
}

// Past the disk part's room progress and answers are dropped as at the memory bounds, a final
// result stays in memory rather than pass it, and no further job is to start.
TEST_F(SpooledLog, PastTheDiskBoundOnlyFinalResultsAreKept) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  server::SendLog queue;
  // Room for one file of up to 100 bytes.
  ASSERT_EQ(queue.OpenSpool(spool, server::SpillQueue::DiskCost(100, room.block_size)), 0);
  queue.SetConnected(true);
  const Offer offers[] = {{P::kFinal, 100, 1}, {P::kProgress, 40, 2}, {P::kProgress, 20, 3},
                          {P::kAnswer, 20, 4},  {P::kFinal, 20, 5},    {P::kProgress, 1, 6}};
  for (const Offer& offer : offers) queue.Enqueue(PackageOf(offer.len, offer.id), offer.priority);
  EXPECT_EQ(queue.GetDiscard(), 4);
  EXPECT_TRUE(log.Has("send queue on disk is full(0 packages), discard")) << log.Text();
  EXPECT_EQ(testing_support::FilesIn(spool), 1u);
  EXPECT_FALSE(queue.HasRoomForFinal());
  EXPECT_EQ(SendAll(queue), (std::vector<uint32_t>{1, 5}));
  EXPECT_TRUE(queue.HasRoomForFinal());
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
TEST(SendLog, ResultsTakeTheRoomOfQueuedProgressAndFinalResultsAreNeverDropped) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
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
    server::SendLog queue;
    for (const Offer& offer : c.offers) {
      queue.Enqueue(PackageOf(offer.len, offer.id), offer.priority);
    }
    EXPECT_EQ(queue.GetDiscard(), c.discard);
    EXPECT_EQ(queue.HasRoomForFinal(), c.room_for_final);
    EXPECT_TRUE(log.Has(c.log_line)) << log.Text();
    EXPECT_EQ(SendAll(queue), c.left);
    // Written out, nothing holds the room any more.
    EXPECT_TRUE(queue.HasRoomForFinal());
    EXPECT_EQ(queue.GetLeftLen(), 0);
  }
}

// With 100 bytes and 4 packages as the bounds: progress refused at once and progress shed
// for a result count against the job whose output they carry; once a job's final result is
// built, its queued progress is shed neither for that result nor for any other.
TEST(SendLog, DroppedProgressCountsAgainstItsJobUntilItsFinalIsBuilt) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  ScopedLogFile log;
  server::SendLog queue;
  server::DropLedger& drops = queue.Drops();
  queue.Enqueue(PackageOf(40, 1), P::kProgress, {1, 7});
  queue.Enqueue(PackageOf(40, 2), P::kProgress, {2, 11});
  queue.Enqueue(PackageOf(30, 3), P::kProgress, {1, 5});  // refused: 110 bytes
  EXPECT_EQ(drops.TakeForFinal(2), 0);
  queue.Enqueue(PackageOf(30, 4), P::kFinal);  // sheds job 1's progress, not job 2's
  EXPECT_TRUE(log.Has("shed 1 progress messages(40 bytes) for a result")) << log.Text();
  queue.Enqueue(PackageOf(60, 5), P::kFinal);  // nothing it may shed: past the bounds
  queue.Enqueue(PackageOf(10, 6), P::kAnswer);  // nothing it may shed: dropped
  queue.Enqueue(PackageOf(80, 7), P::kProgress);  // no job's output: counts against none
  EXPECT_EQ(queue.GetDiscard(), 4);
  EXPECT_EQ(drops.TakeForFinal(1), 12);
  EXPECT_EQ(drops.TakeForFinal(1), 0);
  EXPECT_EQ(drops.TakeForFinal(0), 0);
  EXPECT_EQ(SendAll(queue), (std::vector<uint32_t>{2, 4, 5}));

  // An answer that the progress it may shed cannot make room for sheds none of it.
  server::SendLog other;
  other.Enqueue(PackageOf(70, 1), P::kProgress, {1, 3});
  other.Enqueue(PackageOf(20, 2), P::kProgress);
  EXPECT_EQ(other.Drops().TakeForFinal(1), 0);
  other.Enqueue(PackageOf(31, 3), P::kAnswer);
  EXPECT_EQ(other.GetDiscard(), 1);
  EXPECT_EQ(SendAll(other), (std::vector<uint32_t>{1, 2}));
}

// Results queued while the link is down wait on disk alone: memory does not hold them too, so
// that a disk that then refuses a write finds memory with room for what it refuses.
TEST_F(SpooledLog, ResultsThatWaitAreNotHeldInMemory) {
  using P = server::SendPriority;
  ScopedBounds bounds(100, 4);
  server::SendLog queue;
  ASSERT_EQ(queue.OpenSpool(spool), 0);
  for (uint32_t id = 1; id <= 4; ++id) queue.Enqueue(PackageOf(50, id), P::kFinal);
  EXPECT_EQ(testing_support::FilesIn(spool), 4u);
  // The next file's place taken: the disk refuses it, memory keeps it.
  std::filesystem::create_directories(spool + server::SpillQueue::FileName((uint64_t{1} << 40) + 4));
  queue.Enqueue(PackageOf(10, 5), P::kFinal);
  EXPECT_TRUE(log.Has("send queue on disk: ")) << log.Text();
  EXPECT_TRUE(queue.HasRoomForFinal());
  EXPECT_EQ(queue.GetLeftCount(), 5);
}

// A job starts only while the disk has room for the longest final of every running job and
// of its own; memory past its bounds is not counted on for them.
TEST_F(SpooledLog, RoomForFinalCountsTheRunningJobsFinals) {
  ScopedBounds bounds(100, 4);
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  const int64_t longest = TLVPackage::kMaxFrameLen - TLVPackage::kHeaderLen;
  server::SendLog queue;
  ASSERT_EQ(queue.OpenSpool(spool, 3 * server::SpillQueue::DiskCost(longest, room.block_size)), 0);
  // Memory's room is taken: only the disk's counts.
  queue.Enqueue(PackageOf(100, 1));
  for (int32_t running = 0; running < 3; ++running) {
    EXPECT_TRUE(queue.HasRoomForFinal(running)) << running;
  }
  EXPECT_FALSE(queue.HasRoomForFinal(3));
}

// Packages queued while a take-over still lists go behind every file it finds, and are
// numbered after them: a worker that ends in order leaves them in that order too.
TEST_F(SpooledLog, PackagesQueuedDuringATakeOverGoBehindItsFiles) {
  using P = server::SendPriority;
  // An earlier worker's files, numbered past where a new worker starts.
  const uint64_t first = (uint64_t{1} << 40) + 100;
  for (uint32_t id = 1; id <= 3; ++id) {
    testing_support::PutFile(spool + server::SpillQueue::FileName(first + id),
                             PackageOf(10, id).Serialize());
  }
  {
    server::SendLog queue;
    ASSERT_EQ(queue.OpenSpool(spool, server::SpillQueue::kMaxBytes, /*list_step=*/2), 0);
    queue.SetConnected(true);
    queue.Enqueue(PackageOf(10, 4), P::kFinal);
    queue.Enqueue(PackageOf(10, 5), P::kProgress);
    EXPECT_EQ(testing_support::FilesIn(spool), 3u);
    std::vector<uint32_t> sent;
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    EXPECT_TRUE(sent.empty()) << sent.front();  // what the listing finds goes first
    while (queue.TakeOverStep()) {
    }
    EXPECT_EQ(queue.GetLeftCount(), 5);
    ASSERT_EQ(queue.SendOne(Recorder(sent)), 0);
    queue.Settle(/*holds_unsent=*/true);  // on its way when the worker ends
    EXPECT_EQ(sent, (std::vector<uint32_t>{1}));
    queue.Save();
  }
  server::SendLog next;
  ASSERT_EQ(next.OpenSpool(spool), 0);
  EXPECT_EQ(SendAll(next), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

}  // namespace

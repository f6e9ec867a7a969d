#include "server/spill_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include "common/tlv_package.h"
#include "platform/platform.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using common::TLVPackage;

TLVPackage PackageOf(size_t payload_len, uint32_t msg_id) {
  TLVPackage pkg;
  pkg.SetType(22).SetMsgId(msg_id).SetBodyLen(static_cast<uint32_t>(payload_len));
  pkg.SetPayload(std::string(payload_len, 'p'));
  return pkg;
}

int ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Files are named by their packages' numbers: the next worker finds them in that order, whatever
// order they were written in, with their sizes, and numbers what it queues after them. Only what
// was removed is gone.
TEST(SpillQueue, NextWorkerFindsTheFilesInNumberOrderAndNumbersOnAfterThem) {
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string dir = tmp.path() + "/spool/";
  {
    server::SpillQueue queue;
    ASSERT_EQ(queue.Open(dir), 0);
    EXPECT_EQ(ModeOf(dir), 0700);
    const uint64_t first = queue.TakeSeq();
    ASSERT_EQ(queue.Write(PackageOf(30, 3), first + 2), 0);
    ASSERT_EQ(queue.Write(PackageOf(10, 1), first), 0);
    ASSERT_EQ(queue.Write(PackageOf(20, 2), first + 1), 0);
    EXPECT_EQ(ModeOf(dir + server::SpillQueue::FileName(first)), 0600);
    TLVPackage pkg;
    ASSERT_EQ(queue.Read(first, 10, pkg), 0);
    EXPECT_EQ(pkg.Serialize(), PackageOf(10, 1).Serialize());
    queue.Remove(first, 10);  // acknowledged
    ASSERT_EQ(queue.Read(first + 1, 20, pkg), 0);  // on its way when the worker ends
  }
  server::SpillQueue next;
  ASSERT_EQ(next.Open(dir), 0);
  EXPECT_EQ(next.FoundCount(), 2u);
  EXPECT_TRUE(log.Has("send queue on disk holds 2 packages(50 bytes)")) << log.Text();
  const std::deque<server::SpillQueue::Found> found = next.TakeFound();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].len, 20);
  EXPECT_EQ(found[1].len, 30);
  EXPECT_EQ(next.TakeSeq(), found[1].seq + 1);
  TLVPackage pkg;
  ASSERT_EQ(next.Read(found[0].seq, found[0].len, pkg), 0);
  EXPECT_EQ(pkg.GetMsgId(), 2u);
  EXPECT_EQ(next.FoundCount(), 0u);
}

// What a cut write, a power loss or another hand left behind is never sent cut.
TEST(SpillQueue, FileThatHoldsNoWholeFrameIsLoggedAndSkipped) {
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string dir = tmp.path() + "/spool/";
  const std::string frame = PackageOf(40, 7).Serialize();
  std::string bad_magic = frame;
  bad_magic[0] = 0;
  const std::vector<std::string> broken = {
      "", frame.substr(0, 10), frame.substr(0, frame.size() - 1), frame + "x", bad_magic};
  uint64_t seq = 100;
  for (const std::string& content : broken) {
    testing_support::PutFile(dir + server::SpillQueue::FileName(seq++), content);
  }
  testing_support::PutFile(dir + server::SpillQueue::FileName(seq++), frame);
  testing_support::PutFile(dir + "." + server::SpillQueue::FileName(seq) + ".Ab12Cd", frame);
  server::SpillQueue queue;
  ASSERT_EQ(queue.Open(dir), 0);
  EXPECT_EQ(queue.FoundCount(), broken.size() + 1);
  std::vector<uint32_t> ids;
  for (const server::SpillQueue::Found& file : queue.TakeFound()) {
    TLVPackage pkg;
    if (queue.Read(file.seq, file.len, pkg) != 0) continue;
    ids.push_back(pkg.GetMsgId());
    queue.Remove(file.seq, file.len);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{7}));
  for (uint64_t i = 100; i < 100 + broken.size(); ++i) {
    EXPECT_TRUE(log.Has(server::SpillQueue::FileName(i) + " holds no whole package, skipped"))
        << i << log.Text();
  }
  // The temporary file of an unfinished write went too.
  EXPECT_EQ(testing_support::FilesIn(dir), 0u);
}

// Files count against the bound as they lie on disk until they are removed, read or not.
TEST(SpillQueue, BoundCountsWhatEveryFileTakesUntilItIsRemoved) {
  testing_support::TempDir tmp;
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  const int64_t file = server::SpillQueue::DiskCost(60, room.block_size);
  server::SpillQueue queue;
  EXPECT_FALSE(queue.HasRoom(0));  // closed
  ASSERT_EQ(queue.Open(tmp.path() + "/spool/", 2 * file), 0);
  EXPECT_TRUE(queue.HasRoom(60));
  ASSERT_EQ(queue.Write(PackageOf(60, 1), 1), 0);
  ASSERT_EQ(queue.Write(PackageOf(60, 2), 2), 0);
  // Far below the bound in payload bytes, but each file takes its blocks.
  EXPECT_FALSE(queue.HasRoom(0));
  TLVPackage pkg;
  ASSERT_EQ(queue.Read(1, 60, pkg), 0);
  EXPECT_FALSE(queue.HasRoom(0));
  queue.Remove(1, 60);
  EXPECT_TRUE(queue.HasRoom(60));
}

TEST(SpillQueue, DiskCostIsTheFramesBlocksAndAFilesOwnCost) {
  const int64_t file = server::SpillQueue::kFileCost;
  const int64_t header = TLVPackage::kHeaderLen;
  const struct {
    int64_t len;
    uint64_t block_size;
    int64_t cost;
  } cases[] = {
      {0, 4096, 4096 + file},     {4096 - header, 4096, 4096 + file},
      {4097 - header, 4096, 8192 + file},
      {100, 1024, 1024 + file},   {100, 0, 4096 + file},     {1048576, 4096, 1052672 + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + "/" + std::to_string(c.block_size));
    EXPECT_EQ(server::SpillQueue::DiskCost(c.len, c.block_size), c.cost);
  }
}

TEST(SpillQueue, ReserveHoldsForBytesAndFiles) {
  const struct {
    const char* name;
    platform::FileSystemRoom room;  // available and total bytes, files, block size
    int64_t cost;
    bool leaves;
  } cases[] = {
      {"Plenty", {1000000, 1000000, 100, 100, 4096}, 4096, true},
      {"BytesDownToTheFloor", {600, 10000, 100, 100, 4096}, 100, true},
      {"BytesBelowTheFloor", {600, 10000, 100, 100, 4096}, 101, false},
      {"BytesShort", {50, 100, 100, 100, 4096}, 51, false},
      {"NoFileLeft", {1000000, 1000000, 0, 64, 4096}, 4096, false},
      {"FilesDownToTheFloor", {1000000, 1000000, 6, 100, 4096}, 4096, true},
      {"FilesBelowTheFloor", {1000000, 1000000, 5, 100, 4096}, 4096, false},
      {"FilesMadeAsTheyCome", {1000000, 1000000, 0, 0, 4096}, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::SpillQueue::LeavesReserve(c.room, c.cost), c.leaves);
  }
}


// What an earlier worker left is listed in steps and found by number, in order, before the
// files take anything; the sizes of a large take-over count in the bound once learnt, or read.
TEST(SpillQueue, LargeTakeOverIsListedInStepsAndSizedLater) {
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string dir = tmp.path() + "/spool/";
  const uint32_t files = 1100;  // more than are sized at once
  for (uint32_t id = 0; id < files; ++id) {
    testing_support::PutFile(dir + server::SpillQueue::FileName(5000 + files - id),
                             PackageOf(10, id).Serialize());
  }
  testing_support::PutFile(dir + "." + server::SpillQueue::FileName(9999) + ".Ab12Cd", "x");
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  // The bound holds two files as they lie on disk.
  const int64_t cost = server::SpillQueue::DiskCost(10, room.block_size);
  server::SpillQueue queue;
  ASSERT_EQ(queue.Open(dir, 2 * cost, 500), 0);
  EXPECT_FALSE(queue.IsOpen());
  EXPECT_TRUE(queue.TakingOver());
  EXPECT_TRUE(queue.TakeFound().empty());  // the first one is not known yet
  EXPECT_FALSE(queue.HasRoom(0));
  while (queue.ListOn()) {
  }
  EXPECT_TRUE(queue.IsOpen());
  EXPECT_FALSE(queue.TakingOver());
  EXPECT_EQ(testing_support::FilesIn(dir), files);  // the temporary file went
  EXPECT_TRUE(log.Has("send queue on disk holds 1100 packages, their sizes learnt in steps"))
      << log.Text();
  const std::deque<server::SpillQueue::Found> found = queue.TakeFound();
  ASSERT_EQ(found.size(), files);
  for (uint32_t i = 0; i < files; ++i) {
    ASSERT_EQ(found[i].seq, 5001 + i);
    ASSERT_EQ(found[i].len, server::SpillQueue::kUnsized);
  }
  // Sizes not learnt count nowhere; learnt or read, they do.
  EXPECT_TRUE(queue.HasRoom(10, 2));
  EXPECT_EQ(queue.LearnSize(found[1].seq), 10);
  EXPECT_TRUE(queue.HasRoom(10));
  EXPECT_FALSE(queue.HasRoom(10, 2));
  TLVPackage pkg;
  ASSERT_EQ(queue.Read(found[0].seq, server::SpillQueue::kUnsized, pkg), 0);
  EXPECT_EQ(pkg.GetMsgId(), files - 1);
  EXPECT_FALSE(queue.HasRoom(0));
  queue.Remove(found[0].seq, 10);
  EXPECT_TRUE(queue.HasRoom(10));
}

}  // namespace

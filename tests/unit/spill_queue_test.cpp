#include "server/spill_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The message ids of every package a queue loads, in order, each file removed once loaded.
std::vector<uint32_t> LoadAll(server::SpillQueue& queue) {
  std::vector<uint32_t> ids;
  TLVPackage pkg;
  uint64_t seq = 0;
  while (queue.Load(pkg, seq) == 0) {
    ids.push_back(pkg.GetMsgId());
    queue.Remove(seq, static_cast<int64_t>(pkg.GetPayload().size()));
  }
  return ids;
}

// A worker that ends after loading a package but before it went out leaves its file: the next
// one sends it, after what was put before it, and before what came after it.
TEST(SpillQueue, KeepsOneOrderAcrossWorkersAndRemovesOnlyWhatWentOut) {
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string dir = tmp.path() + "/spool/";
  {
    server::SpillQueue queue;
    ASSERT_EQ(queue.Open(dir), 0);
    EXPECT_EQ(ModeOf(dir), 0700);
    const uint64_t in_memory = queue.TakeSeq();  // queued first, held in memory
    ASSERT_EQ(queue.Append(PackageOf(10, 1)), 0);
    ASSERT_EQ(queue.Append(PackageOf(20, 2)), 0);
    ASSERT_EQ(queue.Append(PackageOf(30, 3)), 0);
    EXPECT_EQ(queue.Count(), 3u);
    EXPECT_EQ(queue.Bytes(), 60);
    TLVPackage pkg;
    uint64_t seq = 0;
    ASSERT_EQ(queue.Load(pkg, seq), 0);
    EXPECT_EQ(pkg.Serialize(), PackageOf(10, 1).Serialize());
    EXPECT_EQ(ModeOf(dir + server::SpillQueue::FileName(seq)), 0600);
    queue.Remove(seq, 10);  // went out
    ASSERT_EQ(queue.Load(pkg, seq), 0);
    EXPECT_EQ(pkg.GetMsgId(), 2u);  // on its way when the worker ends
    // A package that waited in memory is written in its place, before every file.
    ASSERT_EQ(queue.Prepend(PackageOf(5, 0), in_memory), 0);
    EXPECT_EQ(queue.Count(), 1u);
  }
  server::SpillQueue next;
  ASSERT_EQ(next.Open(dir), 0);
  EXPECT_EQ(next.Count(), 3u);
  EXPECT_EQ(next.Bytes(), 55);
  EXPECT_TRUE(log.Has("send queue on disk holds 3 packages(55 bytes)")) << log.Text();
  EXPECT_EQ(LoadAll(next), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(testing_support::FilesIn(dir), 0u);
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
  EXPECT_EQ(queue.Count(), broken.size() + 1);
  EXPECT_EQ(LoadAll(queue), (std::vector<uint32_t>{7}));
  for (uint64_t i = 100; i < 100 + broken.size(); ++i) {
    EXPECT_TRUE(log.Has(server::SpillQueue::FileName(i) + " holds no whole package, skipped"))
        << i << log.Text();
  }
  // The temporary file of an unfinished write went too.
  EXPECT_EQ(testing_support::FilesIn(dir), 0u);
}

// Files count against the bound as they lie on disk until they have gone out, loaded or not.
TEST(SpillQueue, BoundCountsWhatEveryFileTakesUntilItIsRemoved) {
  testing_support::TempDir tmp;
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  const int64_t file = server::SpillQueue::DiskCost(60, room.block_size);
  server::SpillQueue queue;
  EXPECT_FALSE(queue.HasRoom(0));  // closed
  ASSERT_EQ(queue.Open(tmp.path() + "/spool/", 2 * file), 0);
  EXPECT_TRUE(queue.HasRoom(60));
  ASSERT_EQ(queue.Append(PackageOf(60, 1)), 0);
  ASSERT_EQ(queue.Append(PackageOf(60, 2)), 0);
  // Far below the bound in payload bytes, but each file takes its blocks.
  EXPECT_FALSE(queue.HasRoom(0));
  TLVPackage pkg;
  uint64_t seq = 0;
  ASSERT_EQ(queue.Load(pkg, seq), 0);
  EXPECT_FALSE(queue.HasRoom(0));
  queue.Remove(seq, 60);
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


// What an earlier worker left is listed in steps and known by number, in order, before the
// queue takes or loads anything; the sizes of a large one are learnt later and only then count
// in Bytes and in the bound.
TEST(SpillQueue, LargeTakeOverIsListedInStepsAndSizedLater) {
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string dir = tmp.path() + "/spool/";
  const uint32_t files = 1100;  // more than are sized at once
  for (uint32_t id = 0; id < files; ++id) {
    testing_support::PutFile(dir + server::SpillQueue::FileName(5000 + id),
                             PackageOf(10, id).Serialize());
  }
  testing_support::PutFile(dir + "." + server::SpillQueue::FileName(9999) + ".Ab12Cd", "x");
  platform::FileSystemRoom room;
  ASSERT_EQ(platform::FileSystemSpace(tmp.path(), room), 0);
  // The bound holds every file as it lies on disk; a package of a block's length takes more.
  const int64_t cost = server::SpillQueue::DiskCost(10, room.block_size);
  const auto larger = static_cast<int64_t>(room.block_size != 0 ? room.block_size : 4096);
  server::SpillQueue queue;
  ASSERT_EQ(queue.Open(dir, files * cost, 500), 0);
  EXPECT_FALSE(queue.IsOpen());
  TLVPackage pkg;
  uint64_t seq = 0;
  EXPECT_EQ(queue.Load(pkg, seq), -1);  // the first one is not known yet
  EXPECT_FALSE(queue.HasRoom(0));
  while (queue.ListOn()) {
  }
  EXPECT_TRUE(queue.IsOpen());
  EXPECT_EQ(queue.Count(), files);
  EXPECT_EQ(testing_support::FilesIn(dir), files);  // the temporary file went
  EXPECT_TRUE(log.Has("send queue on disk holds 1100 packages, their sizes learnt in steps"))
      << log.Text();
  EXPECT_EQ(queue.Bytes(), 0);
  queue.LearnSizes(100);
  EXPECT_EQ(queue.Bytes(), 1000);
  ASSERT_EQ(queue.Load(pkg, seq), 0);
  EXPECT_EQ(pkg.GetMsgId(), 0u);
  EXPECT_EQ(queue.Bytes(), 1000);
  queue.Remove(seq, 10);
  EXPECT_TRUE(queue.HasRoom(larger));  // the sizes not learnt yet count nowhere
  queue.LearnSizes(files);
  EXPECT_EQ(queue.Bytes(), (files - 1) * 10);
  EXPECT_TRUE(queue.HasRoom(10));
  EXPECT_FALSE(queue.HasRoom(larger));
  const std::vector<uint32_t> ids = LoadAll(queue);
  ASSERT_EQ(ids.size(), files - 1);
  for (uint32_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
  EXPECT_EQ(testing_support::FilesIn(dir), 0u);
}

}  // namespace

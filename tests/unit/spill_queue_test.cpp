#include "server/spill_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/tlv_package.h"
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
    // A package that waited in memory is put before every file.
    uint64_t first = 0;
    ASSERT_EQ(queue.Prepend(PackageOf(5, 0), first), 0);
    EXPECT_LT(first, seq);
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

// Files count against the bound until they have gone out, loaded or not.
TEST(SpillQueue, BoundCountsEveryFileUntilItIsRemoved) {
  testing_support::TempDir tmp;
  server::SpillQueue queue;
  EXPECT_FALSE(queue.HasRoom(0));  // closed
  ASSERT_EQ(queue.Open(tmp.path() + "/spool/", 100), 0);
  EXPECT_TRUE(queue.HasRoom(100));
  EXPECT_FALSE(queue.HasRoom(101));
  ASSERT_EQ(queue.Append(PackageOf(60, 1)), 0);
  EXPECT_TRUE(queue.HasRoom(40));
  EXPECT_FALSE(queue.HasRoom(41));
  TLVPackage pkg;
  uint64_t seq = 0;
  ASSERT_EQ(queue.Load(pkg, seq), 0);
  EXPECT_FALSE(queue.HasRoom(41));
  queue.Remove(seq, 60);
  EXPECT_TRUE(queue.HasRoom(100));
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
  server::SpillQueue queue;
  ASSERT_EQ(queue.Open(dir, files * 10, 500), 0);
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
  EXPECT_TRUE(queue.HasRoom(11));  // the sizes not learnt yet count nowhere
  queue.LearnSizes(files);
  EXPECT_EQ(queue.Bytes(), (files - 1) * 10);
  EXPECT_TRUE(queue.HasRoom(10));
  EXPECT_FALSE(queue.HasRoom(11));
  const std::vector<uint32_t> ids = LoadAll(queue);
  ASSERT_EQ(ids.size(), files - 1);
  for (uint32_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
  EXPECT_EQ(testing_support::FilesIn(dir), 0u);
}

}  // namespace

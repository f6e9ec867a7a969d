// The send queue's files: a package that waits on disk is one file (the frame as it goes on
// the wire) in a directory only the owner may read, named by the package's number in the
// queue, which keeps their order, also across workers. The order itself lives in the send log
// (SendLog); this keeps the files and what they take. A file is written whole under a
// temporary name and renamed before it counts; it is removed only once its package has been
// acknowledged, and a removal that fails is tried again until it succeeds (meanwhile a worker
// that ends leaves the file, and the next one sends it again). The send log owns one, under
// its mutex; not thread-safe on its own.
//
// What an earlier worker left may be a million files: taking it over keeps only each file's
// number and size (no name), lists the directory in steps (Open, then ListOn) and leaves the
// sizes of a large one to be learnt later (LearnSize, or as each file is read). Until a size is
// learnt its file counts nowhere, not in the bound that HasRoom checks either: it is below the
// truth for a while after a large take-over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "common/tlv_package.h"
#include "platform/platform.h"

namespace server {

class SpillQueue {
 public:
  // Bound of what the files take on disk, and the share of the file system's bytes and files
  // (in percent) that is always left free.
  static constexpr int64_t kMaxBytes = int64_t{1} << 30;
  static constexpr int kReservePercent = 5;
  // What a file takes beyond its blocks: its inode and directory entry, on file systems that
  // make them as files come.
  static constexpr int64_t kFileCost = 512;
  // Names listed in one step of a take-over: tens of milliseconds (the last one also sorts
  // the numbers: about 150 ms for a million).
  static constexpr size_t kListStep = 32768;
  // A file taken over whose size is not known yet.
  static constexpr int64_t kUnsized = -1;

  // A file an earlier worker left: its number and its payload bytes (kUnsized until learnt).
  struct Found {
    uint64_t seq;
    int64_t len;
  };

  // Makes dir (ending with the separator) a private directory and starts taking over the
  // files that an earlier worker left there; half-written temporary files go. Lists at most
  // list_step names: the rest of a larger directory is listed by ListOn, and the files stay
  // closed (take nothing) until all of it is. max_bytes: the bound of the files (tests give a
  // small one). 0, or -1 (logged): the files stay closed.
  int32_t Open(const std::string& dir, int64_t max_bytes = kMaxBytes,
               size_t list_step = kListStep);
  bool IsOpen() const { return open_; }
  // Lists the next list_step names of a directory that Open began to take over; the last step
  // puts the files in order (sizing a small take-over at once), goes on numbering after the
  // last and opens the files. True while names are left.
  bool ListOn();
  // Whether a take-over is still listing: what it finds comes before anything queued now.
  bool TakingOver() const { return !listing_done_; }
  // Files listed and not taken yet.
  size_t FoundCount() const { return found_.size(); }
  // Once the listing is through: the files found, in order (once).
  std::deque<Found> TakeFound();
  // Learns the payload bytes of file seq, taken over unsized; from now on it counts in the
  // bound.
  int64_t LearnSize(uint64_t seq);

  // Whether count files of packages of len payload bytes each stay within the bound (every
  // file that has not been removed counted as it lies on disk) and leave kReservePercent of
  // the file system's bytes and files free.
  bool HasRoom(int64_t len, int64_t count = 1) const;
  // Whether the last write failed: until one succeeds, the disk is not to be counted on.
  bool Refusing() const { return refusing_; }

  // The number of a package queued now: the send log numbers every package, in memory or not,
  // so that the files keep the queue's order whichever of them are written.
  uint64_t TakeSeq() { return next_seq_++; }
  // Writes pkg as the file numbered seq. 0, or -1 (logged) when it could not be written.
  int32_t Write(const common::TLVPackage& pkg, uint64_t seq);
  // Reads the file numbered seq into pkg (len: its payload bytes as counted, or kUnsized); it
  // stays until Remove. A file that does not hold one whole frame is logged and removed. 0, or
  // -1.
  int32_t Read(uint64_t seq, int64_t len, common::TLVPackage& pkg);
  // Removes the file of a package of len payload bytes, once it has been acknowledged or
  // dropped; one the system does not let go is logged and tried again by RemoveAgain.
  void Remove(uint64_t seq, int64_t len);
  // Tries again to remove the files whose removal failed, oldest first, up to one that still
  // stays.
  void RemoveAgain();
  // Files whose removal failed and that are still there.
  size_t Unremoved() const { return unremoved_.size(); }

  // The file name of number seq, for tests.
  static std::string FileName(uint64_t seq);
  // What the file of a package of len payload bytes takes on a file system of the given block
  // size (0: unknown, one page assumed).
  static int64_t DiskCost(int64_t len, uint64_t block_size);
  // Whether a file taking cost bytes leaves kReservePercent of room's bytes and files free.
  static bool LeavesReserve(const platform::FileSystemRoom& room, int64_t cost);

 private:
  std::string PathOf(uint64_t seq) const { return dir_ + FileName(seq); }
  // Removes the file of number seq, counted in disk_cost_ with cost; one that stays is
  // logged and kept for RemoveAgain, still counted.
  void RemoveFile(uint64_t seq, int64_t cost);
  // Takes one listed name: a package file is found, a temporary one is removed.
  void TakeName(std::string_view name);

  bool open_ = false;
  bool refusing_ = false;  // the last write failed
  std::string dir_;
  int64_t max_bytes_ = kMaxBytes;
  uint64_t block_size_ = 0;  // of the file system, learned at Open
  int64_t disk_cost_ = 0;    // DiskCost of every sized file
  // For the next package; a spool that an earlier worker left goes on after its last file.
  uint64_t next_seq_ = uint64_t{1} << 40;
  // Taking over what an earlier worker left.
  platform::DirectoryListing listing_;
  size_t list_step_ = kListStep;
  bool listing_done_ = true;
  std::deque<Found> found_;
  struct Stuck {
    uint64_t seq;
    int64_t cost;  // what it counts in disk_cost_
  };
  std::deque<Stuck> unremoved_;  // files whose removal failed
};

}  // namespace server

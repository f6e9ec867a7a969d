// The send queue's part on disk: packages that do not fit the in-memory queue wait here, one
// file per package (the frame as it goes on the wire) in a directory only the owner may read,
// named by a sequence number that keeps their order, also across workers. A file is written
// whole under a temporary name and renamed before it counts as queued; it is removed only
// once its package has been acknowledged, and a removal that fails is tried again until it
// succeeds (meanwhile a worker that ends leaves the file, and the next one sends it again). The link owns one (ServerTalk), under its queue mutex;
// not thread-safe on its own.
//
// What an earlier worker left may be a million files: taking it over keeps only each file's
// number and size (16 bytes, no name), lists the directory in steps (Open, then ListOn) and
// learns the sizes later (LearnSizes, or as each file is loaded). Until a size is learnt its
// file counts in Count but not in Bytes nor in the bound that HasRoom checks: both are below
// the truth for a while after a large take-over.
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

  // Makes dir (ending with the separator) a private directory and starts taking over the
  // files that an earlier worker left there, oldest first; half-written temporary files go.
  // Lists at most list_step names: the rest of a larger directory is listed by ListOn, and
  // the queue stays closed (takes nothing, loads nothing) until all of it is. max_bytes: the
  // bound of the files (tests give a small one). 0, or -1 (logged): the queue stays closed.
  int32_t Open(const std::string& dir, int64_t max_bytes = kMaxBytes,
               size_t list_step = kListStep);
  bool IsOpen() const { return open_; }
  // Lists the next list_step names of a directory that Open began to take over; the last step
  // puts the files in order, goes on numbering after the last and opens the queue. True while
  // names are left.
  bool ListOn();
  // Whether a take-over is still listing: packages numbered before its end are to be numbered
  // again (TakeSeq) once it is through.
  bool TakingOver() const { return !listing_done_; }
  // Learns the sizes of up to max_files files taken over whose sizes are not known yet.
  void LearnSizes(size_t max_files);

  // Files not loaded yet, and the bytes of those whose sizes are known.
  size_t Count() const { return waiting_.size(); }
  int64_t Bytes() const { return waiting_bytes_; }
  // Not while a take-over lists on: what it finds comes before anything queued now.
  bool Empty() const { return waiting_.empty() && listing_done_; }
  // Whether count files of packages of len payload bytes each stay within the bound (every
  // file that has not been removed counted as it lies on disk) and leave kReservePercent of
  // the file system's bytes and files free.
  bool HasRoom(int64_t len, int64_t count = 1) const;
  // Whether the last write failed: until one succeeds, the disk is not to be counted on.
  bool Refusing() const { return refusing_; }

  // The number of a package queued now: the link numbers every package, in memory or not, so
  // that the files keep the queue's order whichever of them are written.
  uint64_t TakeSeq() { return next_seq_++; }
  // Writes pkg as the last waiting file, numbered seq (taken after every waiting one). 0, or
  // -1 (logged) when it could not be written.
  int32_t Append(const common::TLVPackage& pkg, uint64_t seq);
  // The same under a number taken now.
  int32_t Append(const common::TLVPackage& pkg) { return Append(pkg, TakeSeq()); }
  // Writes pkg as the file numbered seq, of a package the link holds in memory ahead of every
  // waiting file: it does not join them, and Remove takes it once it has gone out. 0, or -1
  // (logged).
  int32_t Prepend(const common::TLVPackage& pkg, uint64_t seq);
  // Reads the first file not loaded yet into pkg and gives its number; the file stays until
  // Remove. A file that does not hold one whole frame is logged, removed and skipped. 0, or
  // -1 when no file is left.
  int32_t Load(common::TLVPackage& pkg, uint64_t& seq);
  // Removes the file of a loaded package (its payload len bytes), once it has gone out or
  // has been dropped; one the system does not let go is logged and tried again by RemoveAgain.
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
  struct Entry {
    uint64_t seq;
    int64_t len;  // payload bytes; not known yet for the first unsized_ entries
  };
  std::string PathOf(uint64_t seq) const { return dir_ + FileName(seq); }
  int32_t Write(const common::TLVPackage& pkg, uint64_t seq);
  // Removes the file of number seq, counted in disk_cost_ with cost; one that stays is
  // logged and kept for RemoveAgain, still counted.
  void RemoveFile(uint64_t seq, int64_t cost);
  // Takes one listed name: a package file joins waiting_, a temporary one is removed.
  void TakeName(std::string_view name);

  bool open_ = false;
  bool refusing_ = false;  // the last write failed
  std::string dir_;
  int64_t max_bytes_ = kMaxBytes;
  uint64_t block_size_ = 0;    // of the file system, learned at Open
  std::deque<Entry> waiting_;  // files not loaded yet, in order
  int64_t waiting_bytes_ = 0;  // their payload bytes
  int64_t disk_cost_ = 0;      // DiskCost of every sized file, loaded ones included
  // For the next package; a spool that an earlier worker left goes on after its last file.
  uint64_t next_seq_ = uint64_t{1} << 40;
  // Taking over what an earlier worker left.
  platform::DirectoryListing listing_;
  size_t list_step_ = kListStep;
  bool listing_done_ = true;
  size_t unsized_ = 0;  // entries at the front of waiting_ whose sizes are not known yet
  struct Stuck {
    uint64_t seq;
    int64_t cost;  // what it counts in disk_cost_
  };
  std::deque<Stuck> unremoved_;  // files whose removal failed
};

}  // namespace server

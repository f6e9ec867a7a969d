// The send queue's part on disk: packages that do not fit the in-memory queue wait here, one
// file per package (the frame as it goes on the wire) in a directory only the owner may read,
// named by a sequence number that keeps their order, also across workers. A file is written
// whole under a temporary name and renamed before it counts as queued; it is removed only
// once its package has gone out whole. The link owns one (ServerTalk), under its queue mutex;
// not thread-safe on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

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

  // Makes dir (ending with the separator) a private directory and takes over the files that
  // an earlier worker left there, oldest first; half-written temporary files go. max_bytes:
  // the bound of the files (tests give a small one). 0, or -1 (logged): the queue stays
  // closed and takes nothing.
  int32_t Open(const std::string& dir, int64_t max_bytes = kMaxBytes);
  bool IsOpen() const { return open_; }

  // Files not loaded yet, and their bytes.
  size_t Count() const { return waiting_.size(); }
  int64_t Bytes() const { return waiting_bytes_; }
  bool Empty() const { return waiting_.empty(); }
  // Whether the file of a package of len payload bytes stays within the bound (every file
  // that has not gone out counted as it lies on disk) and leaves kReservePercent of the file
  // system's bytes and files free.
  bool HasRoom(int64_t len) const;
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
  // has been dropped.
  void Remove(uint64_t seq, int64_t len);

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
    int64_t len;  // payload bytes
  };
  std::string PathOf(uint64_t seq) const { return dir_ + FileName(seq); }
  int32_t Write(const common::TLVPackage& pkg, uint64_t seq);

  bool open_ = false;
  bool refusing_ = false;  // the last write failed
  std::string dir_;
  int64_t max_bytes_ = kMaxBytes;
  uint64_t block_size_ = 0;    // of the file system, learned at Open
  std::deque<Entry> waiting_;  // files not loaded yet, in order
  int64_t waiting_bytes_ = 0;  // their payload bytes
  int64_t disk_cost_ = 0;      // DiskCost of every file, loaded ones included
  // For the next package; a spool that an earlier worker left goes on after its last file.
  uint64_t next_seq_ = uint64_t{1} << 40;
};

}  // namespace server

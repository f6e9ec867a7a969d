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

namespace server {

class SpillQueue {
 public:
  // Bound of the files waiting, and the share of the file system (in percent) that is always
  // left free.
  static constexpr int64_t kMaxBytes = int64_t{1} << 30;
  static constexpr int kReservePercent = 5;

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
  // Whether a package of len payload bytes stays within the bound (loaded files that have
  // not gone out yet included) and leaves kReservePercent of the file system free.
  bool HasRoom(int64_t len) const;

  // Writes pkg as the last file. 0, or -1 (logged) when it could not be written.
  int32_t Append(const common::TLVPackage& pkg);
  // Writes pkg as a file before every other one (a package that was already on its way),
  // setting seq to its number. 0, or -1 (logged).
  int32_t Prepend(const common::TLVPackage& pkg, uint64_t& seq);
  // Reads the first file not loaded yet into pkg and gives its number; the file stays until
  // Remove. A file that does not hold one whole frame is logged, removed and skipped. 0, or
  // -1 when no file is left.
  int32_t Load(common::TLVPackage& pkg, uint64_t& seq);
  // Removes the file of a loaded package (its payload len bytes), once it has gone out or
  // has been dropped.
  void Remove(uint64_t seq, int64_t len);

  // The file name of number seq, for tests.
  static std::string FileName(uint64_t seq);

 private:
  struct Entry {
    uint64_t seq;
    int64_t len;  // payload bytes
  };
  std::string PathOf(uint64_t seq) const { return dir_ + FileName(seq); }
  int32_t Write(const common::TLVPackage& pkg, uint64_t seq);

  bool open_ = false;
  std::string dir_;
  int64_t max_bytes_ = kMaxBytes;
  std::deque<Entry> waiting_;  // files not loaded yet, in order
  int64_t waiting_bytes_ = 0;  // their payload bytes
  int64_t disk_bytes_ = 0;     // payload bytes of every file, loaded ones included
  // Numbers start far from both ends, so that packages can be put before the first one.
  uint64_t first_seq_ = uint64_t{1} << 40;  // of the first file
  uint64_t next_seq_ = uint64_t{1} << 40;   // for the next Append
};

}  // namespace server

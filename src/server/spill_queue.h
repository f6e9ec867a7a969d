// The send queue's part on disk: packages that do not fit the in-memory queue wait here, one
// file per package (the frame as it goes on the wire) in a directory only the owner may read,
// named by a sequence number that keeps their order, also across workers. A file is written
// whole under a temporary name and renamed before it counts as queued; it is removed only
// once its package has gone out whole. The link owns one (ServerTalk), under its queue mutex;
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
  // Bound of the files waiting, and the share of the file system (in percent) that is always
  // left free.
  static constexpr int64_t kMaxBytes = int64_t{1} << 30;
  static constexpr int kReservePercent = 5;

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
  // puts the files in order and opens the queue. True while names are left.
  bool ListOn();
  // Learns the sizes of up to max_files files taken over whose sizes are not known yet.
  void LearnSizes(size_t max_files);

  // Files not loaded yet, and the bytes of those whose sizes are known.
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
    int64_t len;  // payload bytes; not known yet for the first unsized_ entries
  };
  std::string PathOf(uint64_t seq) const { return dir_ + FileName(seq); }
  int32_t Write(const common::TLVPackage& pkg, uint64_t seq);
  // Takes one listed name: a package file joins waiting_, a temporary one is removed.
  void TakeName(std::string_view name);

  bool open_ = false;
  std::string dir_;
  int64_t max_bytes_ = kMaxBytes;
  std::deque<Entry> waiting_;  // files not loaded yet, in order
  int64_t waiting_bytes_ = 0;  // their payload bytes
  int64_t disk_bytes_ = 0;     // payload bytes of every file, loaded ones included
  // Numbers start far from both ends, so that packages can be put before the first one.
  uint64_t first_seq_ = uint64_t{1} << 40;  // of the first file
  uint64_t next_seq_ = uint64_t{1} << 40;   // for the next Append
  // Taking over what an earlier worker left.
  platform::DirectoryListing listing_;
  size_t list_step_ = kListStep;
  bool listing_done_ = true;
  size_t unsized_ = 0;  // entries at the front of waiting_ whose sizes are not known yet
};

}  // namespace server

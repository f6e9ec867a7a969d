#include "server/spill_queue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "common/logger.h"
#include "platform/platform.h"

namespace server {

namespace {

constexpr const char* kSuffix = ".pkg";
constexpr size_t kDigits = 20;
// Results carry job output: for the owner only.
constexpr uint32_t kFileMode = 0600;
// Sizes learnt at once after a take-over: a small spool shows its whole size from the start.
constexpr size_t kLearnAtOnce = 1024;

// The number of a package file's name; false for any other name.
bool SeqOf(std::string_view name, uint64_t& seq) {
  if (name.size() != kDigits + 4 || name.compare(kDigits, 4, kSuffix) != 0) return false;
  seq = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    seq = seq * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return true;
}

}  // namespace

std::string SpillQueue::FileName(uint64_t seq) {
  char name[kDigits + 8];
  std::snprintf(name, sizeof(name), "%020" PRIu64 "%s", seq, kSuffix);
  return name;
}

int32_t SpillQueue::Open(const std::string& dir, int64_t max_bytes, size_t list_step) {
  std::string err;
  if (platform::MakePrivateDirectory(dir, err) != 0 || listing_.Open(dir, err) != 0) {
    LOG_PRINT(LOG_WARN, "send queue on disk unusable: %s", err.c_str());
    return -1;
  }
  dir_ = dir;
  max_bytes_ = max_bytes;
  platform::FileSystemRoom room;
  if (platform::FileSystemSpace(dir_, room) == 0) block_size_ = room.block_size;
  list_step_ = std::max<size_t>(list_step, 1);
  listing_done_ = false;
  ListOn();
  return 0;
}

bool SpillQueue::ListOn() {
  if (listing_done_) return false;
  if (listing_.Next(list_step_, [this](std::string_view name) { TakeName(name); }) ==
      list_step_) {
    return true;
  }
  listing_done_ = true;
  std::sort(found_.begin(), found_.end(),
            [](const Found& a, const Found& b) { return a.seq < b.seq; });
  if (!found_.empty()) {
    next_seq_ = found_.back().seq + 1;
    if (found_.size() <= kLearnAtOnce) {
      int64_t bytes = 0;
      for (Found& file : found_) {
        file.len = LearnSize(file.seq);
        bytes += file.len;
      }
      LOG_PRINT(LOG_INFO, "send queue on disk holds %d packages(%" PRId64 " bytes)",
                static_cast<int>(found_.size()), bytes);
    } else {
      LOG_PRINT(LOG_INFO, "send queue on disk holds %d packages, their sizes learnt in steps",
                static_cast<int>(found_.size()));
    }
  }
  open_ = true;
  return false;
}

std::deque<SpillQueue::Found> SpillQueue::TakeFound() {
  std::deque<Found> found;
  if (listing_done_) found.swap(found_);
  return found;
}

void SpillQueue::TakeName(std::string_view name) {
  uint64_t seq = 0;
  if (SeqOf(name, seq)) {
    found_.push_back({seq, kUnsized});
    return;
  }
  std::string err;
  // A temporary file of a write that never ended.
  if (name[0] == '.' && platform::RemoveFile(dir_ + std::string(name), err) != 0) {
    LOG_PRINT(LOG_WARN, "%s", err.c_str());
  }
}

int64_t SpillQueue::LearnSize(uint64_t seq) {
  const int64_t size = platform::RegularFileSize(PathOf(seq));
  // Read logs and skips what holds no frame.
  const int64_t len = std::max<int64_t>(size - common::TLVPackage::kHeaderLen, 0);
  disk_cost_ += DiskCost(len, block_size_);
  return len;
}

int64_t SpillQueue::DiskCost(int64_t len, uint64_t block_size) {
  const int64_t block = block_size != 0 ? static_cast<int64_t>(block_size) : 4096;
  const int64_t frame = len + static_cast<int64_t>(common::TLVPackage::kHeaderLen);
  // Small files still take a whole block each: a million of them take gigabytes.
  return (frame + block - 1) / block * block + kFileCost;
}

bool SpillQueue::LeavesReserve(const platform::FileSystemRoom& room, int64_t cost) {
  const uint64_t bytes = static_cast<uint64_t>(cost);
  if (room.available_bytes < bytes ||
      room.available_bytes - bytes < room.total_bytes / 100 * kReservePercent) {
    return false;
  }
  // A file system out of files refuses every new one, whatever bytes it has left.
  return room.total_files == 0 ||
         (room.available_files >= 1 &&
          room.available_files - 1 >= room.total_files * kReservePercent / 100);
}

bool SpillQueue::HasRoom(int64_t len, int64_t count) const {
  const int64_t cost = DiskCost(len, block_size_) * count;
  if (!open_ || disk_cost_ + cost > max_bytes_) return false;
  platform::FileSystemRoom room;
  return platform::FileSystemSpace(dir_, room) == 0 && LeavesReserve(room, cost);
}

int32_t SpillQueue::Write(const common::TLVPackage& pkg, uint64_t seq) {
  if (!open_) return -1;
  std::string err;
  // Renamed into place once written: a worker that ends at any point leaves the file whole or
  // not at all. Not synced: a power loss may cut it, which Read notices.
  if (platform::ReplaceFileUnsynced(PathOf(seq), pkg.Serialize(), kFileMode, err) != 0) {
    LOG_PRINT(LOG_WARN, "send queue on disk: %s", err.c_str());
    refusing_ = true;
    return -1;
  }
  refusing_ = false;
  disk_cost_ += DiskCost(static_cast<int64_t>(pkg.GetPayload().size()), block_size_);
  return 0;
}

int32_t SpillQueue::Read(uint64_t seq, int64_t len, common::TLVPackage& pkg) {
  const std::string path = PathOf(seq);
  std::string data;
  std::string err;
  bool whole = false;
  if (platform::ReadRegularFile(path, common::TLVPackage::kMaxFrameLen, data, err) == 0) {
    common::TLVPackage header;
    // Exactly one frame, which the link would send.
    whole = data.size() >= common::TLVPackage::kHeaderLen &&
            header.DecodeHeaderFrom(data.data()) == data.size() &&
            header.magicNumber == common::TLVPackage::kMagic && pkg.ParseFrom(std::move(data));
  } else if (err.empty()) {
    err = "no such file";
  }
  if (whole) {
    // A file whose size was not known counts from now on.
    if (len == kUnsized) {
      disk_cost_ += DiskCost(static_cast<int64_t>(pkg.GetPayload().size()), block_size_);
    }
    return 0;
  }
  LOG_PRINT(LOG_WARN, "send queue on disk: %s holds no whole package, skipped%s%s",
            path.c_str(), err.empty() ? "" : ": ", err.c_str());
  RemoveFile(seq, len == kUnsized ? 0 : DiskCost(len, block_size_));
  return -1;
}

void SpillQueue::Remove(uint64_t seq, int64_t len) { RemoveFile(seq, DiskCost(len, block_size_)); }

void SpillQueue::RemoveFile(uint64_t seq, int64_t cost) {
  std::string err;
  if (platform::RemoveFile(PathOf(seq), err) != 0) {
    LOG_PRINT(LOG_WARN, "%s", err.c_str());
    // Left, it would go again from the next worker: tried until it goes.
    unremoved_.push_back({seq, cost});
    return;
  }
  disk_cost_ -= cost;
}

void SpillQueue::RemoveAgain() {
  while (!unremoved_.empty()) {
    const Stuck stuck = unremoved_.front();
    std::string err;
    // Logged once, at the first failure: a disk that stays read-only is not logged each pass.
    if (platform::RemoveFile(PathOf(stuck.seq), err) != 0) return;
    disk_cost_ -= stuck.cost;
    unremoved_.pop_front();
  }
}
}  // namespace server

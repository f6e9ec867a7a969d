#include "server/send_log.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <utility>

#include "common/config.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/ws_client.h"

namespace server {

int32_t SendLog::Enqueue(common::TLVPackage pkg, SendPriority priority, const DropTag& tag) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  const int64_t max_bytes = config->GetMaxMsgResideSize();
  const size_t max_count = static_cast<size_t>(config->GetMaxMsgQueueSize());
  common::MutexGuard guard(mutex_);
  ++total_;
  drops_.Offered(tag);
  // A fresh package (type 0, nothing in it) never goes to a job server: its builder refused
  // the frame as too long and said so.
  if (pkg.GetType() == common::MSG_INNER && pkg.GetPayload().empty()) {
    Dropped(tag);
    return 0;
  }
  Entry entry;
  entry.progress = priority == SendPriority::kProgress;
  entry.heartbeat = priority == SendPriority::kPlain;
  entry.len = static_cast<int32_t>(pkg.GetPayload().size());
  entry.payload.reset(new Payload{std::move(pkg), tag});
  const int64_t len = entry.len;
  if (len > max_len_) max_len_ = static_cast<int32_t>(len);
  if (!entry.heartbeat) entry.seq = spill_.TakeSeq();
  // 64 bits: the sum of two lengths near the limit must not wrap into acceptance.
  const auto fits = [&] {
    return queued_bytes_ + len <= max_bytes && MemoryCount() < max_count;
  };
  const bool result = priority == SendPriority::kFinal || priority == SendPriority::kAnswer;
  // A result that is to wait (the link is down, or packages wait to be written ahead of it)
  // waits on disk alone: memory holds only what goes out next, and what is on its way.
  const bool waits = sent_ < head_ || !connected_;
  if (!entry.heartbeat && spill_.IsOpen()) {
    if (!BehindDisk() && fits() && !(result && waits)) {
      // A result is on disk too until the peer has acknowledged it: even a worker that is
      // killed while the library or the system holds it leaves it to the next one.
      if (result && spill_.HasRoom(len) && spill_.Write(entry.payload->pkg, entry.seq) == 0) {
        entry.on_disk = true;
      }
    } else if (priority != SendPriority::kFinal && !spill_.HasRoom(len)) {
      LOG_PRINT(LOG_WARN, "send queue on disk is full(%d packages), discard",
                static_cast<int>(cold_));
      Dropped(tag);
      return 0;
    } else if (FlushBehind() && Cool(entry)) {
      // Results and progress go on on disk once memory is full, and stay behind what waits
      // there already.
      log_.push_back(std::move(entry));
      ++cold_;
      return 0;
    }
    // The disk has no room or refused it: memory's rules keep what they can, in its place.
  }
  // An answer takes the room of progress only when that makes room enough; a final result
  // takes whatever there is.
  const bool sheds =
      priority == SendPriority::kFinal ||
      (priority == SendPriority::kAnswer && queued_bytes_ - progress_bytes_ + len <= max_bytes &&
       MemoryCount() - progress_count_ < max_count);
  if (!fits() && sheds) {
    ShedProgress(len, max_bytes, max_count, priority != SendPriority::kFinal);
  }
  if (priority == SendPriority::kFinal) {
    if (!fits()) {
      LOG_PRINT(LOG_WARN, "final result queued past the bounds(%" PRId64 "+%" PRId64
                " bytes, %d packages)", queued_bytes_, len, static_cast<int>(MemoryCount()));
    }
  } else if (queued_bytes_ + len > max_bytes) {
    LOG_PRINT(LOG_WARN, "total msg size too large(%d>%d), discard",
              static_cast<int>(queued_bytes_ + len), static_cast<int>(max_bytes));
    Dropped(tag);
    return 0;
  } else if (MemoryCount() >= max_count) {
    LOG_PRINT(LOG_WARN, "send queue is full(%d), discard", static_cast<int>(MemoryCount()));
    Dropped(tag);
    return 0;
  }
  Count(entry, 1);
  // Heartbeats belong to their connection: they go ahead of what waits on disk; the rest
  // behind it.
  if (entry.heartbeat) {
    log_.insert(log_.begin() + static_cast<std::ptrdiff_t>(head_), std::move(entry));
    ++head_;
  } else {
    log_.push_back(std::move(entry));
    Rejoin();
  }
  return 0;
}

bool SendLog::HasRoomForFinal(int32_t running) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  const int64_t max_bytes = config->GetMaxMsgResideSize();
  const size_t max_count = static_cast<size_t>(config->GetMaxMsgQueueSize());
  // Each running job may still queue a final as long as a frame may be.
  constexpr int64_t kLongestFinal =
      int64_t{common::TLVPackage::kMaxFrameLen} - int64_t{common::TLVPackage::kHeaderLen};
  common::MutexGuard guard(mutex_);
  // A disk that refused the last write is not counted on until one succeeds.
  if (spill_.IsOpen() && !spill_.Refusing() &&
      spill_.HasRoom(kLongestFinal, std::max<int64_t>(running, 0) + 1)) {
    return true;
  }
  return queued_bytes_ - progress_bytes_ < max_bytes &&
         MemoryCount() - progress_count_ < max_count;
}

int32_t SendLog::OpenSpool(const std::string& dir, int64_t max_bytes, size_t list_step) {
  common::MutexGuard guard(mutex_);
  if (spill_.Open(dir, max_bytes, list_step) != 0) return -1;
  TakeFound();
  return 0;
}

void SendLog::Save() {
  common::MutexGuard guard(mutex_);
  if (!spill_.IsOpen()) return;
  int32_t saved = 0;
  int64_t bytes = 0;
  const size_t cold_before = cold_;
  const int64_t queued_before = queued_bytes_;
  FlushBehind();
  saved += static_cast<int32_t>(cold_ - cold_before);
  bytes += queued_before - queued_bytes_;
  // Each under its own number: the order stays. Heartbeats belong to their connection and
  // stay out.
  for (size_t i = 0; i < head_; ++i) {
    Entry& entry = log_[i];
    if (entry.on_disk || entry.payload->pkg.GetType() != common::MSG_JOB_RESP) continue;
    if (spill_.Write(entry.payload->pkg, entry.seq) != 0) break;
    entry.on_disk = true;
    ++saved;
    bytes += entry.len;
  }
  LOG_PRINT(LOG_INFO, "send queue kept on disk(%d packages, %" PRId64 " bytes from memory)", saved,
            bytes);
}

void SendLog::Rejoin() {
  if (cold_ == 0 && !spill_.TakingOver()) head_ = log_.size();
}

bool SendLog::Cool(Entry& entry) {
  if (!spill_.HasRoom(entry.len) || spill_.Write(entry.payload->pkg, entry.seq) != 0) {
    return false;
  }
  entry.payload.reset();
  entry.on_disk = true;
  // The file does not say whose output it carries.
  entry.progress = false;
  cold_bytes_ += entry.len;
  return true;
}

bool SendLog::FlushBehind() {
  // Oldest first, and none past one the disk refused: the files keep the queue's order.
  while (head_ + cold_ < log_.size()) {
    Entry& entry = log_[head_ + cold_];
    Count(entry, -1);
    if (!Cool(entry)) {
      Count(entry, 1);
      return false;
    }
    ++cold_;
  }
  return true;
}

bool SendLog::LoadNext() {
  // One at a time, as the writer reaches it: what waits for a link that takes nothing stays
  // on disk.
  while (cold_ > 0) {
    Entry& entry = log_[head_];
    const bool sized = entry.len != kUnsized;
    if (sized) {
      cold_bytes_ -= entry.len;
    } else {
      --unsized_;
    }
    auto payload = std::make_unique<Payload>();
    --cold_;
    if (spill_.Read(entry.seq, sized ? entry.len : SpillQueue::kUnsized, payload->pkg) == 0) {
      entry.len = static_cast<int32_t>(payload->pkg.GetPayload().size());
      entry.payload = std::move(payload);
      Count(entry, 1);
      ++head_;
      break;
    }
    // Logged and removed: nothing whole was there to send.
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(head_));
  }
  Rejoin();
  return sent_ < head_;
}

void SendLog::LearnSizes(size_t max_files) {
  common::MutexGuard guard(mutex_);
  // From the back of the files not sized yet, while LoadNext takes them from the front.
  for (size_t n = 0; n < max_files && unsized_ > 0; ++n, --unsized_) {
    Entry& entry = log_[head_ + unsized_ - 1];
    entry.len = static_cast<int32_t>(spill_.LearnSize(entry.seq));
    cold_bytes_ += entry.len;
  }
}

void SendLog::RemoveAgain() {
  common::MutexGuard guard(mutex_);
  spill_.RemoveAgain();
}

void SendLog::PopFront() {
  Entry& entry = log_.front();
  Count(entry, -1);
  if (entry.on_disk) spill_.Remove(entry.seq, entry.len);
  if (entry.sent != Sent::kNot) --sent_;
  log_.pop_front();
  --head_;
}

void SendLog::Dropped(const DropTag& tag) {
  ++discard_;
  drops_.Dropped(tag);
}

void SendLog::Count(const Entry& entry, int sign) {
  queued_bytes_ += sign * int64_t{entry.len};
  if (!entry.progress) return;
  progress_bytes_ += sign * int64_t{entry.len};
  if (sign > 0) {
    ++progress_count_;
  } else {
    --progress_count_;
  }
}

template <typename Drop>
size_t SendLog::RemoveIf(size_t begin, size_t end, Drop drop) {
  size_t kept = begin;
  for (size_t i = begin; i < end; ++i) {
    if (drop(log_[i])) continue;
    if (kept != i) log_[kept] = std::move(log_[i]);
    ++kept;
  }
  log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(kept),
             log_.begin() + static_cast<std::ptrdiff_t>(end));
  return end - kept;
}

void SendLog::ShedProgress(int64_t len, int64_t max_bytes, size_t max_count,
                              bool all_or_none) {
  const auto sheddable = [this](const Entry& entry) {
    // What is on its way stays: the library or the system holds it. What is on disk alone
    // is never shed.
    return entry.progress && entry.payload && entry.sent == Sent::kNot &&
           drops_.Sheddable(entry.payload->tag);
  };
  const int64_t bytes_before = queued_bytes_;
  const size_t count_before = MemoryCount();
  if (all_or_none) {
    int64_t bytes = 0;
    size_t count = 0;
    for (const Entry& entry : log_) {
      if (!sheddable(entry)) continue;
      bytes += entry.len;
      ++count;
    }
    if (bytes_before - bytes + len > max_bytes || count_before - count >= max_count) return;
  }
  size_t count = count_before;
  const auto shed = [&](const Entry& entry) {
    if (queued_bytes_ + len <= max_bytes && count < max_count) return false;
    if (!sheddable(entry)) return false;
    Count(entry, -1);
    --count;
    Dropped(entry.payload->tag);
    return true;
  };
  // Oldest first: the head, then what the disk refused behind the files.
  head_ -= RemoveIf(sent_, head_, shed);
  RemoveIf(head_ + cold_, log_.size(), shed);
  Rejoin();
  if (count < count_before) {
    LOG_PRINT(LOG_WARN, "shed %d progress messages(%" PRId64 " bytes) for a result",
              static_cast<int>(count_before - count), bytes_before - queued_bytes_);
  }
}

void SendLog::SetConnected(bool connected) {
  common::MutexGuard guard(mutex_);
  connected_ = connected;
}

int32_t SendLog::GetTotal() {
  common::MutexGuard guard(mutex_);
  return total_;
}

int32_t SendLog::GetFinish() {
  common::MutexGuard guard(mutex_);
  return finish_;
}

int32_t SendLog::GetDiscard() {
  common::MutexGuard guard(mutex_);
  return discard_;
}

int32_t SendLog::GetMaxLen() {
  common::MutexGuard guard(mutex_);
  return max_len_;
}

int32_t SendLog::GetLeftCount() {
  common::MutexGuard guard(mutex_);
  return static_cast<int32_t>(log_.size() + spill_.FoundCount());
}

int32_t SendLog::GetLeftLen() {
  common::MutexGuard guard(mutex_);
  return static_cast<int32_t>(std::min<int64_t>(queued_bytes_ + cold_bytes_, INT32_MAX));
}

bool SendLog::Empty() {
  common::MutexGuard guard(mutex_);
  return log_.empty() && !spill_.TakingOver();
}

bool SendLog::TakeOverStep() {
  common::MutexGuard guard(mutex_);
  if (spill_.ListOn()) return true;
  TakeFound();
  return false;
}

void SendLog::TakeFound() {
  std::deque<SpillQueue::Found> found = spill_.TakeFound();
  if (found.empty()) {
    Rejoin();
    return;
  }
  // What was queued meanwhile waited behind, in memory alone: its numbers follow the files'.
  for (size_t i = head_; i < log_.size(); ++i) log_[i].seq = spill_.TakeSeq();
  // From the last, each let go as it is taken: a million of them are not held twice.
  for (; !found.empty(); found.pop_back()) {
    const SpillQueue::Found& file = found.back();
    Entry entry;
    entry.seq = file.seq;
    entry.len = static_cast<int32_t>(file.len);
    entry.on_disk = true;
    if (file.len == SpillQueue::kUnsized) {
      entry.len = kUnsized;
      ++unsized_;
    } else {
      cold_bytes_ += file.len;
    }
    log_.insert(log_.begin() + static_cast<std::ptrdiff_t>(head_), std::move(entry));
    ++cold_;
  }
  Rejoin();
}

int32_t SendLog::SendOne(const FrameWriter& write) {
  common::MutexGuard guard(mutex_);
  // Part of the one before is still with the library: the next one waits.
  if (sent_ > 0 && log_[sent_ - 1].sent == Sent::kHanded) return 0;
  if (sent_ == head_ && !LoadNext()) return 0;
  Entry& entry = log_[sent_];
  const common::TLVPackage& pkg = entry.payload->pkg;
  const int64_t n = static_cast<int64_t>(pkg.FrameLen());
  if (!common::WsClient::FitsOneMessage(pkg.FrameLen())) {
    // Nothing of it was written, and nothing of what follows it.
    Count(entry, -1);
    if (entry.on_disk) spill_.Remove(entry.seq, entry.len);
    Dropped(entry.payload->tag);
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(sent_));
    --head_;
    return -1;
  }
  const int32_t written = write(pkg);
  if (written < n) {
    LOG_PRINT(LOG_WARN, "send failed, %d<%d, left:%d", static_cast<int>(written),
              static_cast<int>(n), static_cast<int>(log_.size() - sent_ - 1));
    return -1;
  }
  entry.sent = Sent::kHanded;
  ++sent_;
  return 0;
}

void SendLog::Settle(bool holds_unsent, const common::WireState& wire) {
  common::MutexGuard guard(mutex_);
  Handed(holds_unsent);
  Acknowledge(wire);
}

void SendLog::Handed(bool holds_unsent) {
  common::MutexGuard guard(mutex_);
  if (sent_ == 0 || holds_unsent) return;
  Entry& last = log_[sent_ - 1];
  if (last.sent == Sent::kHanded) last.sent = Sent::kWritten;
}

void SendLog::Acknowledge(const common::WireState& wire) {
  // Read after every frame marked now left the library: each ends at or before it.
  for (size_t i = sent_; i > 0 && log_[i - 1].payload->mark == kNoMark; --i) {
    Entry& entry = log_[i - 1];
    if (entry.sent == Sent::kWritten) entry.payload->mark = wire.written;
  }
  while (sent_ > 0 && log_.front().sent == Sent::kWritten) {
    const int64_t mark = log_.front().payload->mark;
    bool acked = true;
    if (wire.acked >= 0 && mark >= 0) {
      acked = wire.acked >= mark;
    } else if (wire.unacked >= 0) {
      acked = wire.unacked == 0;
    }
    // Where the system says nothing, a frame it has taken counts as acknowledged.
    if (!acked) break;
    PopFront();
    ++finish_;
  }
}

void SendLog::ConnectionEnded(const common::WireState& closed) {
  common::MutexGuard guard(mutex_);
  // What the job server's side acknowledged before the close arrived: not sent again. Only
  // on its acknowledged count: a reset connection's unsent bytes are gone, not acknowledged.
  if (closed.acked >= 0) Acknowledge(closed);
  // What the system had not had acknowledged may not have arrived whole: the next
  // connection sends all of it again, in its place. A heartbeat is this connection's alone.
  head_ -= RemoveIf(0, head_, [this](Entry& entry) {
    if (entry.heartbeat) {
      Count(entry, -1);
      Dropped(entry.payload->tag);
      return true;
    }
    entry.sent = Sent::kNot;
    entry.payload->mark = kNoMark;
    return false;
  });
  sent_ = 0;
  Rejoin();
}

}  // namespace server

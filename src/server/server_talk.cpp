#include "server/server_talk.h"

#include <apr_time.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>

#include "common/config.h"
#include "common/constants.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/proxy_attempts.h"
#include "common/singleton.h"
#include "common/sock_address.h"
#include "common/utils.h"
#include "platform/platform.h"
#include "server/handler_registry.h"
#include "server/master.h"
#include "server/message_wrapper.h"

namespace server {

namespace {

constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kIdleWaitUs = 3 * kUsPerSec;       // before Connect on an idle link
constexpr int64_t kCandidateWaitUs = 3 * kUsPerSec;  // before each candidate
constexpr int64_t kBusyPassUs = 10000;               // packages wait on a connected link
constexpr int64_t kQuietPassUs = 500000;
constexpr int32_t kFirstHbLow = 60;  // the second heartbeat 60 to 119 s after the first
constexpr int32_t kFirstHbHigh = 120;
constexpr int32_t kHbIntervalSec = 120;
constexpr const char* kConnectedKey = "server_connected=";
// How long SaveQueue waits for the link to settle acknowledgements, and how often it looks.
constexpr int64_t kSaveSettleUs = kUsPerSec;
constexpr int64_t kSaveSettlePollUs = 5000;

common::WsEndpoint EndpointOf(const common::ServerAddrInfo& server) {
  const std::string& base_dir = common::Singleton<common::Config>::GetInstance()->GetBaseDir();
  return common::WsEndpoint{server.host, server.port, server.proxy_host, server.proxy_port,
                            platform::CaBundlePath(base_dir + common::PKI_DIR + "ca.pem")};
}

}  // namespace

ServerTalk::ServerTalk()
    : reconnect_(false),
      write_([this](const common::TLVPackage& pkg) { return client_.WriteFrame(pkg); }),
      holds_unsent_([this] { return client_.HoldsUnsent(); }),
      wire_([this] { return client_.Wire(); }),
      closed_wire_([this] { return client_.ClosedWire(); }),
      client_(&ServerTalk::WsCallback, this, /*reads_messages=*/true) {}

ServerTalk::~ServerTalk() {
  Stop();
  Join();
}

int32_t ServerTalk::Enqueue(common::TLVPackage pkg, SendPriority priority, const DropTag& tag) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  const int64_t max_bytes = config->GetMaxMsgResideSize();
  const size_t max_count = static_cast<size_t>(config->GetMaxMsgQueueSize());
  common::MutexGuard guard(queue_mutex_);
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
  const bool waits = sent_ < head_ || state_ != common::STATE_CONNECTED;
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

bool ServerTalk::HasRoomForFinal(int32_t running) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  const int64_t max_bytes = config->GetMaxMsgResideSize();
  const size_t max_count = static_cast<size_t>(config->GetMaxMsgQueueSize());
  // Each running job may still queue a final as long as a frame may be.
  constexpr int64_t kLongestFinal =
      int64_t{common::TLVPackage::kMaxFrameLen} - int64_t{common::TLVPackage::kHeaderLen};
  common::MutexGuard guard(queue_mutex_);
  // A disk that refused the last write is not counted on until one succeeds.
  if (spill_.IsOpen() && !spill_.Refusing() &&
      spill_.HasRoom(kLongestFinal, std::max<int64_t>(running, 0) + 1)) {
    return true;
  }
  return queued_bytes_ - progress_bytes_ < max_bytes &&
         MemoryCount() - progress_count_ < max_count;
}

int32_t ServerTalk::OpenSpool(const std::string& dir, int64_t max_bytes, size_t list_step) {
  common::MutexGuard guard(queue_mutex_);
  if (spill_.Open(dir, max_bytes, list_step) != 0) return -1;
  TakeFound();
  return 0;
}

void ServerTalk::SaveQueue() {
  // Two passes of the link thread, the second begun after this call: each settles what the
  // job server's side has acknowledged by then. Bounded: a busy link thread costs at most
  // a few packages sent twice.
  saving_.store(true);
  if (running_.load()) {
    const uint64_t seen = passes_.load();
    const int64_t give_up = apr_time_now() + kSaveSettleUs;
    while (running_.load() && passes_.load() < seen + 2 && apr_time_now() < give_up) {
      apr_sleep(kSaveSettlePollUs);
    }
  }
  common::MutexGuard guard(queue_mutex_);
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

void ServerTalk::Rejoin() {
  if (cold_ == 0 && !spill_.TakingOver()) head_ = log_.size();
}

bool ServerTalk::Cool(Entry& entry) {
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

bool ServerTalk::FlushBehind() {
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

bool ServerTalk::LoadNext() {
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

void ServerTalk::LearnSizes(size_t max_files) {
  // From the back of the files not sized yet, while LoadNext takes them from the front.
  for (size_t n = 0; n < max_files && unsized_ > 0; ++n, --unsized_) {
    Entry& entry = log_[head_ + unsized_ - 1];
    entry.len = static_cast<int32_t>(spill_.LearnSize(entry.seq));
    cold_bytes_ += entry.len;
  }
}

void ServerTalk::PopFront() {
  Entry& entry = log_.front();
  Count(entry, -1);
  if (entry.on_disk) spill_.Remove(entry.seq, entry.len);
  if (entry.sent != Sent::kNot) --sent_;
  log_.pop_front();
  --head_;
}

void ServerTalk::Dropped(const DropTag& tag) {
  ++discard_;
  drops_.Dropped(tag);
}

void ServerTalk::Count(const Entry& entry, int sign) {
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
size_t ServerTalk::RemoveIf(size_t begin, size_t end, Drop drop) {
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

void ServerTalk::ShedProgress(int64_t len, int64_t max_bytes, size_t max_count,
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

void ServerTalk::SetReconnect(bool reconnect) { reconnect_.store(reconnect); }

bool ServerTalk::TakeReconnect() { return reconnect_.exchange(false); }

common::ServerAddrInfo ServerTalk::GetServerAddrInfo() {
  common::MutexGuard guard(queue_mutex_);
  return server_;
}

void ServerTalk::SetServerAddrInfo(const common::ServerAddrInfo& server) {
  common::MutexGuard guard(queue_mutex_);
  server_ = server;
}

common::CONNECT_STATE ServerTalk::GetState() {
  common::MutexGuard guard(queue_mutex_);
  return state_;
}

int64_t ServerTalk::GetConnectTime() {
  common::MutexGuard guard(queue_mutex_);
  return connect_time_;
}

int32_t ServerTalk::GetTotal() {
  common::MutexGuard guard(queue_mutex_);
  return total_;
}

int32_t ServerTalk::GetFinish() {
  common::MutexGuard guard(queue_mutex_);
  return finish_;
}

int32_t ServerTalk::GetDiscard() {
  common::MutexGuard guard(queue_mutex_);
  return discard_;
}

int32_t ServerTalk::GetMaxLen() {
  common::MutexGuard guard(queue_mutex_);
  return max_len_;
}

int32_t ServerTalk::GetLeftCount() {
  common::MutexGuard guard(queue_mutex_);
  return static_cast<int32_t>(log_.size() + spill_.FoundCount());
}

int32_t ServerTalk::GetLeftLen() {
  common::MutexGuard guard(queue_mutex_);
  return static_cast<int32_t>(std::min<int64_t>(queued_bytes_ + cold_bytes_, INT32_MAX));
}

bool ServerTalk::QueueEmpty() {
  common::MutexGuard guard(queue_mutex_);
  return log_.empty() && !spill_.TakingOver();
}

void ServerTalk::SetState(common::CONNECT_STATE state) {
  common::MutexGuard guard(queue_mutex_);
  state_ = state;
}

bool ServerTalk::TakeOverStep() {
  common::MutexGuard guard(queue_mutex_);
  if (spill_.ListOn()) return true;
  TakeFound();
  return false;
}

void ServerTalk::TakeFound() {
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

void ServerTalk::Run() {
  running_.store(true);
  while (!IsStopped() && TakeOverStep()) {
  }
  while (!IsStopped()) {
    if (GetState() == common::STATE_IDLE) {
      if (SleepUnlessStopped(kIdleWaitUs)) break;
      Connect();
    }
    const int64_t pause = Pass();
    passes_.fetch_add(1);
    SleepUnlessStopped(pause);
  }
  running_.store(false);
}

int64_t ServerTalk::Pass() {
  // What the system still holds at the end is saved for the next worker: it must not go out
  // after the process has gone, as well.
  if (saving_.load()) client_.ResetOnClose();
  Heartbeat();
  client_.Service();
  if (!client_.HasConnection()) DestroyVhost();
  const bool connected = GetState() == common::STATE_CONNECTED;
  if (connected) Settle(holds_unsent_());
  {
    common::MutexGuard guard(queue_mutex_);
    LearnSizes(kSizesPerPass);
    spill_.RemoveAgain();
  }
  // A frame the library still holds part of is still queued, and so is what waits for its
  // acknowledgement: the pace stays busy to see it come.
  const bool queued = connected && !QueueEmpty();
  if (queued) client_.RequestWrite();
  return PassPauseUs(connected, queued);
}

int64_t ServerTalk::PassPauseUs(bool connected, bool queued) {
  return connected && queued ? kBusyPassUs : kQuietPassUs;
}

int32_t ServerTalk::Connect() {
  if (GetState() != common::STATE_IDLE) return 0;
  reconnect_.store(false);
  std::vector<ServerInfo> servers;
  common::Singleton<Master>::GetInstance()->GetServerList(servers);
  if (servers.empty()) return 0;
  LOG_PRINT(LOG_INFO, "[Agent->Server] begin connect......");
  std::vector<common::SockAddress> proxies;
  common::Singleton<common::Config>::GetInstance()->GetProxies(proxies);
  TryCandidates(BuildCandidates(std::move(servers), std::move(proxies)));
  return 0;
}

ServerTalk::Candidates ServerTalk::BuildCandidates(std::vector<ServerInfo> servers,
                                                   std::vector<common::SockAddress> proxies) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  common::ShuffleWithRand(proxies);
  common::ShuffleWithRand(servers);
  Candidates candidates;
  // Every pairing is listed, so no visit ends the walk.
  common::TryEachTarget(servers, proxies,
                        [&](const ServerInfo& server, const common::SockAddress* proxy) {
                          common::ServerAddrInfo candidate;
                          candidate.host = server.outer_ip;
                          candidate.port = server.outer_port;
                          if (proxy != nullptr) {
                            candidate.proxy_host = proxy->ip;
                            candidate.proxy_port = proxy->port;
                          }
                          candidates.push_back(candidate);
                          return false;
                        });
  return candidates;
}

int32_t ServerTalk::TryCandidates(const Candidates& candidates) {
  const common::ServerAddrInfo* chosen = nullptr;
  for (const common::ServerAddrInfo& candidate : candidates) {
    if (SleepUnlessStopped(kCandidateWaitUs)) return -1;
    if (ws_connect(candidate) == 0) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen == nullptr) {
    LOG_PRINT(LOG_WARN, "connect to all server failed:%d", static_cast<int>(candidates.size()));
    return -1;
  }
  ConnectionStarted(*chosen);
  return 0;
}

void ServerTalk::ConnectionStarted(const common::ServerAddrInfo& chosen) {
  SetServerAddrInfo(chosen);
  common::Singleton<common::Config>::GetInstance()->UpdateKey(
      kConnectedKey + chosen.ToString(), kConnectedKey);
  {
    common::MutexGuard guard(queue_mutex_);
    state_ = common::STATE_CONNECTING;
    connect_time_ = apr_time_now();
  }
  first_hb_ = true;
}

int32_t ServerTalk::Heartbeat() { return Heartbeat(apr_time_now()); }

int32_t ServerTalk::Heartbeat(int64_t now_us) {
  if (GetState() != common::STATE_CONNECTED) return 0;
  int32_t interval = kHbIntervalSec;
  if (first_hb_) {
    interval = common::RandomInRange(kFirstHbLow, kFirstHbHigh);
    first_hb_ = false;
    LOG_PRINT(LOG_INFO, "do first heart beat, intv:%d", interval);
  } else {
    // Due at its time, or at once when the clock went back so far that it would be late.
    const bool due = next_hb_time_ <= now_us || next_hb_time_ - now_us >= kHbIntervalSec * kUsPerSec;
    if (!due) return 0;
    LOG_PRINT(LOG_INFO, "do heart beat, intv:%d", interval);
  }
  next_hb_time_ = now_us + static_cast<int64_t>(interval) * kUsPerSec;
  common::TLVPackage pkg;
  MessageWrapper::WrapAgentHB(pkg);
  Enqueue(std::move(pkg));
  return 0;
}

int32_t ServerTalk::ws_init() { return client_.CreateContext(); }

int32_t ServerTalk::ws_connect(const common::ServerAddrInfo& server) {
  return client_.Connect(EndpointOf(server), server.ToString());
}

int ServerTalk::WsCallback(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in,
                           size_t len) {
  return common::WsClient::HandleCallback(wsi, reason, in, len);
}

void ServerTalk::OnEstablished() { SetState(common::STATE_CONNECTED); }

int32_t ServerTalk::OnWriteable() {
  if (TakeReconnect()) {
    LOG_PRINT(LOG_INFO, "will reconnect to server...");
    return -1;
  }
  // A job server that has gone already would swallow the package: keep it for the next
  // connection instead.
  if (!QueueEmpty() && client_.PeerClosed()) {
    LOG_PRINT(LOG_WARN, "job server gone, close before sending");
    return -1;
  }
  // The queue is being saved: what is not written now goes with the next worker.
  if (!saving_.load()) SendPass(apr_time_now);
  return 0;
}

int32_t ServerTalk::OnRecv(std::string message) {
  constexpr size_t kHeaderLen = common::TLVPackage::kHeaderLen;
  const size_t len = message.size();
  if (len < kHeaderLen) {
    LOG_PRINT(LOG_WARN, "recv:%d<%d", static_cast<int>(len), static_cast<int>(kHeaderLen));
    return -1;
  }
  // In 64 bits: lengths whose sum passes 32 bits are too long, never a short frame.
  const uint64_t frame_len = recv_pkg_.DecodeHeaderFrom(message.data());
  if (recv_pkg_.magicNumber != common::TLVPackage::kMagic) {
    LOG_PRINT(LOG_WARN, "magicNumber wrong! %d", static_cast<int>(recv_pkg_.magicNumber));
    recv_pkg_.Reset();
    return -1;
  }
  if (!common::TLVPackage::CheckFrameLen(frame_len)) {
    recv_pkg_.Reset();
    return -1;
  }
  if (len < frame_len) {
    LOG_PRINT(LOG_WARN, "already recv:%d, should recv:%d", static_cast<int>(len),
              static_cast<int>(frame_len));
    recv_pkg_.Reset();
    return -1;
  }
  recv_pkg_.ParseFrom(std::move(message));
  const std::string& payload = recv_pkg_.GetPayload();
  // Escaped where it lies: a head of megabytes is not copied for a log line.
  const std::string_view pub_head = std::string_view(payload).substr(
      0, std::min<size_t>(recv_pkg_.pubHeadLen, payload.size()));
  LOG_PRINT(LOG_INFO, "[Server->Agent] agent recv [%d,%d,%d,%d,%d] pubHead:%s",
            static_cast<int>(recv_pkg_.type), static_cast<int>(recv_pkg_.msgId),
            static_cast<int>(recv_pkg_.pubHeadLen), static_cast<int>(recv_pkg_.midLen),
            static_cast<int>(recv_pkg_.bodyLen), common::EscapeForLog(pub_head).c_str());
  if (dispatch_) {
    dispatch_(recv_pkg_);
  } else {
    common::Singleton<HandlerRegistry>::GetInstance()->Dispatch(std::move(recv_pkg_));
  }
  recv_pkg_.Reset();
  return 0;
}

int32_t ServerTalk::SendPass(const Clock& now) {
  {
    common::MutexGuard guard(queue_mutex_);
    Handed(holds_unsent_());
  }
  const int64_t start = now();
  int32_t count = 0;
  int64_t bytes = 0;
  const FrameWriter counted = [this, &count, &bytes](const common::TLVPackage& pkg) {
    ++count;
    bytes += static_cast<int64_t>(pkg.FrameLen());
    return write_(pkg);
  };
  int32_t result = 0;
  while (count < kPassPackages && bytes < kPassBytes && now() - start < kPassUs) {
    const int32_t before = count;
    if (SendOne(counted) != 0) {
      result = -1;
      break;
    }
    // Nothing to write, or one still on its way.
    if (count == before) break;
    // What the system did not take goes out as the connection becomes writeable again; until
    // then nothing follows the frame.
    const bool holds = holds_unsent_();
    // Taken whole: where the stream stands now is where this frame ends, so that it is
    // released as soon as its own bytes are acknowledged, not those of the whole pass.
    const common::WireState wire = holds ? common::WireState{} : wire_();
    common::MutexGuard guard(queue_mutex_);
    Handed(holds);
    if (holds) break;
    Acknowledge(wire);
  }
  // A frame the library held part of is marked once it has passed all of it on.
  if (count > 0) Settle(holds_unsent_());
  return result;
}

int32_t ServerTalk::SendOne(const FrameWriter& write) {
  common::MutexGuard guard(queue_mutex_);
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

void ServerTalk::Settle(bool holds_unsent) {
  const common::WireState wire = wire_();
  common::MutexGuard guard(queue_mutex_);
  Handed(holds_unsent);
  Acknowledge(wire);
}

void ServerTalk::Handed(bool holds_unsent) {
  if (sent_ == 0 || holds_unsent) return;
  Entry& last = log_[sent_ - 1];
  if (last.sent == Sent::kHanded) last.sent = Sent::kWritten;
}

void ServerTalk::Acknowledge(const common::WireState& wire) {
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

int32_t ServerTalk::OnDisconnect() {
  const common::WireState wire = closed_wire_();
  {
    common::MutexGuard guard(queue_mutex_);
    // What the job server's side acknowledged before the close arrived: not sent again. Only
    // on its acknowledged count: a reset connection's unsent bytes are gone, not acknowledged.
    if (wire.acked >= 0) Acknowledge(wire);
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
  SetState(common::STATE_IDLE);
  return 0;
}

int32_t ServerTalk::DestroyVhost() {
  client_.DestroyVhost();
  return 0;
}

}  // namespace server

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
  Queued item{std::move(pkg), priority == SendPriority::kProgress,
              priority == SendPriority::kPlain};
  item.tag = tag;
  // A fresh package (type 0, nothing in it) never goes to a job server: its builder refused
  // the frame as too long and said so.
  if (item.pkg.GetType() == common::MSG_INNER && item.pkg.GetPayload().empty()) {
    Dropped(item);
    return 0;
  }
  const int64_t len = static_cast<int64_t>(item.pkg.GetPayload().size());
  if (len > max_len_) max_len_ = static_cast<int32_t>(len);
  item.seq = spill_.TakeSeq();
  // 64 bits: the sum of two lengths near the limit must not wrap into acceptance.
  const auto fits = [&] {
    return queued_bytes_ + len <= max_bytes && MemoryCount() < max_count;
  };
  const bool result = priority == SendPriority::kFinal || priority == SendPriority::kAnswer;
  // A result that is to wait (the link is down, or packages wait to be written ahead of it)
  // waits on disk alone: memory holds only what goes out next, and what is on its way.
  const bool waits = sent_ < send_queue_.size() || state_ != common::STATE_CONNECTED;
  if (priority != SendPriority::kPlain && spill_.IsOpen()) {
    if (!BehindDisk() && fits() && !(result && waits)) {
      // A result is on disk too until the peer has acknowledged it: even a worker that is
      // killed while the library or the system holds it leaves it to the next one.
      if (result && spill_.HasRoom(len) && spill_.Prepend(item.pkg, item.seq) == 0) {
        item.on_disk = true;
      }
    } else if (priority != SendPriority::kFinal && !spill_.HasRoom(len)) {
      LOG_PRINT(LOG_WARN, "send queue on disk is full(%d packages), discard",
                static_cast<int>(spill_.Count()));
      Dropped(item);
      return 0;
    } else if (FlushBehind() && spill_.HasRoom(len) && spill_.Append(item.pkg, item.seq) == 0) {
      // Results and progress go on on disk once memory is full, and stay behind what waits
      // there already.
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
    Dropped(item);
    return 0;
  } else if (MemoryCount() >= max_count) {
    LOG_PRINT(LOG_WARN, "send queue is full(%d), discard", static_cast<int>(MemoryCount()));
    Dropped(item);
    return 0;
  }
  // Heartbeats belong to their connection: they go ahead of what waits on disk.
  std::deque<Queued>& to =
      priority != SendPriority::kPlain && BehindDisk() ? behind_ : send_queue_;
  to.push_back(std::move(item));
  Count(to.back(), 1);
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

int32_t ServerTalk::OpenSpool(const std::string& dir, int64_t max_bytes) {
  common::MutexGuard guard(queue_mutex_);
  return spill_.Open(dir, max_bytes);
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
  const size_t behind_before = behind_.size();
  const int64_t queued_before = queued_bytes_;
  FlushBehind();
  saved += static_cast<int32_t>(behind_before - behind_.size());
  bytes += queued_before - queued_bytes_;
  // Each under its own number, which lies before every waiting file: the order stays.
  // Heartbeats belong to their connection and stay out.
  for (Queued& item : send_queue_) {
    if (item.on_disk || item.pkg.GetType() != common::MSG_JOB_RESP) continue;
    if (spill_.Prepend(item.pkg, item.seq) != 0) break;
    item.on_disk = true;
    ++saved;
    bytes += static_cast<int64_t>(item.pkg.GetPayload().size());
  }
  LOG_PRINT(LOG_INFO, "send queue kept on disk(%d packages, %" PRId64 " bytes from memory)", saved,
            bytes);
}

bool ServerTalk::BehindDisk() const { return !spill_.Empty() || !behind_.empty(); }

size_t ServerTalk::MemoryCount() const { return send_queue_.size() + behind_.size(); }

bool ServerTalk::FlushBehind() {
  // Oldest first, and none past one the disk refused: the files keep the queue's order.
  while (!behind_.empty()) {
    Queued& item = behind_.front();
    if (!spill_.HasRoom(static_cast<int64_t>(item.pkg.GetPayload().size())) ||
        spill_.Append(item.pkg, item.seq) != 0) {
      return false;
    }
    Count(item, -1);
    behind_.pop_front();
  }
  return true;
}

void ServerTalk::Refill() {
  // One at a time, as memory runs out of packages to write: what waits for a link that takes
  // nothing stays on disk.
  if (sent_ < send_queue_.size()) return;
  Queued item;
  if (spill_.Load(item.pkg, item.seq) == 0) {
    item.on_disk = true;
    send_queue_.push_back(std::move(item));
    Count(send_queue_.back(), 1);
    return;
  }
  // What a take-over still lists comes first.
  if (spill_.TakingOver()) return;
  // The files ahead of them have been loaded: what the disk refused follows.
  std::move(behind_.begin(), behind_.end(), std::back_inserter(send_queue_));
  behind_.clear();
}

void ServerTalk::PopFront() {
  Queued& item = send_queue_.front();
  Count(item, -1);
  if (item.on_disk) spill_.Remove(item.seq, static_cast<int64_t>(item.pkg.GetPayload().size()));
  if (item.sent != Sent::kNot) --sent_;
  send_queue_.pop_front();
}

void ServerTalk::Dropped(const Queued& item) {
  ++discard_;
  drops_.Dropped(item.tag);
}

void ServerTalk::Count(const Queued& item, int sign) {
  const int64_t len = static_cast<int64_t>(item.pkg.GetPayload().size());
  queued_bytes_ += sign * len;
  if (!item.progress) return;
  progress_bytes_ += sign * len;
  if (sign > 0) {
    ++progress_count_;
  } else {
    --progress_count_;
  }
}

void ServerTalk::ShedProgress(int64_t len, int64_t max_bytes, size_t max_count,
                              bool all_or_none) {
  const auto sheddable = [this](const Queued& item) {
    // What is on its way stays: the library or the system holds it.
    return item.progress && item.sent == Sent::kNot && drops_.Sheddable(item.tag);
  };
  const int64_t bytes_before = queued_bytes_;
  const size_t count_before = MemoryCount();
  if (all_or_none) {
    int64_t bytes = 0;
    size_t count = 0;
    for (const std::deque<Queued>* part : {&send_queue_, &behind_}) {
      for (const Queued& item : *part) {
        if (!sheddable(item)) continue;
        bytes += static_cast<int64_t>(item.pkg.GetPayload().size());
        ++count;
      }
    }
    if (bytes_before - bytes + len > max_bytes || count_before - count >= max_count) return;
  }
  size_t count = count_before;
  // One pass over each part, oldest first, that keeps the order of what stays.
  for (std::deque<Queued>* part : {&send_queue_, &behind_}) {
    auto kept = part->begin();
    for (auto it = part->begin(); it != part->end(); ++it) {
      const bool room = queued_bytes_ + len <= max_bytes && count < max_count;
      if (!room && sheddable(*it)) {
        Count(*it, -1);
        --count;
        Dropped(*it);
        continue;
      }
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    part->erase(kept, part->end());
  }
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
  return static_cast<int32_t>(MemoryCount() + spill_.Count());
}

int32_t ServerTalk::GetLeftLen() {
  common::MutexGuard guard(queue_mutex_);
  return static_cast<int32_t>(std::min<int64_t>(queued_bytes_ + spill_.Bytes(), INT32_MAX));
}

bool ServerTalk::QueueEmpty() {
  common::MutexGuard guard(queue_mutex_);
  return send_queue_.empty() && behind_.empty() && spill_.Empty();
}

void ServerTalk::SetState(common::CONNECT_STATE state) {
  common::MutexGuard guard(queue_mutex_);
  state_ = state;
}

bool ServerTalk::TakeOverStep() {
  common::MutexGuard guard(queue_mutex_);
  if (spill_.ListOn()) return true;
  // What was queued meanwhile waited behind the files listed; its numbers follow theirs now.
  for (Queued& item : behind_) item.seq = spill_.TakeSeq();
  return false;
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
    spill_.LearnSizes(kSizesPerPass);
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
  if (sent_ > 0 && send_queue_[sent_ - 1].sent == Sent::kHanded) return 0;
  Refill();
  if (sent_ == send_queue_.size()) return 0;
  Queued& item = send_queue_[sent_];
  const common::TLVPackage& pkg = item.pkg;
  const int64_t n = static_cast<int64_t>(pkg.FrameLen());
  if (!common::WsClient::FitsOneMessage(pkg.FrameLen())) {
    // Nothing of it was written, and nothing of what follows it.
    Count(item, -1);
    if (item.on_disk) spill_.Remove(item.seq, static_cast<int64_t>(pkg.GetPayload().size()));
    Dropped(item);
    send_queue_.erase(send_queue_.begin() + static_cast<std::ptrdiff_t>(sent_));
    return -1;
  }
  const int32_t written = write(pkg);
  if (written < n) {
    LOG_PRINT(LOG_WARN, "send failed, %d<%d, left:%d", static_cast<int>(written),
              static_cast<int>(n),
              static_cast<int>(send_queue_.size() - sent_ - 1 + spill_.Count()));
    return -1;
  }
  item.sent = Sent::kHanded;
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
  Queued& last = send_queue_[sent_ - 1];
  if (last.sent == Sent::kHanded) last.sent = Sent::kWritten;
}

void ServerTalk::Acknowledge(const common::WireState& wire) {
  // Read after every frame marked now left the library: each ends at or before it.
  for (size_t i = sent_; i > 0 && send_queue_[i - 1].mark == kNoMark; --i) {
    Queued& item = send_queue_[i - 1];
    if (item.sent == Sent::kWritten) item.mark = wire.written;
  }
  while (sent_ > 0 && send_queue_.front().sent == Sent::kWritten) {
    const int64_t mark = send_queue_.front().mark;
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
    auto kept = send_queue_.begin();
    for (auto it = send_queue_.begin(); it != send_queue_.end(); ++it) {
      if (it->heartbeat) {
        Count(*it, -1);
        Dropped(*it);
        continue;
      }
      it->sent = Sent::kNot;
      it->mark = kNoMark;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    send_queue_.erase(kept, send_queue_.end());
    sent_ = 0;
  }
  SetState(common::STATE_IDLE);
  return 0;
}

int32_t ServerTalk::DestroyVhost() {
  client_.DestroyVhost();
  return 0;
}

}  // namespace server

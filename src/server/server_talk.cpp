#include "server/server_talk.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/singleton.h"

namespace server {

ServerTalk::ServerTalk() : reconnect_(false) {}

int32_t ServerTalk::Enqueue(const common::TLVPackage& pkg) {
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  const int64_t max_bytes = config->GetMaxMsgResideSize();
  const size_t max_count = static_cast<size_t>(config->GetMaxMsgQueueSize());
  common::MutexGuard guard(queue_mutex_);
  ++total_;
  const int64_t len = static_cast<int64_t>(pkg.GetPayload().size());
  if (len > max_len_) max_len_ = static_cast<int32_t>(len);
  // 64 bits: the sum of two lengths near the limit must not wrap into acceptance.
  if (queued_bytes_ + len > max_bytes) {
    LOG_PRINT(LOG_WARN, "total msg size too large(%d>%d), discard",
              static_cast<int>(queued_bytes_ + len), static_cast<int>(max_bytes));
    ++discard_;
    return 0;
  }
  if (send_queue_.size() >= max_count) {
    LOG_PRINT(LOG_WARN, "send queue is full(%d), discard", static_cast<int>(send_queue_.size()));
    ++discard_;
    return 0;
  }
  send_queue_.push_back(pkg);
  queued_bytes_ += static_cast<int32_t>(len);
  return 0;
}

void ServerTalk::SetReconnect(bool reconnect) { reconnect_.store(reconnect); }

bool ServerTalk::TakeReconnect() { return reconnect_.exchange(false); }

ServerAddrInfo ServerTalk::GetServerAddrInfo() {
  common::MutexGuard guard(queue_mutex_);
  return server_;
}

void ServerTalk::SetServerAddrInfo(const ServerAddrInfo& server) {
  common::MutexGuard guard(queue_mutex_);
  server_ = server;
}

CONNECT_STATE ServerTalk::GetState() {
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
  return static_cast<int32_t>(send_queue_.size());
}

int32_t ServerTalk::GetLeftLen() {
  common::MutexGuard guard(queue_mutex_);
  return queued_bytes_;
}

}  // namespace server

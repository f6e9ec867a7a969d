#include "server/server_talk.h"

namespace server {

ServerTalk::ServerTalk() : reconnect_(false) {}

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

}  // namespace server

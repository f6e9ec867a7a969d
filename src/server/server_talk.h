// The worker's link to a job server. One instance per process (Singleton<ServerTalk>). Other
// threads see only copies of its state taken under queue_mutex_, and ask it to reconnect
// through an atomic flag.
#pragma once

#include <atomic>

#include "common/mutex.h"
#include "server/server_addr_info.h"

namespace server {

class ServerTalk {
 public:
  ServerTalk();
  ServerTalk(const ServerTalk&) = delete;
  ServerTalk& operator=(const ServerTalk&) = delete;

  // Asks the link to drop its connection and connect again (true), or withdraws the request.
  // Any thread; the master reporter calls it when the link's proxy left the proxy list.
  void SetReconnect(bool reconnect);
  // Link thread: whether a reconnect was asked for, clearing the request.
  bool TakeReconnect();

  // A copy of the candidate of the last connection started; the defaults ("[:33554]") before
  // the first. Any thread.
  ServerAddrInfo GetServerAddrInfo();
  // Link thread: records the candidate whose connection it starts.
  void SetServerAddrInfo(const ServerAddrInfo& server);

 private:
  // Recursive, so that a library callback reached from a send under it may take it again.
  common::Mutex queue_mutex_;
  ServerAddrInfo server_;  // guarded by queue_mutex_
  std::atomic<bool> reconnect_;
};

}  // namespace server

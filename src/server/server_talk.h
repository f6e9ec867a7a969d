// The worker's link to a job server. One instance per process (Singleton<ServerTalk>). Other
// threads see only copies of its state taken under queue_mutex_, and ask it to reconnect
// through an atomic flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/mutex.h"
#include "common/tlv_package.h"
#include "server/server_addr_info.h"

namespace server {

// State of the link, shown by GetStatus as ConnectState.
enum CONNECT_STATE : int32_t {
  STATE_IDLE = 0,
  STATE_CONNECTING = 1,
  STATE_CONNECTED = 2,
};

class ServerTalk {
 public:
  ServerTalk();
  ServerTalk(const ServerTalk&) = delete;
  ServerTalk& operator=(const ServerTalk&) = delete;

  // Offers a package for sending; it waits in the send queue until the link writes it, also
  // across reconnections. A package that would pass max_msg_reside_size bytes or
  // max_msg_queue_size packages is dropped with a WARN and counted in discard_. Any thread;
  // always 0.
  int32_t Enqueue(const common::TLVPackage& pkg);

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

  // Copies taken under queue_mutex_, for the control replies. Any thread.
  CONNECT_STATE GetState();
  int64_t GetConnectTime();
  int32_t GetTotal();
  int32_t GetFinish();
  int32_t GetDiscard();
  int32_t GetMaxLen();
  int32_t GetLeftCount();
  int32_t GetLeftLen();

 private:
  // Recursive, so that a library callback reached from a send under it may take it again.
  common::Mutex queue_mutex_;
  // Guarded by queue_mutex_:
  int32_t queued_bytes_ = 0;  // sum of the payload lengths in send_queue_
  std::deque<common::TLVPackage> send_queue_;
  CONNECT_STATE state_ = STATE_IDLE;
  int64_t connect_time_ = 0;  // microseconds since the epoch
  ServerAddrInfo server_;
  int32_t total_ = 0;    // packages offered to Enqueue
  int32_t finish_ = 0;   // packages written completely
  int32_t discard_ = 0;  // packages refused by Enqueue
  int32_t max_len_ = 0;  // largest payload offered to Enqueue

  std::atomic<bool> reconnect_;
};

}  // namespace server

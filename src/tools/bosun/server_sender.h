// The control tool's progress sender: a websocket link of its own to the job server that the
// daemon is connected to, carrying every progress line of an upgrade or uninstall as a job
// result package for the job id of -j. One instance per process (Singleton<ServerSender>).
// The main thread learns the address and queues lines; the sender's thread connects and
// writes them. The link is one-way: whatever the job server sends is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/connect_state.h"
#include "common/job_code.h"
#include "common/mutex.h"
#include "common/server_addr_info.h"
#include "common/thread_worker.h"
#include "common/tlv_package.h"
#include "common/ws_client.h"

namespace agent {

// The running state of this process's progress: one per process, made at the first Send.
struct ProgressRecord {
  int32_t code = 0;
  int32_t seq = 0;       // lines queued before this one
  int32_t totalLen = 0;  // length of every text queued so far, without the added line ends
  std::string message;   // the current text and "\n"
  int64_t startTime = 0;  // microseconds since the epoch of the first Send
};

class ServerSender : public common::ThreadWorker, private common::WsEvents {
 public:
  ServerSender();
  // Stops and joins the thread before anything it uses goes.
  ~ServerSender() override;

  // Main thread, before Start: learns the job server from the daemon's status (running this
  // tool with -e GetStatus), else from the configuration's server_connected. 0, or -1 when
  // no address was found.
  int32_t getServerAddrInfo();
  // Main thread: queues one progress line for the job of -j, whether or not the thread runs.
  // Always 0.
  int32_t Send(int32_t code, const std::string& text);
  // Fills pkg as the progress package of record: type 22, the public head and the body.
  // 0, or -1 (logged, pkg unchanged) when the frame would be too long for one message.
  static int32_t BuildPackage(const ProgressRecord& record, common::TLVPackage& pkg);

  // Main thread, at the end of the run: waits until every queued line has been written and
  // the library holds nothing more of it, or for at most timeout_us. True when nothing is left.
  bool WaitSent(int64_t timeout_us);

  // The sender's thread: connects while idle, services the link, writes queued packages;
  // 100 ms between passes, 10 ms while the library holds part of a frame.
  void Run() override;

  // A copy of the packages still waiting, oldest first. Any thread.
  std::deque<common::TLVPackage> Pending();

  // ---- The sender's thread (public so that tests can drive them) -----------------------
  // Writes one package as a frame; returns the bytes written (below the frame's length, or
  // negative, on failure).
  using FrameWriter = std::function<int32_t(const common::TLVPackage&)>;
  // Takes the first queued package and writes it (a failed write is logged and the package is
  // gone): 0, or -1 when it was dropped as too long. It stays in hand (WaitSent waits for it)
  // until Settle sees the library hold none of it.
  int32_t SendNext(const FrameWriter& write);
  // After each pass: whether the library still holds part of the package written last.
  // Returns it.
  bool Settle(bool holds_unsent);

 private:
  // The sender's thread. Each returns 0, or -1 on failure.
  int32_t Connect();
  int32_t Service();
  // Makes the library context (once); ws_connect also makes it when needed.
  int32_t ws_init();
  // Starts a connection to server (context, vhost, client; logged). 0 or -1.
  int32_t ws_connect(const common::ServerAddrInfo& server);
  // SendNext through the connection.
  int32_t SendNext();
  int32_t OnDisconnect();
  int32_t DestroyVhost();
  bool HasPending();
  // The library calls it inside Service, on the sender's thread: the shared WsClient
  // handling, which calls this sender's events.
  static int WsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                        size_t len);

  // common::WsEvents, on the sender's thread. The link is one-way: no messages are read.
  void OnWsEstablished() override { state_ = common::STATE_CONNECTED; }
  int32_t OnWsMessage(std::string&& /*message*/) override { return 0; }
  int32_t OnWsWriteable() override {
    SendNext();
    return 0;
  }
  void OnWsClosed() override { OnDisconnect(); }

  common::Mutex queue_mutex_;
  // Guarded by queue_mutex_:
  std::deque<common::TLVPackage> send_queue_;
  // A package taken from the queue may still be partly in the library: set when one is taken,
  // then after each pass whether the library still holds part of it.
  bool unsent_ = false;

  // Main thread only.
  std::unique_ptr<ProgressRecord> record_;

  // Sender's thread only.
  common::CONNECT_STATE state_ = common::STATE_IDLE;
  common::WsClient client_;  // context, vhost, relay and connection

  // Written by the main thread before Start, read afterwards.
  common::ServerAddrInfo server_;
};

}  // namespace agent

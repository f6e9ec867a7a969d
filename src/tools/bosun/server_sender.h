// The control tool's progress sender: a websocket link of its own to the job server that the
// daemon is connected to, carrying every progress line of an upgrade or uninstall as a job
// result package for the job id of -j. One instance per process (Singleton<ServerSender>).
// The main thread learns the address and queues lines; the sender's thread connects and
// writes them. The link is one-way: whatever the job server sends is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/connect_state.h"
#include "common/mutex.h"
#include "common/thread_worker.h"
#include "common/tlv_package.h"
#include "common/ws_client.h"

namespace agent {

// Result codes of a progress line.
enum JOB_CODE : int32_t {
  JOB_SUCCESS = 0,
  JOB_RUNNING = -2,
};

// The job server to connect to, and the SOCKS5 proxy it is reached through (none when
// proxy_host is empty).
struct ServerAddrInfo {
  static constexpr int32_t kDefaultPort = 33554;
  static constexpr int32_t kDefaultProxyPort = 32555;

  // "[host:port,proxy_host:proxy_port]", both parts always, for log lines.
  std::string ToString() const;
  // Reads the daemon's text, "[host:port]" or "[host:port,proxy_host:proxy_port]": the first
  // character is dropped whatever it is; a part without ":" leaves its fields as they were;
  // a port is the number of the digits that follow the ":".
  void Parse(const std::string& text);

  std::string host;
  std::string proxy_host;
  int32_t port = kDefaultPort;
  int32_t proxy_port = kDefaultProxyPort;
};

// The running state of this process's progress: one per process, made at the first Send.
struct ProgressRecord {
  int32_t code = 0;
  int32_t seq = 0;       // lines queued before this one
  int32_t totalLen = 0;  // length of every text queued so far, without the added line ends
  std::string message;   // the current text and "\n"
  int64_t startTime = 0;  // microseconds since the epoch of the first Send
};

class ServerSender : public common::ThreadWorker {
 public:
  // Frames longer than this, with the library's 16-byte headroom, are not written.
  static constexpr int64_t kMaxFrameWithHeadroom = 10485760;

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
  // Always 0.
  static int32_t BuildPackage(const ProgressRecord& record, common::TLVPackage& pkg);

  // Main thread, at the end of the run: waits until every queued line has been written, or
  // for at most timeout_us. True when nothing is left.
  bool WaitSent(int64_t timeout_us);

  // The sender's thread: connects while idle, services the link, writes queued packages.
  void Run() override;

  // A copy of the packages still waiting, oldest first. Any thread.
  std::deque<common::TLVPackage> Pending();

 private:
  // The sender's thread. Each returns 0, or -1 on failure.
  int32_t Connect();
  int32_t Service();
  int32_t ws_init();
  int32_t ws_connect(const ServerAddrInfo& server);
  // Writes the first queued package (a failed write is logged and the package is gone): 0, or
  // -1 when it was dropped as too long.
  int32_t SendNext();
  int32_t OnDisconnect();
  int32_t DestroyVhost();
  bool HasPending();
  // The library calls it inside Service, on the sender's thread; always 0.
  static int WsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                        size_t len);

  common::Mutex queue_mutex_;
  std::deque<common::TLVPackage> send_queue_;  // guarded by queue_mutex_

  // Main thread only.
  std::unique_ptr<ProgressRecord> record_;

  // Sender's thread only.
  lws* wsi_ = nullptr;  // the current connection; null when there is none
  common::CONNECT_STATE state_ = common::STATE_IDLE;
  common::WsClient client_;  // context, vhost and relay

  // Written by the main thread before Start, read afterwards.
  ServerAddrInfo server_;
};

}  // namespace agent

// The worker's link to a job server: a thread of its own that chooses a job server (directly
// or through a SOCKS5 proxy), keeps one TLS websocket to it, sends the agent heartbeat, hands
// every received frame to the handler registry and writes its send log (SendLog): at a
// writeable event, package after package while the system takes each whole, within a bound per
// pass so that reads are serviced between. One instance per process (Singleton<ServerTalk>).
// Other threads see only copies of its state taken under state_mutex_, reach the send log
// through the forwards below, and ask it to reconnect through an atomic flag.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/connect_state.h"
#include "common/mutex.h"
#include "common/sock_address.h"
#include "common/server_addr_info.h"
#include "common/thread_worker.h"
#include "common/tlv_package.h"
#include "common/ws_client.h"
#include "server/drop_ledger.h"
#include "server/master_records.h"
#include "server/send_log.h"
#include "server/send_priority.h"
#include "server/spill_queue.h"

namespace server {

class ServerTalk : public common::ThreadWorker, private common::WsEvents {
 public:
  // Where a well-framed received package goes; the handler registry unless a test says else.
  using Dispatcher = std::function<void(const common::TLVPackage&)>;
  // Writes one package as a frame; returns the bytes written (below the frame's length, or
  // negative, on failure).
  using FrameWriter = SendLog::FrameWriter;
  // Whether the library still holds part of the last frame written.
  using UnsentCheck = std::function<bool()>;
  // Where the connection's outgoing stream stands in the system (WsClient::Wire).
  using WireCheck = std::function<common::WireState()>;
  // The current time in microseconds.
  using Clock = std::function<int64_t()>;
  // One job server through one proxy (or directly), in the order they are to be tried.
  using Candidates = std::vector<common::ServerAddrInfo>;

  ServerTalk();
  // Stops and joins the thread; the library objects go with the members.
  ~ServerTalk() override;
  ServerTalk(const ServerTalk&) = delete;
  ServerTalk& operator=(const ServerTalk&) = delete;

  // Offers a package for sending (SendLog::Enqueue). Any thread; always 0.
  int32_t Enqueue(common::TLVPackage pkg, SendPriority priority = SendPriority::kPlain,
                  const DropTag& tag = {}) {
    return send_log_.Enqueue(std::move(pkg), priority, tag);
  }
  // The jobs' output the send log dropped. Any thread.
  DropLedger& Drops() { return send_log_.Drops(); }
  // Whether a job may start (SendLog::HasRoomForFinal). Any thread.
  bool HasRoomForFinal(int32_t running = 0) { return send_log_.HasRoomForFinal(running); }
  // Opens the send log's disk part (SendLog::OpenSpool); the rest of a large take-over is
  // listed by the link thread before it connects. Main thread, before Start. 0, or -1
  // (logged).
  int32_t OpenSpool(const std::string& dir, int64_t max_bytes = SpillQueue::kMaxBytes,
                    size_t list_step = SpillQueue::kListStep) {
    return send_log_.OpenSpool(dir, max_bytes, list_step);
  }
  // At an orderly end (self check, SIGTERM): lets the running link thread settle what the
  // job server's side has acknowledged (two passes, at most 1 s), then writes the results and
  // progress that wait in memory only to disk, each in its place in the queue, so that the
  // next worker sends them in order. Any thread but the link thread.
  void SaveQueue();

  // Asks the link to drop its connection and connect again (true), or withdraws the request.
  // Any thread; the master reporter calls it when the link's proxy left the proxy list.
  void SetReconnect(bool reconnect);
  // Link thread: whether a reconnect was asked for, clearing the request.
  bool TakeReconnect();

  // A copy of the candidate of the last connection started; the defaults ("[:33554]") before
  // the first. Any thread.
  common::ServerAddrInfo GetServerAddrInfo();
  // Link thread: records the candidate whose connection it starts.
  void SetServerAddrInfo(const common::ServerAddrInfo& server);

  // Copies taken under state_mutex_, for the control replies. Any thread.
  common::CONNECT_STATE GetState();
  int64_t GetConnectTime();
  // The send log's figures, for the control replies. Any thread.
  int32_t GetTotal() { return send_log_.GetTotal(); }
  int32_t GetFinish() { return send_log_.GetFinish(); }
  int32_t GetDiscard() { return send_log_.GetDiscard(); }
  int32_t GetMaxLen() { return send_log_.GetMaxLen(); }
  int32_t GetLeftCount() { return send_log_.GetLeftCount(); }
  int32_t GetLeftLen() { return send_log_.GetLeftLen(); }

  // What one writeable event writes at most (a first package always): then reads are
  // serviced again.
  static constexpr int32_t kPassPackages = 512;
  static constexpr int64_t kPassBytes = int64_t{4} << 20;
  static constexpr int64_t kPassUs = 25000;
  // Sizes of files taken over from an earlier worker learnt per pass.
  static constexpr size_t kSizesPerPass = 256;

  // The thread body: first the rest of the disk part's take-over (before any connection, so
  // that no job's result can come before what waits there), then while idle connect, and
  // Pass after Pass with the pause that each gives.
  void Run() override;
  // One pass: heartbeat, one service pass (writeable events write), settles a frame the
  // library has sent meanwhile and takes off what the job server's side has acknowledged,
  // learns some sizes of the disk part, tries again to remove files of packages that have gone
  // out, asks for a writeable event while packages wait to be written; the pause to take after
  // it (PassPauseUs).
  int64_t Pass();
  // The pause after a pass: 10 ms while a connected link has packages queued (those written
  // and not acknowledged yet among them), else 500 ms.
  static int64_t PassPauseUs(bool connected, bool queued);

  // ---- Link thread only (public so that tests can drive them one by one) ----------------

  // One step of the send log's take-over of its disk part (SendLog::TakeOverStep); true while
  // more is left.
  bool TakeOverStep() { return send_log_.TakeOverStep(); }

  // Chooses a job server and starts a connection to the first candidate that takes it
  // (BuildCandidates, then TryCandidates). Always 0.
  int32_t Connect();
  // The candidates from the master's job servers and the configured proxies, both shuffled:
  // server by server, each directly when there is no proxy, else through each proxy.
  static Candidates BuildCandidates(std::vector<ServerInfo> servers,
                                    std::vector<common::SockAddress> proxies);
  // Tries the candidates in order, 3 s apart, until a connection starts; records the one
  // that took it (server_, server_connected, STATE_CONNECTING). 0, or -1 when none did or the
  // link is stopping.
  int32_t TryCandidates(const Candidates& candidates);
  // Records the candidate whose connection has started: server_, the server_connected line,
  // STATE_CONNECTING and its time, and a first heartbeat due once the handshake completes.
  void ConnectionStarted(const common::ServerAddrInfo& chosen);
  // Queues the agent heartbeat when it is due on a connected link (the first one at once,
  // the second 60 to 119 s later, then every 120 s). now_us: the current time. Always 0.
  int32_t Heartbeat();
  int32_t Heartbeat(int64_t now_us);
  // Makes the library context (once); ws_connect also makes it when needed. 0 or -1.
  int32_t ws_init();
  // Makes the candidate's context and vhost and starts the client connection (logged). 0 or
  // -1.
  int32_t ws_connect(const common::ServerAddrInfo& server);
  // The "ws_tlv" protocol's callback: the shared WsClient handling, which calls this link's
  // events.
  static int WsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                        size_t len);
  // Checks one received message (at least a header, the magic, at most 10 MiB, the whole
  // frame) and dispatches its frame, whose payload takes the message's buffer over. 0, or
  // -1 (logged): the connection is to close.
  int32_t OnRecv(std::string message);
  // Writes queued packages one after another while the library takes each whole, up to
  // kPassPackages packages, kPassBytes bytes or kPassUs on now's clock; stops at one the
  // system took only in part, and writes nothing while one is on its way; then takes off what
  // has been acknowledged (one look at the wire). 0, or -1 as SendOne gives it.
  int32_t SendPass(const Clock& now);
  // Writes the send log's first package not written yet (SendLog::SendOne). 0 or -1.
  int32_t SendOne(const FrameWriter& write) { return send_log_.SendOne(write); }
  // Once the library holds none of the package on its way (holds_unsent false), marks where
  // its frame ends in the stream as the wire check tells it; then takes every package the job
  // server's side has acknowledged off the send log (SendLog::Settle).
  void Settle(bool holds_unsent);
  // The handshake completed.
  void OnEstablished();
  // The connection handle is gone: what was written and not acknowledged is to be sent again,
  // whole and in its place; the heartbeats queued for it go (counted in discard_).
  int32_t OnDisconnect();
  int32_t DestroyVhost();
  // Writeable event: a reconnect request closes the connection ("will reconnect to
  // server..."), so does a peer that has gone while packages wait; else SendPass. 0 or -1
  // (close).
  int32_t OnWriteable();

  // Tests: where received packages go instead of the handler registry.
  void SetDispatcher(Dispatcher dispatch) { dispatch_ = std::move(dispatch); }
  // Tests: where frames go instead of the library, and what stands for its unsent part.
  void SetWire(FrameWriter write, UnsentCheck holds_unsent) {
    write_ = std::move(write);
    holds_unsent_ = std::move(holds_unsent);
  }
  // Tests: what stands for the system's counts of the stream (all unknown: every frame the
  // library holds none of counts as acknowledged).
  void SetWireCheck(WireCheck wire) {
    wire_ = wire;
    closed_wire_ = std::move(wire);
  }

 private:
  // common::WsEvents, on the link thread.
  void OnWsEstablished() override { OnEstablished(); }
  int32_t OnWsMessage(std::string&& message) override { return OnRecv(std::move(message)); }
  int32_t OnWsWriteable() override { return OnWriteable(); }
  void OnWsClosed() override { OnDisconnect(); }

  // Records the link's state and tells the send log whether it is connected.
  void SetState(common::CONNECT_STATE state);

  // Everything offered for sending, until acknowledged; its own mutex.
  SendLog send_log_;
  common::Mutex state_mutex_;
  // Guarded by state_mutex_.
  common::CONNECT_STATE state_ = common::STATE_IDLE;
  int64_t connect_time_ = 0;  // microseconds since the epoch
  common::ServerAddrInfo server_;

  std::atomic<bool> reconnect_;
  // Passes the link thread has made, and whether it runs: SaveQueue waits for a pass or two,
  // so that what was acknowledged meanwhile is not saved to be sent again.
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> running_{false};
  // SaveQueue has begun: the link writes nothing more, and its connection resets as it closes.
  std::atomic<bool> saving_{false};

  // Link thread only:
  bool first_hb_ = false;     // the next heartbeat is the first of a new connection
  int64_t next_hb_time_ = 0;  // microseconds since the epoch
  common::TLVPackage recv_pkg_;
  Dispatcher dispatch_;
  FrameWriter write_;         // the library's WriteFrame unless a test says else
  UnsentCheck holds_unsent_;  // the library's HoldsUnsent unless a test says else
  WireCheck wire_;            // the library's Wire unless a test says else
  WireCheck closed_wire_;     // the library's ClosedWire unless a test says else
  // Last, so that the library objects (whose destruction calls back into this link) go
  // first.
  common::WsClient client_;
};

}  // namespace server

// The worker's link to a job server: a thread of its own that chooses a job server (directly
// or through a SOCKS5 proxy), keeps one TLS websocket to it, sends the agent heartbeat, hands
// every received frame to the handler registry and writes the send queue: at a writeable
// event, package after package while the system takes each whole, within a bound per pass so
// that reads are serviced between. One instance per process (Singleton<ServerTalk>). Other
// threads see only copies of its state taken under queue_mutex_, and ask it to reconnect
// through an atomic flag.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
#include "server/send_priority.h"
#include "server/spill_queue.h"

namespace server {

class ServerTalk : public common::ThreadWorker, private common::WsEvents {
 public:
  // Where a well-framed received package goes; the handler registry unless a test says else.
  using Dispatcher = std::function<void(const common::TLVPackage&)>;
  // Writes one package as a frame; returns the bytes written (below the frame's length, or
  // negative, on failure).
  using FrameWriter = std::function<int32_t(const common::TLVPackage&)>;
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

  // Offers a package for sending; it waits in the send queue until the job server's side has
  // acknowledged every byte of its frame, also across reconnections, in the order offered: a
  // connection that ends first takes what it had not had acknowledged back, to be sent again
  // whole, except heartbeats, which belong to their connection and go with it. The queue holds at most max_msg_reside_size
  // bytes and max_msg_queue_size packages in memory; with its disk part open (OpenSpool), a
  // result (kFinal, kAnswer) is on disk too from now until it is acknowledged, a
  // result or progress package beyond the memory bounds goes on on disk, and once packages
  // wait there, every later one joins them. Past the disk part's room a progress message or
  // answer is dropped with a WARN and counted in discard_. A package the disk has no room for
  // or refuses (logged) stays in memory, behind what waits on disk, and the memory's rules
  // hold, as without the disk part: a package that would pass the bounds is dropped with a
  // WARN and counted in discard_, unless its priority lets queued progress messages make room
  // (oldest first, each one counted in discard_); a kFinal package is queued even when they
  // cannot, so that no job's final result is ever lost. A package that holds no frame (its
  // builder refused it, and said so) is dropped and counted. A progress package's tag names
  // the job whose output it carries: dropped or shed, its bytes count against that job in
  // Drops(), and once the job's final result is built (DropLedger::TakeForFinal) it is no
  // longer shed. Moved into the queue: pass an rvalue to avoid a copy. Any thread; always 0.
  int32_t Enqueue(common::TLVPackage pkg, SendPriority priority = SendPriority::kPlain,
                  const DropTag& tag = {});
  // The jobs' output this queue dropped. Any thread.
  DropLedger& Drops() { return drops_; }
  // Whether a job may start (running: the jobs that run and may still queue a final result):
  // on disk while its last write succeeded and the finals of the running jobs and the new
  // one, each as long as a frame may be, stay within its bound and the file system's reserve
  // of bytes and files; else in memory, where the packages that stay once every queued
  // progress message is shed hold fewer than max_msg_reside_size bytes and
  // max_msg_queue_size packages. The job queue starts no job otherwise, so that final results
  // queued past the bounds stay few. Any thread.
  bool HasRoomForFinal(int32_t running = 0);
  // Opens the queue's disk part in dir (made private to the owner) and takes over what an
  // earlier worker left there, to be sent first (a large directory is listed on by the link
  // thread before it connects, list_step names at a time). max_bytes: the disk part's bound.
  // Main thread, before Start. 0, or -1 (logged): the queue then lives in memory only.
  int32_t OpenSpool(const std::string& dir, int64_t max_bytes = SpillQueue::kMaxBytes,
                    size_t list_step = SpillQueue::kListStep);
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

  // Copies taken under queue_mutex_, for the control replies. Any thread.
  common::CONNECT_STATE GetState();
  int64_t GetConnectTime();
  int32_t GetTotal();
  int32_t GetFinish();
  int32_t GetDiscard();
  int32_t GetMaxLen();
  int32_t GetLeftCount();
  int32_t GetLeftLen();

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

  // One step of the disk part's take-over; true while more is left. Once the listing is
  // through, the files found go ahead of what was queued meanwhile, which is numbered after
  // them.
  bool TakeOverStep();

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
  // Writes the first package not written yet, which stays queued until it is acknowledged;
  // nothing while the library holds part of the one before. When memory holds none that is
  // not written, the disk part refills it first. 0 (also when nothing is to be written) or -1
  // (a failed or short write: it stays to be written again; a frame too long for one message:
  // dropped and counted).
  int32_t SendOne(const FrameWriter& write);
  // Once the library holds none of the package on its way (holds_unsent false), marks where
  // its frame ends in the stream; then takes every package the job server's side has
  // acknowledged off the queue (its file too), counted as finished.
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

  // Where an entry stands on the current connection; one the job server's side has
  // acknowledged leaves the log.
  enum class Sent : uint8_t {
    kNot,      // waits to be written
    kHanded,   // written to the library, which may still hold part of it
    kWritten,  // with the system, until the peer acknowledges the stream up to mark
  };
  static constexpr int64_t kNoMark = -2;
  // What an entry holds while it is in memory.
  struct Payload {
    common::TLVPackage pkg;
    DropTag tag;             // whose output it carries
    int64_t mark = kNoMark;  // Wire().written once the library held none of its frame
  };
  // One package of the send queue. Small: a take-over may list a million.
  struct Entry {
    uint64_t seq = 0;  // its place, and its file's name; 0 for a heartbeat, never on disk
    int32_t len = 0;   // payload bytes; kUnsized for a file taken over and not sized yet
    Sent sent = Sent::kNot;
    bool progress = false;   // may be shed for a result (never once on disk alone)
    bool heartbeat = false;  // belongs to the connection it was queued on
    bool on_disk = false;    // its file stays until it is acknowledged
    std::unique_ptr<Payload> payload;  // null: on disk alone
  };
  static constexpr int32_t kUnsized = -1;

  bool QueueEmpty();
  void SetState(common::CONNECT_STATE state);
  // Whether packages wait on disk, or a take-over still lists: a new one joins them, behind.
  // REQUIRES: queue_mutex_ held.
  bool BehindDisk() const { return cold_ > 0 || spill_.TakingOver(); }
  // Entries whose payload is in memory. REQUIRES: queue_mutex_ held.
  size_t MemoryCount() const { return log_.size() - cold_; }
  // Once a take-over's listing is through: the files found go ahead of what was queued
  // meanwhile, which is numbered after them. REQUIRES: queue_mutex_ held.
  void TakeFound();
  // Once nothing waits on disk, what the disk refused is the head's. REQUIRES: queue_mutex_
  // held.
  void Rejoin();
  // Writes the entries that the disk refused, behind what waits there, to it, oldest first, up
  // to one it has no room for or refuses; whether none is left. REQUIRES: queue_mutex_ held.
  bool FlushBehind();
  // Writes entry's payload to its file and lets memory go: it waits on disk alone.
  // REQUIRES: queue_mutex_ held; entry waits and is in memory.
  bool Cool(Entry& entry);
  // Adds an entry in memory to the queue's figures (sign 1) or takes it out of them (-1).
  // REQUIRES: queue_mutex_ held.
  void Count(const Entry& entry, int sign);
  // Removes the entries of [begin, end) that drop says to, keeping the order of the rest;
  // how many went. REQUIRES: queue_mutex_ held.
  template <typename Drop>
  size_t RemoveIf(size_t begin, size_t end, Drop drop);
  // Drops queued progress messages, oldest first, until len more bytes and one more package
  // fit the bounds or none is left; each counts in discard_ and against its job. Progress of a
  // job whose final result is built stays. all_or_none: sheds nothing unless that makes room
  // enough. REQUIRES: queue_mutex_ held.
  void ShedProgress(int64_t len, int64_t max_bytes, size_t max_count, bool all_or_none);
  // Loads the first entry that waits on disk alone into memory, the head's last; files that
  // hold no whole package are skipped. Whether the head has one to write now. REQUIRES:
  // queue_mutex_ held.
  bool LoadNext();
  // Learns the sizes of up to max_files files taken over, from the back of those unsized.
  // REQUIRES: queue_mutex_ held.
  void LearnSizes(size_t max_files);
  // Takes the first entry off the log, its file with it. REQUIRES: queue_mutex_ held.
  void PopFront();
  // Every package dropped, whether queued or only offered, is counted here. REQUIRES:
  // queue_mutex_ held.
  void Dropped(const DropTag& tag);
  // The package on its way is with the system once the library holds none of it.
  // REQUIRES: queue_mutex_ held.
  void Handed(bool holds_unsent);
  // Marks the packages written since the last look at the wire and takes off those the peer
  // has acknowledged. REQUIRES: queue_mutex_ held.
  void Acknowledge(const common::WireState& wire);

  // Recursive, so that a library callback reached from a send under it may take it again.
  common::Mutex queue_mutex_;
  // Guarded by queue_mutex_. The send queue is one log in the order it goes out (files by
  // their numbers, heartbeats ahead of what waits on disk): a head in memory, from its first
  // entries written on this connection (sent_) to those waiting to be written; then cold_
  // entries on disk alone, the first unsized_ of them taken over and not sized yet; then what
  // the disk refused, in memory behind them, which joins the head once none waits on disk.
  // Memory is a cache of the head, loaded one entry at a time as the writer reaches it.
  std::deque<Entry> log_;
  size_t sent_ = 0;
  size_t head_ = 0;
  size_t cold_ = 0;
  size_t unsized_ = 0;
  SpillQueue spill_;  // the files; closed unless OpenSpool
  // 64 bits: final results may take the queue past its bound.
  int64_t queued_bytes_ = 0;    // sum of the payload lengths in memory
  int64_t progress_bytes_ = 0;  // of them, those of progress messages
  size_t progress_count_ = 0;   // progress messages in memory
  int64_t cold_bytes_ = 0;      // payload lengths of the cold entries sized
  common::CONNECT_STATE state_ = common::STATE_IDLE;
  int64_t connect_time_ = 0;  // microseconds since the epoch
  common::ServerAddrInfo server_;
  int32_t total_ = 0;    // packages offered to Enqueue
  int32_t finish_ = 0;   // packages the job server's side has acknowledged
  int32_t discard_ = 0;  // packages refused by Enqueue
  int32_t max_len_ = 0;  // largest payload offered to Enqueue
  DropLedger drops_;     // its own lock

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

// One accepted control connection, from its first byte to its closing. It is served from the
// worker's pollset and never waits: the request is read as it becomes readable, the reply is
// written as far as the socket takes it and continued at the next passes, and the listener
// ends the connection when either has not got through within 3 s. What it holds (the request
// so far, the reply not yet taken) is reported to the listener, which bounds the sum over all
// connections. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/net_worker.h"
#include "common/poll_set.h"

namespace server {

class InnerListener;

class ControlConnection : public common::PollEventBase {
 public:
  enum class Phase { kReading, kSending, kDone };

  // A connection of owner, accepted at now (microseconds since the epoch; the owner's clock).
  ControlConnection(InnerListener& owner, int64_t now);
  // Closes the socket (and leaves the pollset) when that has not happened yet.
  ~ControlConnection() override;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // The socket to accept into; it is given time-out 0 before it is polled.
  common::NetWorker& Socket() { return conn_; }

  // Readable (or just accepted): takes what has arrived. A complete request is served at
  // once and its reply started; a refusal, or a reply longer than a frame may be (WARN),
  // ends the connection without a reply. 0, or -1 when it ended here.
  int32_t OnEvent() override;

  // Once per main-loop pass: writes more of a reply that did not fit at once, and ends the
  // connection when its request or its reply is still not through at its deadline.
  void Check(int64_t now);

  // Ends the connection: leaves the pollset, closes the socket and lets go of its buffers.
  // The object stays until its owner deletes it outside the pollset's callbacks.
  void Close();

  Phase GetPhase() const { return phase_; }
  // Heap bytes held now for the request so far and the reply; 0 once closed.
  size_t HeldBytes() const;

  // One receive that never waits, as NetWorker::RecvNow.
  using RecvNowStep = std::function<int32_t(char* buffer, uint32_t& length)>;
  // Reads request bytes through recv into received until the frame is complete or nothing
  // more is there; frame_len is the announced length, 0 until the header is in. received
  // grows with the bytes that came, not with the length announced. 1 complete, 0 waiting for
  // more, -1 refused (too long) or broken (logged).
  static int32_t TakeRequest(const RecvNowStep& recv, std::string& received,
                             uint64_t& frame_len);

 private:
  // log_indented: a failed send logs the reply in its indented form (the level functions),
  // else the frame's own payload.
  void StartReply(std::string frame, bool log_indented, int64_t now);
  // Writes what the socket takes; ends the connection when all is out or the write failed.
  void WriteReply();
  // ERROR "send msg failed: %s" with the reply's text.
  void LogSendFailed() const;
  // Tells the owner what this connection holds now.
  void ReportHeld();

  InnerListener& owner_;
  common::NetWorker conn_;
  Phase phase_;
  int64_t deadline_;          // microseconds since the epoch
  std::string received_;      // the request frame so far
  uint64_t frame_len_;        // announced by the header; 0 until the header is complete
  std::string reply_;         // the reply frame
  size_t reply_sent_;         // bytes of reply_ written
  bool log_indented_ = false;  // see StartReply
  size_t held_reported_;      // HeldBytes() as last reported to the owner
};

}  // namespace server

// One accepted control connection, from its first byte to its closing. It is served from the
// worker's pollset and never waits: the request is read as it becomes readable, the reply is
// written as far as the socket takes it and continued at the next passes, and the listener
// ends the connection when either has not got through within 3 s. Main thread only.
#pragma once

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

  // A connection of owner, accepted at now (microseconds since the epoch).
  ControlConnection(InnerListener& owner, int64_t now);
  // Closes the socket (and leaves the pollset) when that has not happened yet.
  ~ControlConnection() override;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // The socket to accept into; it is given time-out 0 before it is polled.
  common::NetWorker& Socket() { return conn_; }

  // Readable (or just accepted): takes what has arrived. A complete request is served at
  // once and its reply started; a refusal ends the connection. 0, or -1 when it ended here.
  int32_t OnEvent() override;

  // Once per main-loop pass: writes more of a reply that did not fit at once, and ends the
  // connection when its request or its reply is still not through at its deadline.
  void Check(int64_t now);

  // Ends the connection: leaves the pollset and closes the socket. The object stays until
  // its owner deletes it outside the pollset's callbacks.
  void Close();

  Phase GetPhase() const { return phase_; }

  // One receive that never waits, as NetWorker::RecvNow.
  using RecvNowStep = std::function<int32_t(char* buffer, uint32_t& length)>;
  // Reads request bytes through recv into received until the frame is complete or nothing
  // more is there; frame_len is the announced length, 0 until the header is in. 1 complete,
  // 0 waiting for more, -1 refused (too long) or broken (logged).
  static int32_t TakeRequest(const RecvNowStep& recv, std::string& received,
                             uint64_t& frame_len);

 private:
  void StartReply(const std::string& frame, const std::string& log_text, int64_t now);
  // Writes what the socket takes; ends the connection when all is out or the write failed.
  void WriteReply();

  InnerListener& owner_;
  common::NetWorker conn_;
  Phase phase_;
  int64_t deadline_;          // microseconds since the epoch
  std::string received_;      // the request frame so far
  uint64_t frame_len_;        // announced by the header; 0 until the header is complete
  std::string reply_;         // the reply frame
  size_t reply_sent_;         // bytes of reply_ written
  std::string reply_for_log_;  // the reply document as a failed send logs it
};

}  // namespace server

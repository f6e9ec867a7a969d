// When a websocket client gives up a received message that has begun but is not whole: after
// kStallSecs without a new byte, or when it is still not whole kStallSecs plus the time its
// announced length takes at kMinBytesPerSec after its first byte. The second bound is for the
// peer that trickles a byte now and then: each byte would restart the first, and the message
// would hold the connection, and every frame behind it, for as long as the peer likes.
// Used on the link thread of the WsClient that owns it; every time is in microseconds of one
// monotonic clock, given by the caller.
#pragma once

#include <cstdint>

namespace common {

class MessageWatch {
 public:
  static constexpr int64_t kStallSecs = 30;
  // A modest link: a message at the 10 MiB frame bound has 30 s + 320 s, so it still arrives
  // whole at 256 kbit/s; a 4 KiB message trickled byte by byte is given up after 30.125 s.
  static constexpr int64_t kMinBytesPerSec = 32768;

  // Records the message under way at now_us: handed, its bytes handed over so far, and
  // remaining, those of its current frame still to come. The first call after Clear starts
  // its whole-message bound; a change of either count is progress.
  void Seen(int64_t now_us, uint64_t handed, uint64_t remaining);
  // No message is under way (it completed, or the connection went).
  void Clear();
  // True when the message under way is to be given up at now_us; false without one.
  bool Expired(int64_t now_us) const;

 private:
  bool begun_ = false;
  int64_t first_us_ = 0;     // when the message was first seen
  int64_t progress_us_ = 0;  // when either count last changed
  uint64_t handed_ = 0;
  uint64_t remaining_ = 0;
  uint64_t announced_ = 0;  // the largest that handed plus remaining has been
};

}  // namespace common

// When a websocket client gives up its outgoing stream: after kStallSecs in which the peer has
// acknowledged none of it while some of it waits, whether the library holds part of a frame or
// the system holds bytes written and not yet acknowledged. A peer that stops reading would
// otherwise hold the link, and every frame queued behind it, for as long as it likes (a frame
// the system took whole leaves no writeable event to come and nothing in the library: only
// the acknowledged count shows that it goes nowhere); the owner keeps a frame queued until
// the library holds none of it, so closing sends it again, whole, on the next connection. Used
// on the link thread of the WsClient that owns it; every time is in microseconds of one
// monotonic clock, given by the caller.
#pragma once

#include <cstdint>

namespace common {

class SendWatch {
 public:
  // Far beyond a slow link's pause: a connection that takes nothing for a minute is gone.
  static constexpr int64_t kStallSecs = 60;

  // Records at now_us whether the library holds part of a frame (held), acked, a count of the
  // bytes the peer has acknowledged that grows as it reads (-1 when the system does not tell),
  // and unacked, the bytes written and not yet acknowledged (-1 when unknown). Something waits
  // while held or unacked > 0; nothing waiting ends the watch. A change of acked is progress;
  // without it a drop of unacked is; with neither known, the hold alone counts.
  void Seen(int64_t now_us, bool held, int64_t acked, int64_t unacked);
  // Nothing waits any more (the connection went).
  void Clear() { *this = SendWatch(); }
  // True when what waits is to be given up at now_us; false when nothing waits.
  bool Expired(int64_t now_us) const;
  // Whole seconds since what waits last made progress; 0 when nothing waits.
  int64_t StalledSecs(int64_t now_us) const;

 private:
  bool waiting_ = false;
  int64_t progress_us_ = 0;  // when the stream last moved, or began to wait
  int64_t acked_ = -1;
  int64_t unacked_ = -1;
};

}  // namespace common

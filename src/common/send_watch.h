// When a websocket client gives up a frame that the library holds part of: after kStallSecs in
// which the connection has taken none of its bytes. A peer that stops reading would otherwise
// hold the link, and every frame queued behind it, for as long as it likes; the owner keeps a
// frame queued until the library holds none of it, so closing sends it again, whole, on the
// next connection. Used on the link thread of the WsClient that owns it; every time is in
// microseconds of one monotonic clock, given by the caller.
#pragma once

#include <cstdint>

namespace common {

class SendWatch {
 public:
  // Far beyond a slow link's pause: a connection that takes nothing for a minute is gone.
  static constexpr int64_t kStallSecs = 60;

  // Records at now_us whether the library holds part of a frame (held), and taken, a count of
  // the bytes the connection has taken so far that grows as the peer reads (-1 when unknown:
  // then the hold alone counts). A change of taken is progress; a frame no longer held ends
  // the watch.
  void Seen(int64_t now_us, bool held, int64_t taken);
  // No frame is held (the connection went).
  void Clear() { *this = SendWatch(); }
  // True when the held frame is to be given up at now_us; false without one.
  bool Expired(int64_t now_us) const;
  // Whole seconds since the held frame last made progress; 0 without one.
  int64_t StalledSecs(int64_t now_us) const;

 private:
  bool held_ = false;
  int64_t progress_us_ = 0;  // when taken last changed, or the hold began
  int64_t taken_ = 0;
};

}  // namespace common

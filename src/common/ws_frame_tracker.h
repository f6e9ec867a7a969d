// Follows a websocket client's received byte stream, from the server's handshake answer on,
// and tells whether it stands inside a frame: a header in part (of any opcode, a control
// frame's too) or a payload not yet whole. The library keeps its own parser state to itself
// and shows only data frames; this counts the same bytes beside it, without copying them.
// Fed on the thread that reads the connection, which is also the one that asks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

class WsFrameTracker {
 public:
  // A new connection: its stream begins with the server's HTTP answer, which ends at its
  // first empty line ("\n" or "\r\n" alone, as the library takes it); frames follow.
  void Reset() { *this = WsFrameTracker(); }
  // The next len bytes of the stream, as received.
  void Add(const unsigned char* data, size_t len);
  // True when bytes have arrived that do not make a whole frame yet.
  bool MidFrame() const { return field_ != Field::kAnswer && field_ != Field::kFirst; }
  // True once the handshake answer has ended: the stream is fed and understood.
  bool SawAnswer() const { return field_ != Field::kAnswer; }
  // At the connection's establishment, when the library has read the whole answer: true when
  // this saw it too; else false after WARN "frame tracker saw no handshake answer, frames in
  // part go unseen" (the library reads past the tap, through another call or another TLS
  // library: a frame begun would hold the link unnoticed).
  bool CheckFed() const;

 private:
  enum class Field : uint8_t { kAnswer, kFirst, kLength, kExtended, kMask, kPayload };
  // Where the answer stands: at a line's start, after a CR there, or inside a line's text.
  enum class Line : uint8_t { kText, kStart, kStartCr };

  // The length is known: the mask key follows, or the payload, or the next frame.
  void LengthDone();
  void MaskDone();

  Field field_ = Field::kAnswer;
  Line line_ = Line::kText;  // the status line comes first
  bool masked_ = false;
  uint32_t left_ = 0;     // bytes of the extended length or of the mask key still to come
  uint64_t length_ = 0;   // the payload length being read, then the payload bytes to come
};

}  // namespace common

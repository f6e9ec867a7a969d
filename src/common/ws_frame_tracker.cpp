#include "common/ws_frame_tracker.h"

#include <algorithm>

#include "common/logger.h"

namespace common {

namespace {

constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLength7 = 0x7f;
constexpr unsigned char kLength16 = 126;
constexpr unsigned char kLength64 = 127;
constexpr uint32_t kMaskKeyLen = 4;

}  // namespace

void WsFrameTracker::Add(const unsigned char* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    const unsigned char byte = data[i];
    switch (field_) {
      case Field::kAnswer:
        ++i;
        // As the library reads the answer: a line ends at its LF, a CR before it or not, and
        // the answer at its first empty line.
        if (byte == '\n') {
          if (line_ == Line::kStart || line_ == Line::kStartCr) {
            field_ = Field::kFirst;
          } else {
            line_ = Line::kStart;
          }
        } else if (byte == '\r' && line_ == Line::kStart) {
          line_ = Line::kStartCr;
        } else {
          line_ = Line::kText;
        }
        break;
      case Field::kFirst:
        ++i;
        field_ = Field::kLength;
        break;
      case Field::kLength:
        ++i;
        masked_ = (byte & kMaskBit) != 0;
        length_ = byte & kLength7;
        if (length_ == kLength16 || length_ == kLength64) {
          left_ = length_ == kLength16 ? 2 : 8;
          length_ = 0;
          field_ = Field::kExtended;
        } else {
          LengthDone();
        }
        break;
      case Field::kExtended:
        ++i;
        length_ = (length_ << 8) | byte;
        if (--left_ == 0) LengthDone();
        break;
      case Field::kMask:
        ++i;
        if (--left_ == 0) MaskDone();
        break;
      case Field::kPayload: {
        // Skipped in one step: only the count matters.
        const uint64_t taken = std::min<uint64_t>(length_, len - i);
        i += static_cast<size_t>(taken);
        length_ -= taken;
        if (length_ == 0) field_ = Field::kFirst;
        break;
      }
    }
  }
}

bool WsFrameTracker::CheckFed() const {
  if (SawAnswer()) return true;
  LOG_PRINT(LOG_WARN, "frame tracker saw no handshake answer, frames in part go unseen");
  return false;
}

void WsFrameTracker::LengthDone() {
  if (masked_) {
    left_ = kMaskKeyLen;
    field_ = Field::kMask;
    return;
  }
  MaskDone();
}

void WsFrameTracker::MaskDone() {
  // A frame without payload ends with its header.
  field_ = length_ == 0 ? Field::kFirst : Field::kPayload;
}

}  // namespace common

#include "common/ws_frame_tracker.h"

#include <algorithm>

namespace common {

namespace {

constexpr char kAnswerEnd[] = "\r\n\r\n";
constexpr uint32_t kAnswerEndLen = sizeof(kAnswerEnd) - 1;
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
        if (byte == static_cast<unsigned char>(kAnswerEnd[matched_])) {
          if (++matched_ == kAnswerEndLen) field_ = Field::kFirst;
        } else {
          // A CR that breaks the run may begin it anew.
          matched_ = byte == '\r' ? 1 : 0;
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

/*
 * Converts one message frame between its fields and its bytes, either whole in memory or piece by
 * piece over a stream. Build fills a package, SerializeTo lays it out and SendTo writes it.
 * ParseFrom reads a complete byte string, while RecvFrom gathers header, then payload, over
 * repeated calls. The package itself holds the progress counters, so an unfinished transfer must
 * go on with the same object. Frame lengths are summed in 64 bits before they are compared with a
 * limit or a buffer.
 */
#include "common/tlv_package.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>

#include "common/logger.h"
#include "common/net_worker.h"
#include "common/safecopy.h"

namespace common {

namespace {

// Most significant byte first: 0x0D 0x1D gives 13 * 256 + 29 = 3357.
uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadU32(const unsigned char* p) {
  // Each byte is widened before the shift; as an int, a first byte of 0x80 or more would overflow
  // when shifted by 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v & 0xff);
}

void WriteU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (24 - 8 * i)) & 0xff);
}

// In 64 bits, so that lengths whose sum does not fit 32 bits cannot wrap into a short frame.
uint64_t FrameLength(uint32_t pub_head_len, uint32_t mid_len, uint32_t body_len) {
  // The leading 64-bit term widens the whole sum: lengths 0xFFFFFFFF, 0 and 1 give 4294967316,
  // where 32 bits would give 20, a bare header.
  return uint64_t{TLVPackage::kHeaderLen} + pub_head_len + mid_len + body_len;
}

}  // namespace

// The constructor relies on this for its initial values, so a new field needs a line here.
void TLVPackage::Reset() {
  magicNumber = kMagic;
  type = 0;
  msgId = 0;
  pubHeadLen = 0;
  midLen = 0;
  bodyLen = 0;
  SafeMemset(header_buf_, sizeof(header_buf_), 0, sizeof(header_buf_));
  payload_.clear();
  recv_len_ = 0;
  sent_len_ = 0;
  total_len_ = 0;
}

int32_t TLVPackage::Build(uint16_t msg_type, uint32_t msg_id, std::string_view head,
                          std::string_view body, std::string_view mid) {
  // Each length is checked before it is cast: none can wrap once the sum is in bounds.
  if (uint64_t{kHeaderLen} + head.size() + mid.size() + body.size() > kMaxFrameLen) return -1;
  // Assembled aside and moved in last, so the arguments may be views of this package's own
  // payload.
  std::string payload;
  payload.reserve(head.size() + mid.size() + body.size());
  // The mid part lies between head and body, although it is the last parameter.
  payload.append(head).append(mid).append(body);
  type = msg_type;
  msgId = msg_id;
  pubHeadLen = static_cast<uint32_t>(head.size());
  midLen = static_cast<uint32_t>(mid.size());
  bodyLen = static_cast<uint32_t>(body.size());
  payload_ = std::move(payload);
  return 0;
}

bool TLVPackage::CheckFrameLen(uint64_t frame_len) {
  if (frame_len <= kMaxFrameLen) return true;
  LOG_PRINT(LOG_WARN, "package too long(size:%" PRIu64 ")!", frame_len);
  return false;
}

void TLVPackage::SerializeTo(unsigned char* out) const {
  WriteU16(out, magicNumber);
  WriteU16(out + 2, type);
  WriteU32(out + 4, msgId);
  WriteU32(out + 8, pubHeadLen);
  WriteU32(out + 12, midLen);
  WriteU32(out + 16, bodyLen);
  if (!payload_.empty()) std::memcpy(out + kHeaderLen, payload_.data(), payload_.size());
}

std::string TLVPackage::Serialize() const {
  // Sized by the payload held, not by the three length fields, which the setters can change
  // separately.
  std::string out(FrameLen(), '\0');
  SerializeTo(reinterpret_cast<unsigned char*>(&out[0]));
  return out;
}

void TLVPackage::DecodeHeader(const unsigned char* bytes) {
  magicNumber = ReadU16(bytes);
  type = ReadU16(bytes + 2);
  msgId = ReadU32(bytes + 4);
  pubHeadLen = ReadU32(bytes + 8);
  midLen = ReadU32(bytes + 12);
  bodyLen = ReadU32(bytes + 16);
}

uint64_t TLVPackage::DecodeHeaderFrom(const char* data) {
  DecodeHeader(reinterpret_cast<const unsigned char*>(data));
  return FrameLength(pubHeadLen, midLen, bodyLen);
}

// With 20 bytes or more the header fields are overwritten even when the result is false; the
// payload is left alone.
bool TLVPackage::ParseHeaderOf(const std::string& data) {
  if (data.size() < kHeaderLen) return false;
  DecodeHeader(reinterpret_cast<const unsigned char*>(data.data()));
  return data.size() >= FrameLength(pubHeadLen, midLen, bodyLen);
}

bool TLVPackage::ParseFrom(const std::string& data) {
  if (!ParseHeaderOf(data)) return false;
  payload_.assign(data, kHeaderLen,
                  static_cast<size_t>(FrameLength(pubHeadLen, midLen, bodyLen) - kHeaderLen));
  return true;
}

bool TLVPackage::ParseFrom(std::string&& data) {
  const bool whole = ParseHeaderOf(data);
  if (whole) {
    // Shifting the payload to the front keeps one buffer: a frame is never held twice.
    data.resize(static_cast<size_t>(FrameLength(pubHeadLen, midLen, bodyLen)));
    // The tail was cut first, so only this frame's payload is shifted. For 35 bytes with lengths
    // 4, 0 and 6, resize leaves 30 and this leaves 10.
    data.erase(0, kHeaderLen);
    payload_.swap(data);
  }
  // After the swap this clears the package's former payload; after a failure, the rejected input.
  data.clear();
  return whole;
}

int32_t TLVPackage::Recv(NetWorker* conn, TLVPackage& pkg) {
  if (conn == nullptr || conn->GetSocket() == nullptr) return 0;
  return RecvFrom([conn](char* buf, uint32_t& len) { return conn->Recv(buf, len); }, pkg);
}

int32_t TLVPackage::RecvFrom(const RecvStep& recv, TLVPackage& pkg) {
  // The received count selects the phase: below 20 the header is still being gathered, possibly
  // over several calls, and afterwards only payload is read.
  if (pkg.recv_len_ < kHeaderLen) {
    uint32_t wanted = kHeaderLen - pkg.recv_len_;
    uint32_t got = wanted;
    int32_t status = recv(reinterpret_cast<char*>(pkg.header_buf_) + pkg.recv_len_, got);
    if (status != 0 || got == 0) {
      LOG_PRINT(LOG_WARN, "recv from socket error");
      return 0;
    }
    // Capped at what was asked for, so the count cannot pass the header's end.
    pkg.recv_len_ += got < wanted ? got : wanted;
    if (pkg.recv_len_ < kHeaderLen) {
      LOG_PRINT(LOG_WARN, "recv from socket incomplete");
      return 1;
    }
    pkg.DecodeHeader(pkg.header_buf_);
    uint64_t frame_len = FrameLength(pkg.pubHeadLen, pkg.midLen, pkg.bodyLen);
    pkg.total_len_ = frame_len > std::numeric_limits<uint32_t>::max()
                         ? std::numeric_limits<uint32_t>::max()
                         : static_cast<uint32_t>(frame_len);
    if (!CheckFrameLen(frame_len)) return 0;
    // A header without payload is complete here; otherwise this same call goes on to the first
    // payload piece.
    if (pkg.total_len_ == kHeaderLen) return 2;
  }

  // Checked again for calls that skip the header phase, so a package refused once stays refused.
  if (!CheckFrameLen(pkg.total_len_)) return 0;
  if (pkg.recv_len_ >= pkg.total_len_) return 2;

  uint32_t chunk = pkg.total_len_ - pkg.recv_len_;
  // A 600000-byte payload takes at least three calls: 262144, 262144 and 75712 bytes.
  if (chunk > kRecvChunk) chunk = kRecvChunk;
  // Received straight into the payload's zero-filled tail: no scratch buffer to allocate and
  // copy on every call, and the payload never grows past the announced frame.
  size_t old_size = pkg.payload_.size();
  try {
    pkg.payload_.resize(old_size + chunk);
  } catch (const std::bad_alloc&) {
    LOG_PRINT(LOG_ERROR, "malloc failed...");
    return 0;
  }
  uint32_t got = chunk;
  int32_t status = recv(&pkg.payload_[old_size], got);
  if (status != 0 || got == 0) {
    pkg.payload_.resize(old_size);
    return 0;
  }
  if (got > chunk) got = chunk;
  // Drops the unfilled part of the tail, so the next piece is appended right behind the bytes
  // received.
  pkg.payload_.resize(old_size + got);
  pkg.recv_len_ += got;
  if (pkg.recv_len_ >= pkg.total_len_) return 2;
  LOG_PRINT(LOG_DEBUG, "already recv:%d, should recv:%d", static_cast<int>(pkg.recv_len_),
            static_cast<int>(pkg.total_len_));
  return 1;
}

int32_t TLVPackage::Send(NetWorker* conn, TLVPackage& pkg) {
  if (conn == nullptr || conn->GetSocket() == nullptr) {
    LOG_PRINT(LOG_WARN, "send error, not connected(send:%d)!", static_cast<int>(pkg.sent_len_));
    // Without a connection the progress is dropped, so the next send starts at the frame's first
    // byte.
    pkg.sent_len_ = 0;
    return -1;
  }
  return SendTo([conn](const char* buf, uint32_t& len) { return conn->Send(buf, len); }, pkg);
}

int32_t TLVPackage::SendTo(const SendStep& send, TLVPackage& pkg) {
  std::string data = pkg.Serialize();
  // A package changed since a failed send cannot be continued; start it over.
  if (pkg.sent_len_ > data.size()) pkg.sent_len_ = 0;
  // A retry resumes at the stored offset: if 60 of 100 bytes went out before a failure, it starts
  // at byte 60.
  while (pkg.sent_len_ < data.size()) {
    uint32_t left = static_cast<uint32_t>(data.size() - pkg.sent_len_);
    uint32_t len = left;
    int32_t status = send(data.data() + pkg.sent_len_, len);
    if (status != 0 || len == 0) {
      LOG_PRINT(LOG_ERROR, "send data failed! (already send:%d)", static_cast<int>(pkg.sent_len_));
      // A step that moves nothing yet reports success becomes -1; otherwise the loop would never
      // end.
      return status != 0 ? status : -1;
    }
    pkg.sent_len_ += len < left ? len : left;
  }
  // Cleared on success, so sending the package again writes the whole frame.
  pkg.sent_len_ = 0;
  return 0;
}

}  // namespace common

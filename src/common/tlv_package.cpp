#include "common/tlv_package.h"

#include <cinttypes>
#include <limits>
#include <new>

#include "common/logger.h"
#include "common/net_worker.h"
#include "common/safecopy.h"

namespace common {

namespace {

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void AppendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void AppendU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// In 64 bits, so that lengths whose sum does not fit 32 bits cannot wrap into a short frame.
uint64_t FrameLength(uint32_t pub_head_len, uint32_t mid_len, uint32_t body_len) {
  return uint64_t{TLVPackage::kHeaderLen} + pub_head_len + mid_len + body_len;
}

}  // namespace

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

std::string TLVPackage::Serialize() const {
  std::string out;
  out.reserve(kHeaderLen + payload_.size());
  AppendU16(out, magicNumber);
  AppendU16(out, type);
  AppendU32(out, msgId);
  AppendU32(out, pubHeadLen);
  AppendU32(out, midLen);
  AppendU32(out, bodyLen);
  out += payload_;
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

bool TLVPackage::ParseFrom(const std::string& data) {
  if (data.size() < kHeaderLen) return false;
  DecodeHeader(reinterpret_cast<const unsigned char*>(data.data()));
  uint64_t frame_len = FrameLength(pubHeadLen, midLen, bodyLen);
  if (data.size() < frame_len) return false;
  payload_.assign(data, kHeaderLen, static_cast<size_t>(frame_len - kHeaderLen));
  return true;
}

int32_t TLVPackage::Recv(NetWorker* conn, TLVPackage& pkg) {
  if (conn == nullptr || conn->GetSocket() == nullptr) return 0;
  return RecvFrom([conn](char* buf, uint32_t& len) { return conn->Recv(buf, len); }, pkg);
}

int32_t TLVPackage::RecvFrom(const RecvStep& recv, TLVPackage& pkg) {
  if (pkg.recv_len_ < kHeaderLen) {
    uint32_t wanted = kHeaderLen - pkg.recv_len_;
    uint32_t got = wanted;
    int32_t status = recv(reinterpret_cast<char*>(pkg.header_buf_) + pkg.recv_len_, got);
    if (status != 0 || got == 0) {
      LOG_PRINT(LOG_WARN, "recv from socket error");
      return 0;
    }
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
    if (frame_len > kMaxFrameLen) {
      LOG_PRINT(LOG_WARN, "package too long(size:%" PRIu64 ")!", frame_len);
      return 0;
    }
    if (pkg.total_len_ == kHeaderLen) return 2;
  }

  if (pkg.total_len_ > kMaxFrameLen) {
    LOG_PRINT(LOG_WARN, "package too long(size:%u)!", pkg.total_len_);
    return 0;
  }
  if (pkg.recv_len_ >= pkg.total_len_) return 2;

  uint32_t chunk = pkg.total_len_ - pkg.recv_len_;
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
    pkg.sent_len_ = 0;
    return -1;
  }
  return SendTo([conn](const char* buf, uint32_t& len) { return conn->Send(buf, len); }, pkg);
}

int32_t TLVPackage::SendTo(const SendStep& send, TLVPackage& pkg) {
  std::string data = pkg.Serialize();
  // A package changed since a failed send cannot be continued; start it over.
  if (pkg.sent_len_ > data.size()) pkg.sent_len_ = 0;
  while (pkg.sent_len_ < data.size()) {
    uint32_t left = static_cast<uint32_t>(data.size() - pkg.sent_len_);
    uint32_t len = left;
    int32_t status = send(data.data() + pkg.sent_len_, len);
    if (status != 0 || len == 0) {
      LOG_PRINT(LOG_ERROR, "send data failed! (already send:%d)", static_cast<int>(pkg.sent_len_));
      return status != 0 ? status : -1;
    }
    pkg.sent_len_ += len < left ? len : left;
  }
  pkg.sent_len_ = 0;
  return 0;
}

}  // namespace common

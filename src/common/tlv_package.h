// One frame of the agent's message links: a 20-byte big-endian header (magic, type, message
// id, three lengths) followed by the payload. Used by the local control link and the
// job-server link; the frame layout is the same on both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class NetWorker;

// Values of the header's type field.
enum MSG_TYPE : uint16_t {
  MSG_INNER = 0,       // control request and reply
  MSG_AGENT_HB = 11,   // agent heartbeat to the job server
  MSG_SERVER_HB = 12,  // job server's heartbeat answer
  MSG_JOB_REQ = 21,    // job request from the job server
  MSG_JOB_RESP = 22,   // job result or progress
};

// A frame held by value. Build keeps pubHeadLen + midLen + bodyLen equal to the payload
// length; the single setters leave that to their caller. Not thread-safe: one thread at a
// time, packages cross threads as copies or moves.
class TLVPackage {
 public:
  static constexpr uint16_t kMagic = 3357;
  static constexpr uint32_t kHeaderLen = 20;
  // Readers refuse frames longer than this; exactly this long is accepted.
  static constexpr uint32_t kMaxFrameLen = 10485760;
  // Largest payload piece one Recv call asks for.
  static constexpr uint32_t kRecvChunk = 262144;

  // One receive or send step on some byte stream: moves at most len bytes, sets len to the
  // number moved and returns a status (0 = success). The shape of NetWorker's Recv and Send.
  using RecvStep = std::function<int32_t(char* buf, uint32_t& len)>;
  using SendStep = std::function<int32_t(const char* buf, uint32_t& len)>;

  TLVPackage() { Reset(); }

  // Back to a fresh package: magic 3357, every other field and counter 0, payload empty.
  void Reset();
  void ResetSent() { sent_len_ = 0; }

  // Makes the package the frame of type and msg_id whose payload is head, mid and body back
  // to back, the three lengths set from them (the payload is assembled once). 0, or -1 with
  // the package unchanged when the frame would be longer than kMaxFrameLen.
  int32_t Build(uint16_t type, uint32_t msg_id, std::string_view head, std::string_view body,
                std::string_view mid = {});

  // The one frame-length check of every reader: true when a frame of frame_len bytes (in 64
  // bits, so that lengths whose sum passes 32 bits stay too long) is acceptable, else false
  // after WARN "package too long(size:%u)!" with the length.
  static bool CheckFrameLen(uint64_t frame_len);

  // Length of the serialized frame: the header and the payload.
  size_t FrameLen() const { return kHeaderLen + payload_.size(); }

  // The header from the six header fields, then the payload.
  std::string Serialize() const;
  // The same bytes written to out, which must hold FrameLen() bytes.
  void SerializeTo(unsigned char* out) const;

  // Fills the header fields and the payload from a byte string holding a whole frame
  // (bytes beyond it are ignored). False when data is shorter than the header or the frame.
  bool ParseFrom(const std::string& data);
  // The same, taking data's buffer over as the payload instead of copying it (the header
  // bytes are moved out of its front); data is left empty either way.
  bool ParseFrom(std::string&& data);

  // Fills the six header fields from the first kHeaderLen bytes of data (which must hold
  // them) and returns the frame length they announce, in 64 bits so that lengths whose sum
  // passes 32 bits stay too long. The payload and counters are not touched.
  uint64_t DecodeHeaderFrom(const char* data);

  uint16_t GetType() const { return type; }
  uint32_t GetMsgId() const { return msgId; }
  uint32_t GetPubHeadLen() const { return pubHeadLen; }
  uint32_t GetMidLen() const { return midLen; }
  uint32_t GetBodyLen() const { return bodyLen; }
  const std::string& GetPayload() const { return payload_; }
  TLVPackage& SetType(uint16_t value) {
    type = value;
    return *this;
  }
  TLVPackage& SetMsgId(uint32_t value) {
    msgId = value;
    return *this;
  }
  TLVPackage& SetPubHeadLen(uint32_t value) {
    pubHeadLen = value;
    return *this;
  }
  TLVPackage& SetBodyLen(uint32_t value) {
    bodyLen = value;
    return *this;
  }
  void SetPayload(std::string payload) { payload_ = std::move(payload); }
  // Hands the payload's buffer over, leaving the payload empty (the header fields stay).
  std::string TakePayload() { return std::exchange(payload_, std::string()); }

  // Progress of an incremental receive or send (bytes of the frame, header included).
  uint32_t GetRecvLen() const { return recv_len_; }
  uint32_t GetSentLen() const { return sent_len_; }

  // Reads the next part of a frame into pkg (fresh from Reset for a new frame): at most the
  // rest of the header and one payload chunk per call. 0 on error or closed connection (the
  // frame is lost), 1 while incomplete (call again with the same package), 2 when complete.
  static int32_t Recv(NetWorker* conn, TLVPackage& pkg);
  // The same over any byte stream.
  static int32_t RecvFrom(const RecvStep& recv, TLVPackage& pkg);

  // Writes the whole frame: 0, -1 without a connection or when a write wrote nothing without
  // an error status, else the failed write's status. After a failed write the bytes already
  // sent are remembered, so sending the unchanged package again continues after them.
  static int32_t Send(NetWorker* conn, TLVPackage& pkg);
  // The same over any byte stream (steps 2 to 4: the connection is known to be there).
  static int32_t SendTo(const SendStep& send, TLVPackage& pkg);

  uint16_t magicNumber;
  uint16_t type;
  uint32_t msgId;
  uint32_t pubHeadLen;
  uint32_t midLen;
  uint32_t bodyLen;

 private:
  // Decodes the six header fields from header_buf_-shaped bytes.
  void DecodeHeader(const unsigned char* bytes);
  // Decodes the header at the front of data; true when data holds the whole frame.
  bool ParseHeaderOf(const std::string& data);

  unsigned char header_buf_[kHeaderLen];  // the header bytes as received
  std::string payload_;
  uint32_t recv_len_;
  uint32_t sent_len_;
  // Frame length from the received header; saturates when the three lengths overflow, which
  // the length check then refuses.
  uint32_t total_len_;
};

}  // namespace common

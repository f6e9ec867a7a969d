#include "server/control_connection.h"

#include <apr_errno.h>
#include <apr_time.h>

#include <algorithm>
#include <cinttypes>
#include <string_view>
#include <utility>

#include "common/json_value.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/tlv_package.h"
#include "server/control_commands.h"
#include "server/inner_listener.h"

namespace server {

namespace {

using common::TLVPackage;

// How long a request may take to arrive, and a reply to leave.
constexpr int64_t kDeadlineUs = 3 * APR_USEC_PER_SEC;
// Request bytes are taken in pieces of at most this size.
constexpr uint32_t kRecvPiece = 16384;

// What a text holds on the heap: nothing while it fits in the string itself.
size_t HeapBytes(const std::string& text) {
  static const size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() : 0;
}

// Empties text and gives its memory back (clear() keeps the capacity).
void Release(std::string& text) { std::string().swap(text); }

}  // namespace

ControlConnection::ControlConnection(InnerListener& owner, int64_t now)
    : owner_(owner),
      phase_(Phase::kReading),
      deadline_(now + kDeadlineUs),
      frame_len_(0),
      reply_sent_(0),
      held_reported_(0) {}

ControlConnection::~ControlConnection() { Close(); }

void ControlConnection::Close() {
  if (phase_ == Phase::kDone) return;
  if (phase_ == Phase::kReading && conn_.GetSocket() != nullptr) {
    common::Singleton<common::PollSet>::GetInstance()->DelSocket(conn_.GetSocket());
  }
  conn_.Close();
  phase_ = Phase::kDone;
  Release(received_);
  Release(reply_);
  ReportHeld();
}

size_t ControlConnection::HeldBytes() const {
  return HeapBytes(received_) + HeapBytes(reply_);
}

void ControlConnection::ReportHeld() {
  size_t held = HeldBytes();
  size_t before = held_reported_;
  held_reported_ = held;
  owner_.HeldChanged(before, held);
}

int32_t ControlConnection::OnEvent() {
  if (phase_ != Phase::kReading) return 0;
  int32_t read = TakeRequest(
      [this](char* buffer, uint32_t& length) { return conn_.RecvNow(buffer, length); },
      received_, frame_len_);
  if (read < 0) {
    Close();
    return -1;
  }
  ReportHeld();  // may close this connection among the oldest
  if (phase_ == Phase::kDone) return -1;
  if (read == 0) return 0;

  TLVPackage request;
  request.ParseFrom(received_);
  Release(received_);
  ReportHeld();
  ControlReply reply;
  if (!owner_.Serve(request, reply)) {
    Close();
    return -1;
  }
  TLVPackage frame;
  std::string text = reply.document.ToFastString();
  if (frame.Build(common::MSG_INNER, 0, "", text) != 0) {
    // Cut, it would not parse at the other end; an empty frame would read as a reply.
    LOG_PRINT(LOG_WARN, "control reply too long(size:%zu), close the connection without a reply",
              TLVPackage::kHeaderLen + text.size());
    Close();
    return -1;
  }
  StartReply(frame.Serialize(), reply.log_indented, owner_.Now());
  return 0;
}

int32_t ControlConnection::TakeRequest(const RecvNowStep& recv, std::string& received,
                                       uint64_t& frame_len) {
  // A header may announce a long body that never comes: only what came is kept.
  char piece[kRecvPiece];
  for (;;) {
    uint64_t want = received.size() < TLVPackage::kHeaderLen
                        ? TLVPackage::kHeaderLen - received.size()
                        : frame_len - received.size();
    if (want == 0) return 1;
    uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(want, kRecvPiece));
    const uint32_t asked = got;
    int32_t rc = recv(piece, got);
    if (APR_STATUS_IS_EAGAIN(rc)) return 0;
    if (rc != 0 || got == 0) {
      LOG_PRINT(LOG_ERROR, "recv data failed");
      return -1;
    }
    received.append(piece, std::min(got, asked));
    if (frame_len == 0 && received.size() == TLVPackage::kHeaderLen) {
      uint64_t announced = TLVPackage().DecodeHeaderFrom(received.data());
      if (!TLVPackage::CheckFrameLen(announced)) {
        LOG_PRINT(LOG_ERROR, "recv data failed");
        return -1;
      }
      // A request takes one payload piece at most: a longer one is never served.
      if (announced - TLVPackage::kHeaderLen > TLVPackage::kRecvChunk) {
        LOG_PRINT(LOG_ERROR, "recv data failed");
        return -1;
      }
      frame_len = announced;
    }
  }
}

void ControlConnection::StartReply(std::string frame, bool log_indented, int64_t now) {
  // The request is in: the socket is no longer read, only written.
  common::Singleton<common::PollSet>::GetInstance()->DelSocket(conn_.GetSocket());
  phase_ = Phase::kSending;
  deadline_ = now + kDeadlineUs;
  reply_ = std::move(frame);
  reply_sent_ = 0;
  log_indented_ = log_indented;
  WriteReply();
  // Most replies leave at once; one that waits for its reader counts from now on.
  if (phase_ == Phase::kSending) ReportHeld();
}

void ControlConnection::WriteReply() {
  while (reply_sent_ < reply_.size()) {
    uint32_t len = static_cast<uint32_t>(reply_.size() - reply_sent_);
    int32_t rc = conn_.SendNow(reply_.data() + reply_sent_, len);
    if (APR_STATUS_IS_EAGAIN(rc)) return;
    if (rc != 0) {
      LogSendFailed();
      Close();
      return;
    }
    reply_sent_ += len;
  }
  Close();
}

void ControlConnection::LogSendFailed() const {
  // Built only for a line that is written: most sends do not fail.
  if (!LOG_ON(LOG_ERROR)) return;
  // The frame's payload is the compact document: escaped from where it is, not copied.
  const std::string_view frame(reply_);
  const std::string_view text =
      frame.size() > TLVPackage::kHeaderLen ? frame.substr(TLVPackage::kHeaderLen) : "";
  if (log_indented_) {
    // Our own compact text of a few values reads back as the document it was written from.
    common::JsonValue document;
    document.Parse(text.data(), text.data() + text.size());
    LOG_PRINT(LOG_ERROR, "send msg failed: %s", common::IndentedForLog(document).c_str());
    return;
  }
  LOG_PRINT(LOG_ERROR, "send msg failed: %s", common::EscapeForLog(text).c_str());
}

void ControlConnection::Check(int64_t now) {
  if (phase_ == Phase::kSending) WriteReply();
  if (phase_ == Phase::kDone || now < deadline_) return;
  if (phase_ == Phase::kReading) {
    LOG_PRINT(LOG_ERROR, "recv data failed");
  } else {
    LogSendFailed();
  }
  Close();
}

}  // namespace server

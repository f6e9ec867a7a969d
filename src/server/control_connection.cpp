#include "server/control_connection.h"

#include <apr_errno.h>
#include <apr_time.h>

#include <cerrno>
#include <cinttypes>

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

}  // namespace

ControlConnection::ControlConnection(InnerListener& owner, int64_t now)
    : owner_(owner),
      phase_(Phase::kReading),
      deadline_(now + kDeadlineUs),
      frame_len_(0),
      reply_sent_(0) {}

ControlConnection::~ControlConnection() { Close(); }

void ControlConnection::Close() {
  if (phase_ == Phase::kDone) return;
  if (phase_ == Phase::kReading && conn_.GetSocket() != nullptr) {
    common::Singleton<common::PollSet>::GetInstance()->DelSocket(conn_.GetSocket());
  }
  conn_.Close();
  phase_ = Phase::kDone;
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
  if (read == 0) return 0;

  TLVPackage request;
  request.ParseFrom(received_);
  received_.clear();
  ControlReply reply;
  if (!owner_.Serve(request, reply)) {
    Close();
    return -1;
  }
  TLVPackage frame;
  std::string text = reply.document.ToFastString();
  frame.Build(common::MSG_INNER, 0, "", text);
  StartReply(frame.Serialize(), reply.log_indented ? reply.document.ToStyledString() : text,
             apr_time_now());
  return 0;
}

int32_t ControlConnection::TakeRequest(const RecvNowStep& recv, std::string& received,
                                       uint64_t& frame_len) {
  for (;;) {
    uint64_t want = received.size() < TLVPackage::kHeaderLen
                        ? TLVPackage::kHeaderLen - received.size()
                        : frame_len - received.size();
    if (want == 0) return 1;
    size_t old_size = received.size();
    received.resize(old_size + static_cast<size_t>(want));
    uint32_t got = static_cast<uint32_t>(want);
    int32_t rc = recv(&received[old_size], got);
    if (got > want) got = static_cast<uint32_t>(want);
    received.resize(old_size + got);
    if (rc == EAGAIN) return 0;
    if (rc != 0 || got == 0) {
      LOG_PRINT(LOG_ERROR, "recv data failed");
      return -1;
    }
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

void ControlConnection::StartReply(const std::string& frame, const std::string& log_text,
                                   int64_t now) {
  // The request is in: the socket is no longer read, only written.
  common::Singleton<common::PollSet>::GetInstance()->DelSocket(conn_.GetSocket());
  phase_ = Phase::kSending;
  deadline_ = now + kDeadlineUs;
  reply_ = frame;
  reply_sent_ = 0;
  reply_for_log_ = log_text;
  WriteReply();
}

void ControlConnection::WriteReply() {
  while (reply_sent_ < reply_.size()) {
    uint32_t len = static_cast<uint32_t>(reply_.size() - reply_sent_);
    int32_t rc = conn_.SendNow(reply_.data() + reply_sent_, len);
    if (rc == EAGAIN) return;
    if (rc != 0) {
      LOG_PRINT(LOG_ERROR, "send msg failed: %s", reply_for_log_.c_str());
      Close();
      return;
    }
    reply_sent_ += len;
  }
  Close();
}

void ControlConnection::Check(int64_t now) {
  if (phase_ == Phase::kSending) WriteReply();
  if (phase_ == Phase::kDone || now < deadline_) return;
  if (phase_ == Phase::kReading) {
    LOG_PRINT(LOG_ERROR, "recv data failed");
  } else {
    LOG_PRINT(LOG_ERROR, "send msg failed: %s", reply_for_log_.c_str());
  }
  Close();
}

}  // namespace server

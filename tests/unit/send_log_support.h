// What the send log's tests and the link's share: packages of a given length, the bounds set in
// the configuration for one test, a writer that records what it wrote, and a disk part in a
// fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/singleton.h"
#include "common/tlv_package.h"
#include "scoped_log_file.h"
#include "server/send_priority.h"
#include "test_support.h"

namespace send_log_support {

inline common::TLVPackage PackageOf(size_t payload_len, uint32_t msg_id = 0) {
  common::TLVPackage pkg;
  pkg.SetType(22).SetMsgId(msg_id).SetBodyLen(static_cast<uint32_t>(payload_len));
  pkg.SetPayload(std::string(payload_len, 'p'));
  return pkg;
}

// One package offered to the send log: its priority, payload length and message id.
struct Offer {
  server::SendPriority priority;
  size_t len;
  uint32_t id;
};

// Sets the send log's bounds in the configuration for one test, and back at its end (the
// configuration keeps values a new text leaves out).
class ScopedBounds {
 public:
  ScopedBounds(int64_t max_bytes, int32_t max_count) {
    common::Config* config = common::Singleton<common::Config>::GetInstance();
    before_ = "max_msg_reside_size=" + std::to_string(config->GetMaxMsgResideSize()) +
              "\r\nmax_msg_queue_size=" + std::to_string(config->GetMaxMsgQueueSize()) + "\r\n";
    Set("max_msg_reside_size=" + std::to_string(max_bytes) + "\r\nmax_msg_queue_size=" +
        std::to_string(max_count) + "\r\n");
  }
  ~ScopedBounds() { Set(before_); }
  ScopedBounds(const ScopedBounds&) = delete;
  ScopedBounds& operator=(const ScopedBounds&) = delete;

 private:
  void Set(const std::string& text) {
    testing_support::PutFile(dir_.path() + "/conf/tesserad.conf", text);
    EXPECT_EQ(common::Singleton<common::Config>::GetInstance()->Init(dir_.path() + "/bin/tesserad"),
              0);
  }
  testing_support::TempDir dir_;
  std::string before_;
};

// Writes one package; the bytes written.
using Writer = std::function<int32_t(const common::TLVPackage&)>;

// Writes every package whole, recording its message id in sent.
inline Writer Recorder(std::vector<uint32_t>& sent) {
  return [&sent](const common::TLVPackage& pkg) {
    sent.push_back(pkg.GetMsgId());
    return static_cast<int32_t>(pkg.FrameLen());
  };
}

// Writes the queue out (a SendLog, or the link that forwards to one), each package settled as
// soon as it is written; their ids in order.
template <typename Queue>
std::vector<uint32_t> SendAll(Queue& queue) {
  std::vector<uint32_t> ids;
  while (queue.GetLeftCount() > 0) {
    if (queue.SendOne(Recorder(ids)) != 0) break;
    queue.Settle(false);
  }
  return ids;
}

// A disk part in a fresh directory, and the log the code under test writes.
class SpoolDir : public ::testing::Test {
 protected:
  ScopedLogFile log;
  testing_support::TempDir tmp;
  const std::string spool = tmp.path() + "/spool/";
};

}  // namespace send_log_support

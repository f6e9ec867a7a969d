/*
 * Feeds ControlConnection::TakeRequest from a scripted socket in place of a real one. Each case
 * lists the pieces that arrive and the status that follows them, then checks the result: 1 for a
 * complete frame, 0 while more must come, -1 for a broken or refused one. The first test looks at
 * how much memory an unfinished request holds, the second at the bytes taken and the log.
 */
#include "server/control_connection.h"

#include <apr_errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "common/tlv_package.h"
#include "scoped_log_file.h"

namespace {

using common::TLVPackage;
using server::ControlConnection;

// With a body length but no payload set, the package serializes to a header that announces
// body_len bytes, none of which follow.
std::string Header(uint32_t body_len) {
  TLVPackage pkg;
  pkg.SetBodyLen(body_len);
  return pkg.Serialize();
}

// A socket that hands out the given pieces, each no faster than asked for, and then has
// nothing more (EAGAIN) or is closed (APR_EOF).
class ScriptedSocket {
 public:
  // The pieces are taken by value, because reading consumes them and the case tables are const.
  ScriptedSocket(std::deque<std::string> pieces, int32_t then)
      : pieces_(std::move(pieces)), then_(then) {}

  // The returned function works on this object, which must outlive it. The length goes in as the
  // room in the buffer and comes back as the number of bytes delivered.
  ControlConnection::RecvNowStep Step() {
    return [this](char* buffer, uint32_t& length) {
      if (pieces_.empty()) {
        // Once the pieces are used up, each further call gives the same status and no bytes.
        length = 0;
        return then_;
      }
      std::string& piece = pieces_.front();
      // A piece longer than asked for is handed out in parts: of 100 bytes with room for 20, the
      // other 80 stay at the front for the next call.
      length = std::min<uint32_t>(length, static_cast<uint32_t>(piece.size()));
      std::memcpy(buffer, piece.data(), length);
      piece.erase(0, length);
      if (piece.empty()) pieces_.pop_front();
      return 0;
    };
  }

 private:
  std::deque<std::string> pieces_;
  int32_t then_;
};

TEST(ControlConnectionTakeRequest, HoldsOnlyTheBytesThatCame) {
  ScopedLogFile log;
  const uint32_t announced = TLVPackage::kRecvChunk;  // the longest body a request may have
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    // How many bytes must be held after the call: the header and whatever arrived of the body.
    size_t kept;
  };
  const Case cases[] = {
      {"header alone", {Header(announced)}, TLVPackage::kHeaderLen},
      {"header in two pieces", {Header(announced).substr(0, 7), Header(announced).substr(7)},
       TLVPackage::kHeaderLen},
      {"a little of the body", {Header(announced), std::string(1000, 'x')},
       TLVPackage::kHeaderLen + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket(c.pieces, APR_EAGAIN);
    std::string received;
    uint64_t frame_len = 0;
    // One call reads until the socket has nothing more, so a header in two pieces is complete
    // after it. The frame length is known from then on, though the body is still missing.
    EXPECT_EQ(ControlConnection::TakeRequest(socket.Step(), received, frame_len), 0);
    EXPECT_EQ(frame_len, TLVPackage::kHeaderLen + announced);
    EXPECT_EQ(received.size(), c.kept);
    // Grown with what came, never to the announced length.
    EXPECT_LT(received.capacity(), 2 * c.kept + 64);
  }
}

TEST(ControlConnectionTakeRequest, CompleteBrokenAndRefusedRequests) {
  const std::string body = R"({"func":"GetLogLevel","args":""})";
  const std::string whole = Header(static_cast<uint32_t>(body.size())) + body;
  const std::string long_body(100000, 'b');
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    int32_t then;
    int32_t result;
    std::string taken;   // the body of a complete request
    const char* logged;  // or null
  };
  // Bytes after the frame ("beyond") are not taken. The long body is cut at 70000 of its 100000
  // bytes and put together again. The last two requests are refused on their header alone: no body
  // ever comes, yet the answer is -1 and not 0, so a peer cannot keep such a request waiting.
  const Case cases[] = {
      {"whole frame at once", {whole + "beyond"}, APR_EAGAIN, 1, body, nullptr},
      {"frame in pieces", {whole.substr(0, 3), whole.substr(3, 30), whole.substr(33)},
       APR_EAGAIN, 1, body, nullptr},
      {"long body in pieces",
       {Header(static_cast<uint32_t>(long_body.size())), long_body.substr(0, 70000),
        long_body.substr(70000)},
       APR_EAGAIN, 1, long_body, nullptr},
      {"closed in the header", {whole.substr(0, 10)}, APR_EOF, -1, "", "recv data failed"},
      {"closed in the body", {whole.substr(0, 30)}, APR_EOF, -1, "", "recv data failed"},
      {"body past one chunk", {Header(TLVPackage::kRecvChunk + 1)}, APR_EAGAIN, -1, "",
       "recv data failed"},
      {"frame past the bound", {Header(TLVPackage::kMaxFrameLen)}, APR_EAGAIN, -1, "",
       "package too long(size:10485780)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogFile log;
    ScriptedSocket socket(c.pieces, c.then);
    std::string received;
    uint64_t frame_len = 0;
    EXPECT_EQ(ControlConnection::TakeRequest(socket.Step(), received, frame_len), c.result);
    if (c.result == 1) {
      // The buffer ends exactly where the frame does, with the header still in front of the body.
      EXPECT_EQ(received.size(), frame_len);
      EXPECT_EQ(received.substr(TLVPackage::kHeaderLen), c.taken);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    } else {
      // A complete request leaves no trace in the log.
      EXPECT_EQ(log.Text(), "");
    }
  }
}

}  // namespace

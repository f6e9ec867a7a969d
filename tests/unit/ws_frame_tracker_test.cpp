#include "common/ws_frame_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_log_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kAnswer[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

Bytes Frame(Bytes header, size_t payload) {
  header.insert(header.end(), payload, 'p');
  return header;
}

struct Case {
  const char* name;
  Bytes frame;
};

// Every header field in every form: short, 16- and 64-bit lengths, with and without a mask
// key, control and data frames, empty payloads.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"empty ping", Frame({0x89, 0x00}, 0)},
      {"ping with payload", Frame({0x89, 0x05}, 5)},
      {"close with code", Frame({0x88, 0x02}, 2)},
      {"pong of 125", Frame({0x8a, 0x7d}, 125)},
      {"binary, 16-bit length", Frame({0x82, 0x7e, 0x01, 0x02}, 0x102)},
      {"binary, 64-bit length", Frame({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 0x101)},
      {"binary, 64-bit length of nothing", Frame({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0}, 0)},
      {"masked text", Frame({0x81, 0x85, 1, 2, 3, 4}, 5)},
      {"masked, 16-bit length", Frame({0x82, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}, 126)},
      {"masked, empty", Frame({0x82, 0x80, 1, 2, 3, 4}, 0)},
      {"empty continuation", Frame({0x00, 0x00}, 0)},
  };
  return cases;
}

common::WsFrameTracker AfterAnswer() {
  common::WsFrameTracker tracker;
  tracker.Add(reinterpret_cast<const unsigned char*>(kAnswer), sizeof(kAnswer) - 1);
  return tracker;
}

TEST(WsFrameTracker, StandsInsideAFrameAtEverySplitPointAndNotAtItsEnd) {
  for (const Case& c : Cases()) {
    const Bytes& frame = c.frame;
    for (size_t split = 0; split <= frame.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      common::WsFrameTracker tracker = AfterAnswer();
      tracker.Add(frame.data(), split);
      EXPECT_EQ(tracker.MidFrame(), split > 0 && split < frame.size());
      tracker.Add(frame.data() + split, frame.size() - split);
      EXPECT_FALSE(tracker.MidFrame());
    }
  }
}

TEST(WsFrameTracker, FollowsFramesByteByByte) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    common::WsFrameTracker tracker = AfterAnswer();
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < c.frame.size(); ++i) {
        EXPECT_EQ(tracker.MidFrame(), i > 0) << "byte " << i;
        tracker.Add(&c.frame[i], 1);
      }
      EXPECT_FALSE(tracker.MidFrame());
    }
  }
}

TEST(WsFrameTracker, FollowsSeveralFramesInOneRead) {
  Bytes stream;
  for (const Case& c : Cases()) stream.insert(stream.end(), c.frame.begin(), c.frame.end());
  common::WsFrameTracker whole = AfterAnswer();
  whole.Add(stream.data(), stream.size());
  EXPECT_FALSE(whole.MidFrame());
  // All of them and the first byte of another ping.
  stream.push_back(0x89);
  common::WsFrameTracker begun = AfterAnswer();
  begun.Add(stream.data(), stream.size());
  EXPECT_TRUE(begun.MidFrame());
}

// The answer ends where the library ends it: at its first empty line, whether its lines end in
// CR LF or in LF alone. A CR LF CR LF that comes later, inside a message's payload, is payload.
TEST(WsFrameTracker, EndsTheAnswerAtItsFirstEmptyLineWithOrWithoutCr) {
  struct AnswerCase {
    const char* name;
    std::string answer;
    bool ends;
  };
  const std::vector<AnswerCase> cases = {
      {"CR LF", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n\r\n", true},
      {"LF alone", "HTTP/1.1 101 x\nUpgrade: websocket\n\n", true},
      {"LF lines, CR LF empty line", "HTTP/1.1 101 x\nUpgrade: websocket\n\r\n", true},
      {"CR LF lines, LF empty line", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n\n", true},
      {"lines mixed", "HTTP/1.1 101 x\nA: b\r\nC: d\n\n", true},
      {"a header's last line, not empty", "HTTP/1.1 101 x\nUpgrade: websocket\n", false},
      {"a CR alone is no line end", "HTTP/1.1 101 x\r\r", false},
      {"a line of a CR and text", "HTTP/1.1 101 x\n\rA\n", false},
  };
  // A binary frame whose JSON payload holds CR LF CR LF, then a ping's first byte.
  const std::string json = "{\"text\":\"a\r\n\r\nb\"}";
  Bytes frame = Frame({0x82, static_cast<unsigned char>(json.size())}, 0);
  frame.insert(frame.end(), json.begin(), json.end());
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    common::WsFrameTracker tracker;
    tracker.Add(reinterpret_cast<const unsigned char*>(c.answer.data()), c.answer.size());
    EXPECT_EQ(tracker.SawAnswer(), c.ends);
    EXPECT_FALSE(tracker.MidFrame());
    if (!c.ends) continue;
    // Byte by byte too: where a read ends does not matter.
    common::WsFrameTracker bytewise;
    for (const char byte : c.answer) {
      EXPECT_FALSE(bytewise.SawAnswer());
      bytewise.Add(reinterpret_cast<const unsigned char*>(&byte), 1);
    }
    EXPECT_TRUE(bytewise.SawAnswer());
    tracker.Add(frame.data(), frame.size());
    EXPECT_FALSE(tracker.MidFrame());
    const unsigned char ping = 0x89;
    tracker.Add(&ping, 1);
    EXPECT_TRUE(tracker.MidFrame());
  }
}

TEST(WsFrameTracker, CountsFramesOnlyAfterTheHandshakeAnswer) {
  const std::string answer = kAnswer;
  const Bytes ping = {0x89};
  for (size_t split = 0; split <= answer.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    common::WsFrameTracker tracker;
    tracker.Add(reinterpret_cast<const unsigned char*>(answer.data()), split);
    EXPECT_FALSE(tracker.MidFrame());
    // The rest of the answer and a frame's first byte in one read.
    Bytes rest(answer.begin() + static_cast<std::ptrdiff_t>(split), answer.end());
    rest.push_back(0x89);
    tracker.Add(rest.data(), rest.size());
    EXPECT_TRUE(tracker.MidFrame());
  }
  // A header line's end, or a CR that breaks the run, does not end the answer; the run
  // begun anew at that CR does.
  const std::string broken = "HTTP/1.1 101 x\r\nA: \r\n\r\r\n";
  for (const auto& [then, mid] : {std::pair{std::string("\x89"), false},
                                  std::pair{std::string("\r\n\x89"), true}}) {
    SCOPED_TRACE(then.size());
    const std::string text = broken + then;
    common::WsFrameTracker tracker;
    tracker.Add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(tracker.MidFrame(), mid);
  }
  // After Reset the answer comes first again.
  common::WsFrameTracker tracker = AfterAnswer();
  tracker.Reset();
  tracker.Add(ping.data(), ping.size());
  EXPECT_FALSE(tracker.MidFrame());
}

// A library that reads past the tap leaves the tracker without the answer: that is said once
// the connection is up, and nothing is said when the answer was seen.
TEST(WsFrameTracker, SaysWhenItSawNoAnswer) {
  const std::string warning = "frame tracker saw no handshake answer";
  const std::string answer = kAnswer;
  for (const size_t fed : {size_t{0}, answer.size() - 1, answer.size()}) {
    SCOPED_TRACE(fed);
    const ScopedLogFile log;
    common::WsFrameTracker tracker;
    tracker.Add(reinterpret_cast<const unsigned char*>(answer.data()), fed);
    const bool seen = fed == answer.size();
    EXPECT_EQ(tracker.CheckFed(), seen);
    EXPECT_EQ(log.Has(warning), !seen);
  }
}

}  // namespace

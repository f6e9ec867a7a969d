/*
 * Checks how TLVPackage builds, parses, receives and sends frames: a 20-byte big-endian header
 * followed by head, middle and body. Most tests replace the socket with a scripted step function,
 * so they decide how many bytes move per call and when the stream ends; a fixture repeats the main
 * cases over loopback TCP. Receiving goes on across calls on the same package: 1 means call again,
 * 2 means the frame is complete, 0 means it ended or was refused. Sending likewise keeps its
 * position in the package after a failed write.
 */
#include "common/tlv_package.h"

#include <apr_network_io.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/net_worker.h"
#include "common/startup.h"
#include "platform/platform.h"
#include "scoped_log_file.h"

namespace {

using common::TLVPackage;

constexpr int32_t kEof = 70014;

// Gives the 20 header bytes alone, since no payload is set. The lengths are taken as given and not
// checked against any data, which lets tests claim sizes that do not match what follows.
std::string Header(uint16_t magic, uint16_t type, uint32_t msg_id, uint32_t pub, uint32_t mid,
                   uint32_t body) {
  TLVPackage pkg;
  pkg.magicNumber = magic;
  pkg.SetType(type).SetMsgId(msg_id).SetPubHeadLen(pub).SetBodyLen(body);
  pkg.midLen = mid;
  return pkg.Serialize();
}

// A stream that hands out its bytes in the given piece sizes (the rest at once when the
// pieces run out), never more than asked, and reports end of stream when empty.
class ScriptedStream {
 public:
  // Each call uses up one entry of pieces, so {12, 8} serves at most 12 bytes, then at most 8, and
  // after that whatever is asked for.
  explicit ScriptedStream(std::string data, std::deque<size_t> pieces = {})
      : data_(std::move(data)), pieces_(std::move(pieces)) {}

  // The position is kept in the stream and not in the returned function, so a fresh Step() for
  // every receive call carries on where the last one stopped. The function holds a pointer to the
  // stream, which must outlive it. On entry len is the room in buf, on return the bytes delivered.
  TLVPackage::RecvStep Step() {
    return [this](char* buf, uint32_t& len) -> int32_t {
      // Noted before the end check, so a request that meets the end of the stream is listed too.
      asked_.push_back(len);
      size_t left = data_.size() - pos_;
      if (left == 0) {
        len = 0;
        return kEof;
      }
      size_t n = std::min<size_t>(len, left);
      if (!pieces_.empty()) {
        n = std::min(n, pieces_.front());
        pieces_.pop_front();
      }
      std::memcpy(buf, data_.data() + pos_, n);
      pos_ += n;
      len = static_cast<uint32_t>(n);
      return 0;
    };
  }

  const std::vector<uint32_t>& asked() const { return asked_; }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::deque<size_t> pieces_;
  size_t pos_ = 0;
  std::vector<uint32_t> asked_;
};

// The log lines that body writes.
std::string CaptureLog(const std::function<void()>& body) {
  // Opened before body runs, so that the lines it writes are caught.
  ScopedLogFile log;
  body();
  return log.Text();
}

// The default magic number is 3357, which is 0x0D1D (13 * 256 + 29) and goes out high byte first.
TEST(TLVPackage, FreshPackageSerializesToMagicAndZeros) {
  std::string bytes = TLVPackage().Serialize();
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x0D);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x1D);
  EXPECT_EQ(bytes.substr(2), std::string(18, '\0'));
}

TEST(TLVPackage, HeaderIsBigEndianInFieldOrder) {
  TLVPackage pkg;
  pkg.SetType(0x0102).SetMsgId(0x03040506).SetPubHeadLen(2).SetBodyLen(3);
  pkg.midLen = 1;
  pkg.SetPayload("abcdef");
  // Magic, type and message id take 2 + 2 + 4 bytes, then come the head, middle and body lengths
  // of 4 bytes each: 2, 1 and 3, which together cover the six payload bytes.
  const unsigned char expected[] = {0x0D, 0x1D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0,
                                    0,    2,    0,    0,    0,    1,    0,    0,    0, 3};
  std::string bytes = pkg.Serialize();
  EXPECT_EQ(bytes.substr(0, 20), std::string(reinterpret_cast<const char*>(expected), 20));
  EXPECT_EQ(bytes.substr(20), "abcdef");
}

TEST(TLVPackage, BuildSetsTheLengthsFromItsPartsAndRefusesFramesPastTheBound) {
  // The most that the three parts may hold together. With a head of one byte, a body of room - 1
  // just fits and a body of room is one too many.
  const size_t room = TLVPackage::kMaxFrameLen - TLVPackage::kHeaderLen;
  const struct {
    const char* name;
    std::string head, mid, body;
    bool built;
  } cases[] = {
      {"head and body", "{\"ts\":\"1\"}", "", "{\"code\":0}", true},
      {"all three", "h", "mm", "bbb", true},
      {"nothing", "", "", "", true},
      {"exactly the bound", "h", "", std::string(room - 1, 'b'), true},
      {"one byte past it", "h", "", std::string(room, 'b'), false},
      {"past it in the middle", "", std::string(room + 1, 'm'), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLVPackage pkg;
    // Values that differ from those given to Build, so that a refused call which had already
    // changed the type or id would show in the comparison with before.
    pkg.SetType(7).SetMsgId(8);
    const std::string before = pkg.Serialize();
    // The middle part is the last argument, although it lies between head and body in the frame.
    ASSERT_EQ(pkg.Build(22, 99, c.head, c.body, c.mid), c.built ? 0 : -1);
    if (!c.built) {
      EXPECT_EQ(pkg.Serialize(), before);
      continue;
    }
    EXPECT_EQ(pkg.GetType(), 22);
    EXPECT_EQ(pkg.GetMsgId(), 99u);
    EXPECT_EQ(pkg.GetPubHeadLen(), c.head.size());
    EXPECT_EQ(pkg.GetMidLen(), c.mid.size());
    EXPECT_EQ(pkg.GetBodyLen(), c.body.size());
    EXPECT_EQ(pkg.GetPayload(), c.head + c.mid + c.body);
    EXPECT_EQ(pkg.FrameLen(), TLVPackage::kHeaderLen + pkg.GetPayload().size());
    EXPECT_EQ(pkg.Serialize(), Header(3357, 22, 99, static_cast<uint32_t>(c.head.size()),
                                      static_cast<uint32_t>(c.mid.size()),
                                      static_cast<uint32_t>(c.body.size())) +
                                   c.head + c.mid + c.body);
  }
}

TEST(TLVPackage, ParsingATakenMessageKeepsItsBufferAndOnlyTheFrame) {
  const std::string frame = Header(3357, 21, 4, 2, 1, 3) + "hhmbbb";
  std::string message = frame + "extra";
  TLVPackage pkg;
  ASSERT_TRUE(pkg.ParseFrom(std::move(message)));
  // ParseFrom takes over the string it is given, which leaves the caller's empty.
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(pkg.GetPayload(), "hhmbbb");
  EXPECT_EQ(pkg.Serialize(), frame);

  // The header claims 10 body bytes and only 3 follow. A refused parse must leave the package's
  // earlier payload in place.
  std::string short_message = Header(3357, 21, 5, 0, 0, 10) + "abc";
  TLVPackage kept;
  kept.SetPayload("kept");
  EXPECT_FALSE(kept.ParseFrom(std::move(short_message)));
  EXPECT_EQ(kept.GetPayload(), "kept");
}

TEST(TLVPackage, EveryMessageTypeRoundTripsThroughRecv) {
  for (uint16_t type : {common::MSG_INNER, common::MSG_AGENT_HB, common::MSG_SERVER_HB,
                        common::MSG_JOB_REQ, common::MSG_JOB_RESP}) {
    SCOPED_TRACE(type);
    std::string head = "{\"agentId\":\"a\"}";
    std::string body = type == common::MSG_AGENT_HB ? "" : "{\"code\":0}";
    TLVPackage out;
    out.SetType(type).SetMsgId(77u + type).SetPubHeadLen(static_cast<uint32_t>(head.size()));
    out.SetBodyLen(static_cast<uint32_t>(body.size()));
    out.SetPayload(head + body);

    ScriptedStream stream(out.Serialize());
    TLVPackage in;
    int32_t rc = 1;
    // Limited to 10 calls, so a receive that never completes fails the test instead of hanging it.
    for (int calls = 0; rc == 1 && calls < 10; ++calls)
      rc = TLVPackage::RecvFrom(stream.Step(), in);
    ASSERT_EQ(rc, 2);
    EXPECT_EQ(in.magicNumber, 3357);
    EXPECT_EQ(in.GetType(), type);
    EXPECT_EQ(in.GetMsgId(), 77u + type);
    EXPECT_EQ(in.GetPubHeadLen(), head.size());
    EXPECT_EQ(in.GetMidLen(), 0u);
    EXPECT_EQ(in.GetBodyLen(), body.size());
    EXPECT_EQ(in.GetPayload(), head + body);
    EXPECT_EQ(in.Serialize(), out.Serialize());

    TLVPackage parsed;
    ASSERT_TRUE(parsed.ParseFrom(out.Serialize()));
    EXPECT_EQ(parsed.Serialize(), out.Serialize());
  }
}

// With all three lengths zero the single request is for the header; no read of zero payload bytes
// follows it.
TEST(TLVPackage, EmptyFrameCompletesWithTheHeader) {
  ScriptedStream stream(Header(3357, 12, 5, 0, 0, 0));
  TLVPackage pkg;
  EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 2);
  EXPECT_TRUE(pkg.GetPayload().empty());
  EXPECT_EQ(stream.asked(), std::vector<uint32_t>({20}));
}

// The first call asks for 20 bytes, gets 12 and returns 1. The second asks for the missing 8,
// learns from the full header that 2 + 0 + 4 bytes follow, and reads these 6 in the same call.
TEST(TLVPackage, HeaderInTwoPiecesReportsIncompleteThenReadsPayload) {
  ScriptedStream stream(Header(3357, 21, 1, 2, 0, 4) + "hibody", {12, 8});
  TLVPackage pkg;
  std::string log = CaptureLog([&] { EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 1); });
  EXPECT_NE(log.find("recv from socket incomplete"), std::string::npos);
  EXPECT_EQ(pkg.GetRecvLen(), 12u);
  EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 2);
  EXPECT_EQ(pkg.GetPayload(), "hibody");
  EXPECT_EQ(stream.asked(), std::vector<uint32_t>({20, 8, 6}));
}

TEST(TLVPackage, LargePayloadArrivesInChunksOf256KiB) {
  std::string payload(600000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ScriptedStream stream(Header(3357, 22, 1, 0, 0, 600000) + payload);
  TLVPackage pkg;
  std::string log = CaptureLog([&] {
    EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 1);
    EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 1);
    EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 2);
  });
  // The first call reads the header and one chunk, the next two a chunk each: 600000 - 2 * 262144
  // leaves 75712. The logged totals include the header, so they start at 20 + 262144 = 262164.
  EXPECT_EQ(stream.asked(), std::vector<uint32_t>({20, 262144, 262144, 75712}));
  EXPECT_EQ(pkg.GetPayload(), payload);
  EXPECT_NE(log.find("already recv:262164, should recv:600020"), std::string::npos);
  EXPECT_NE(log.find("already recv:524308, should recv:600020"), std::string::npos);
}

// The three lengths are what the header claims; the stream in the test holds only 64 payload bytes
// whatever they say.
struct LengthCase {
  const char* name;
  uint32_t pub, mid, body;
  bool accepted;
  const char* logged;  // the size text of a refusal
};

class TLVLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(TLVLengthTest, FrameLengthLimitIsCheckedBeforeAnyPayloadByte) {
  const LengthCase& c = GetParam();
  ScriptedStream stream(Header(3357, 22, 1, c.pub, c.mid, c.body) + std::string(64, 'p'));
  TLVPackage pkg;
  int32_t rc = 0;
  std::string log = CaptureLog([&] { rc = TLVPackage::RecvFrom(stream.Step(), pkg); });
  if (c.accepted) {
    EXPECT_EQ(rc, 1);  // the 64 bytes here are only the start of the payload
    EXPECT_EQ(log.find("package too long"), std::string::npos);
  } else {
    EXPECT_EQ(rc, 0);
    // Only the header has been taken, so the refusal came before any payload was asked for.
    EXPECT_EQ(stream.consumed(), 20u);
    EXPECT_NE(log.find(std::string("package too long(size:") + c.logged + ")!"), std::string::npos)
        << log;
  }
}

// The limit counts the header: 20 + 10485740 is exactly 10485760 and passes, and one more head
// byte makes 10485761. The refused sizes are logged in full even when they do not fit in 32 bits,
// as in the last case, 20 + 3 * 4294967295 = 12884901905.
INSTANTIATE_TEST_SUITE_P(
    Limits, TLVLengthTest,
    testing::Values(
        LengthCase{"Exactly10MiB", 0, 0, 10485760 - 20, true, ""},
        LengthCase{"OneByteOver", 1, 0, 10485760 - 20, false, "10485761"},
        LengthCase{"SpreadOverThreeLengths", 4000000, 4000000, 4000000, false, "12000020"},
        // 20 + 0xFFFFFFF0 + 0x10 + 0x24 wraps to 56 in 32 bits.
        LengthCase{"SumWrapsIn32Bits", 0xFFFFFFF0u, 0x10, 0x24, false, "4294967352"},
        LengthCase{"AllMaximal", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false, "12884901905"}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// Receiving does not compare the magic number with its own; it stores what came and leaves the
// judgement to the caller.
TEST(TLVPackage, ForeignMagicIsReceivedNormally) {
  ScriptedStream stream(Header(0xBEEF, 21, 9, 0, 0, 2) + "ok");
  TLVPackage pkg;
  EXPECT_EQ(TLVPackage::RecvFrom(stream.Step(), pkg), 2);
  EXPECT_EQ(pkg.magicNumber, 0xBEEF);
  EXPECT_EQ(pkg.GetPayload(), "ok");
}

TEST(TLVPackage, TruncatedStreamsEndTheFrame) {
  struct Case {
    const char* name;
    std::string data;
    // The expected return values of successive calls on one package. A stream cut inside the frame
    // first reports progress (1) for the bytes it had, and the next call, finding nothing, ends
    // the frame (0).
    std::vector<int32_t> results;
    const char* logged;
  };
  // 30 bytes in all, so the cut at 7 falls inside the header and the cut at 25 leaves 5 of the 10
  // body bytes.
  std::string frame = Header(3357, 21, 1, 0, 0, 10) + "0123456789";
  const Case cases[] = {
      {"NothingAtAll", "", {0}, "recv from socket error"},
      {"ClosedInsideHeader", frame.substr(0, 7), {1, 0}, "recv from socket error"},
      {"ClosedInsidePayload", frame.substr(0, 25), {1, 0}, "already recv:25, should recv:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.data);
    TLVPackage pkg;
    std::vector<int32_t> results;
    std::string log = CaptureLog([&] {
      for (size_t i = 0; i < c.results.size(); ++i)
        results.push_back(TLVPackage::RecvFrom(stream.Step(), pkg));
    });
    EXPECT_EQ(results, c.results);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST(TLVPackage, ParseFromNeedsTheWholeFrame) {
  std::string frame = Header(3357, 22, 4, 1, 1, 1) + "abc";
  TLVPackage pkg;
  // One byte short of a header; the next try has the header but only two of its three payload
  // bytes.
  EXPECT_FALSE(pkg.ParseFrom(frame.substr(0, 19)));
  EXPECT_FALSE(pkg.ParseFrom(frame.substr(0, 22)));
  // Added up in 32 bits, 20 + 0xFFFFFFFF + 0xFFFFFFFF + 3 would wrap to 21, less than the 23 bytes
  // given, and the frame would pass as whole.
  EXPECT_FALSE(pkg.ParseFrom(Header(3357, 22, 4, 0xFFFFFFFFu, 0xFFFFFFFFu, 3) + "abc"));
  ASSERT_TRUE(pkg.ParseFrom(frame + "extra"));
  EXPECT_EQ(pkg.GetPayload(), "abc");
  EXPECT_EQ(pkg.GetMsgId(), 4u);
}

// A sink that accepts at most the given number of bytes per call, then fails with status.
struct Sink {
  // Collects the bytes of every call, so after an interrupted send and its resumption it can be
  // compared with the complete frame.
  std::string written;
  std::deque<uint32_t> per_call;
  // What a call returns when per_call is used up. With 0 it claims success while taking no bytes.
  int32_t fail_status = 0;

  TLVPackage::SendStep Step() {
    return [this](const char* buf, uint32_t& len) -> int32_t {
      if (per_call.empty()) {
        len = 0;
        return fail_status;
      }
      uint32_t n = std::min(len, per_call.front());
      per_call.pop_front();
      written.append(buf, n);
      len = n;
      return 0;
    };
  }
};

TEST(TLVPackage, SendWritesTheWholeFrameInPieces) {
  TLVPackage pkg;
  pkg.SetType(22).SetBodyLen(5);
  pkg.SetPayload("hello");
  Sink sink;
  // The frame has 25 bytes, which go out as 3, 10 and the remaining 12.
  sink.per_call = {3, 10, 100};
  EXPECT_EQ(TLVPackage::SendTo(sink.Step(), pkg), 0);
  EXPECT_EQ(sink.written, pkg.Serialize());
  // A completed send puts the position back to zero, so the same package can be sent again from
  // its start.
  EXPECT_EQ(pkg.GetSentLen(), 0u);
}

TEST(TLVPackage, FailedSendKeepsProgressAndResumes) {
  TLVPackage pkg;
  pkg.SetType(22).SetBodyLen(5);
  pkg.SetPayload("hello");
  // Both rounds use the same package; the second relies on the first having finished its frame and
  // cleared the position.
  for (int32_t status : {0, 70007}) {
    SCOPED_TRACE(status);
    Sink sink;
    sink.per_call = {8};
    sink.fail_status = status;
    int32_t rc = 0;
    std::string log = CaptureLog([&] { rc = TLVPackage::SendTo(sink.Step(), pkg); });
    // A step that reports success but moves nothing must not look like a completed send, so it
    // becomes -1. Any other status is passed on unchanged.
    EXPECT_EQ(rc, status == 0 ? -1 : status);
    EXPECT_EQ(pkg.GetSentLen(), 8u);
    EXPECT_NE(log.find("send data failed! (already send:8)"), std::string::npos);

    // Only the 17 bytes after the first 8 are still due. Had the send begun again, the sink would
    // hold those 8 twice.
    sink.per_call = {100};
    EXPECT_EQ(TLVPackage::SendTo(sink.Step(), pkg), 0);
    EXPECT_EQ(sink.written, pkg.Serialize());
    EXPECT_EQ(pkg.GetSentLen(), 0u);
  }
}

TEST(TLVPackage, ResetClearsEverything) {
  // A foreign magic number and 2 of 4 body bytes leave the package half received, so Reset has
  // header fields, payload and progress to clear.
  ScriptedStream stream(Header(1, 21, 9, 0, 0, 4) + "ab");
  TLVPackage pkg;
  TLVPackage::RecvFrom(stream.Step(), pkg);
  pkg.Reset();
  EXPECT_EQ(pkg.Serialize(), TLVPackage().Serialize());
  EXPECT_EQ(pkg.GetRecvLen(), 0u);
}

// Both ends of a loopback TCP connection.
class TLVOverSocketTest : public testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which is read back from the bound socket for the
  // client to use. One thread can connect and then accept because the system completes the
  // connection in the listen queue. The timeouts keep a stalled transfer from blocking the test
  // for good.
  void SetUp() override {
    ASSERT_EQ(common::InitApr(), 0);
    apr_sockaddr_t* addr = nullptr;
    ASSERT_EQ(listener_.ResolveAddr(addr, "127.0.0.1", 0), 0);
    ASSERT_EQ(listener_.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    ASSERT_EQ(listener_.SetTimeoutSec(3), 0);
    ASSERT_EQ(listener_.Bind(addr), 0);
    ASSERT_EQ(listener_.Listen(1), 0);
    apr_sockaddr_t* local = nullptr;
    ASSERT_EQ(apr_socket_addr_get(&local, APR_LOCAL, listener_.GetSocket()), APR_SUCCESS);
    ASSERT_EQ(client_.ResolveAddr(addr, "127.0.0.1", local->port), 0);
    ASSERT_EQ(client_.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    ASSERT_EQ(client_.SetTimeoutSec(3), 0);
    ASSERT_EQ(client_.Connect(addr), 0);
    ASSERT_EQ(listener_.Accept(&server_), 0);
    ASSERT_EQ(server_.SetTimeoutSec(3), 0);
  }

  // Receives one frame, calling Recv while it reports progress.
  int32_t RecvFrame(TLVPackage& pkg, int* calls) {
    // Counts the calls for the caller. A result of 1 means the frame was still incomplete after
    // 1000 of them.
    int32_t rc = 1;
    for (*calls = 0; rc == 1 && *calls < 1000; ++*calls) rc = TLVPackage::Recv(&server_, pkg);
    return rc;
  }

  common::NetWorker listener_;
  common::NetWorker client_;
  common::NetWorker server_;
};

TEST_F(TLVOverSocketTest, FrameCrossesTheConnectionWhole) {
  TLVPackage out;
  std::string payload(600000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the chunk size of 262144, so chunks
  // that were swapped or received twice would not match.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  out.SetType(common::MSG_INNER).SetBodyLen(static_cast<uint32_t>(payload.size()));
  out.SetPayload(payload);
  int32_t sent = -1;
  // Sent from a second thread, because the frame may be larger than the socket buffers and the
  // write would then wait for a reader.
  std::thread writer([&] { sent = TLVPackage::Send(&client_, out); });
  TLVPackage in;
  int calls = 0;
  EXPECT_EQ(RecvFrame(in, &calls), 2);
  // The writer sets sent, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(sent, 0);
  // 600000 bytes in chunks of at most 262144 need at least three calls.
  EXPECT_GE(calls, 3);
  EXPECT_EQ(in.GetPayload(), payload);
  EXPECT_EQ(in.GetBodyLen(), payload.size());
}

TEST_F(TLVOverSocketTest, PeerClosingInsideThePayloadEndsTheFrame) {
  // The header promises 100 bytes and 30 follow. They still arrive after the client closes, so the
  // first receive reports progress and the second finds the end.
  std::string partial = Header(3357, 0, 0, 0, 0, 100) + "only thirty bytes of the body.";
  uint32_t len = static_cast<uint32_t>(partial.size());
  ASSERT_EQ(client_.Send(partial.data(), len), 0);
  ASSERT_EQ(len, partial.size());
  client_.Close();
  TLVPackage in;
  EXPECT_EQ(TLVPackage::Recv(&server_, in), 1);
  EXPECT_EQ(TLVPackage::Recv(&server_, in), 0);
}

// As the programs run: a write to a peer that went away is a failed write, not the end of
// the process, for a small frame (which fails once the peer's reset has come) and a large one.
TEST_F(TLVOverSocketTest, SendToAClosedPeerFailsAndTheProcessLives) {
  // Must come before the writes: by default the signal raised by writing to a broken connection
  // ends the process.
  platform::IgnoreBrokenPipe();
  server_.Close();
  int32_t rc = 0;
  // The first writes may succeed, since the system accepts them before it learns that the peer has
  // gone. A new package each time keeps every attempt a whole frame.
  for (int i = 0; i < 1000 && rc == 0; ++i) {
    TLVPackage small;
    small.SetType(common::MSG_INNER).SetBodyLen(100);
    small.SetPayload(std::string(100, 's'));
    rc = TLVPackage::Send(&client_, small);
  }
  EXPECT_NE(rc, 0);
  TLVPackage large;
  large.SetType(common::MSG_INNER).SetBodyLen(4 << 20);
  large.SetPayload(std::string(4 << 20, 'l'));
  EXPECT_NE(TLVPackage::Send(&client_, large), 0);
}

TEST(TLVPackage, WithoutAConnectionNothingMoves) {
  common::NetWorker unconnected;
  TLVPackage pkg;
  EXPECT_EQ(TLVPackage::Recv(nullptr, pkg), 0);
  EXPECT_EQ(TLVPackage::Recv(&unconnected, pkg), 0);

  pkg.SetBodyLen(2);
  pkg.SetPayload("hi");
  Sink sink;
  // Stops after 5 bytes, which leaves a send position for the calls below to clear.
  sink.per_call = {5};
  CaptureLog([&] { TLVPackage::SendTo(sink.Step(), pkg); });
  ASSERT_EQ(pkg.GetSentLen(), 5u);
  for (common::NetWorker* conn : {static_cast<common::NetWorker*>(nullptr), &unconnected}) {
    int32_t rc = 0;
    std::string log = CaptureLog([&] { rc = TLVPackage::Send(conn, pkg); });
    EXPECT_EQ(rc, -1);
    // A failed write on a live connection keeps its position, but without a connection it is
    // dropped, so the next send starts with the header again and not in the middle of a frame.
    EXPECT_EQ(pkg.GetSentLen(), 0u);
    EXPECT_NE(log.find("send error, not connected(send:"), std::string::npos);
  }
}

}  // namespace

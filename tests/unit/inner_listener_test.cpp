#include "server/inner_listener.h"

#include <apr_errno.h>
#include <apr_network_io.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/poll_set.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "allocation_meter.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using common::NetWorker;
using common::TLVPackage;
using server::ControlReply;
using server::InnerListener;

const char kLoopback[] = "127.0.0.1";
// {"pad":""} around the padding of the replies below.
constexpr size_t kPadFrame = TLVPackage::kHeaderLen + 10;

// The log line that holds fragment, without its line end; empty when none does.
std::string LogLineWith(const std::string& text, const std::string& fragment) {
  const size_t at = text.find(fragment);
  if (at == std::string::npos) return std::string();
  const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(start, text.find("\r\n", at) - start);
}

// A reply exactly as long as a frame may be, and one a byte longer.
void ReplyAtTheBound(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["pad"] = std::string(TLVPackage::kMaxFrameLen - kPadFrame, 'x');
}
void ReplyPastTheBound(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["pad"] = std::string(TLVPackage::kMaxFrameLen - kPadFrame + 1, 'x');
}
// Replies alike but for how a failed send logs them: indented (as the level functions) or
// as the frame's payload.
template <size_t kLength>
void IndentedReply(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["msg"] = std::string(kLength, 'x');
  reply.log_indented = true;
}
template <size_t kLength>
void PlainReply(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["msg"] = std::string(kLength, 'x');
}
// Passes of the pollset given to a client that is sure to be served; generous, never a
// measure of speed.
constexpr int kPasses = 400;

std::string Frame(const std::string& payload, uint16_t type = 0) {
  TLVPackage pkg;
  pkg.SetType(type).SetBodyLen(static_cast<uint32_t>(payload.size()));
  pkg.SetPayload(payload);
  return pkg.Serialize();
}

TEST(InnerListenerServe, RefusesBadRequestsAndEscapesWhatItLogs) {
  struct Case {
    std::string payload;
    uint16_t type;
    const char* logged;  // the refusal's line, or null when served
  };
  const Case cases[] = {
      {R"({"func":"GetLogLevel","args":""})", 0, nullptr},
      {R"({"func":"GetLogLevel","args":7,"other":[1]})", 0, nullptr},
      {R"({"func":"GetLogLevel","args":true})", 0, nullptr},
      {R"({"func":"GetLogLevel","args":""})", 11, "msg type error:11 ! only support inner type"},
      {"", 0, "json value is not JSON![]"},
      {"{\"func\":\n\x01", 0, "json value is not JSON![{\"func\":\\n\\x01]"},
      {R"({"func":"GetLogLevel"})", 0, "error to get func and args"},
      {R"({"func":"GetLogLevel","args":null})", 0, "error to get func and args"},
      {R"({"func":null,"args":""})", 0, "error to get func and args"},
      {R"(["GetLogLevel",""])", 0, "error to get func and args"},
      {R"("GetLogLevel")", 0, "error to get func and args"},
      {R"({"func":{"name":"GetLogLevel"},"args":""})", 0, "error to get func and args"},
      {R"({"func":"GetLogLevel","args":[]})", 0, "error to get func and args"},
      {R"({"func":"getloglevel","args":""})", 0, "op type not supprot: getloglevel"},
      {R"({"func":"Get\r\n[WARN] forged","args":""})", 0,
       "op type not supprot: Get\\r\\n[WARN] forged"},
  };
  InnerListener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ScopedLogFile log("debug");
    TLVPackage request;
    ASSERT_TRUE(request.ParseFrom(Frame(c.payload, c.type)));
    ControlReply reply;
    bool served = listener.Serve(request, reply);
    EXPECT_EQ(served, c.logged == nullptr);
    if (served) {
      EXPECT_EQ(reply.document.ToFastString(), "{\"level\":\"debug\"}");
    } else {
      EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    }
    EXPECT_EQ(log.Text().find("\n[WARN] forged"), std::string::npos);
  }
}

// A listener on a free loopback port with clients that never wait: the test drives the
// pollset itself, pass by pass, as the main loop does.
class InnerListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(common::InitApr(), 0);
    NetWorker probe;
    apr_sockaddr_t* addr = nullptr;
    ASSERT_EQ(probe.ResolveAddr(addr, kLoopback, 0), 0);
    ASSERT_EQ(probe.Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    ASSERT_EQ(probe.Bind(addr), 0);
    apr_sockaddr_t* bound = nullptr;
    ASSERT_EQ(apr_socket_addr_get(&bound, APR_LOCAL, probe.GetSocket()), APR_SUCCESS);
    port_ = bound->port;
    probe.Close();
    Restart(InnerListener::kMaxHeldBytes);
  }
  void TearDown() override { listener_.reset(); }

  // A new listener on the same port, on the test's clock, with the given byte bound and
  // functions.
  void Restart(size_t max_held_bytes, const std::vector<std::pair<const char*, server::CmdFunc>>&
                                          functions = server::ControlFunctions()) {
    listener_.reset();
    listener_ =
        std::make_unique<InnerListener>([this] { return now_; }, max_held_bytes, functions);
    ASSERT_EQ(listener_->Init(kLoopback, port_), 0);
  }

  std::unique_ptr<NetWorker> Connect() {
    auto client = std::make_unique<NetWorker>();
    apr_sockaddr_t* addr = nullptr;
    EXPECT_EQ(client->ResolveAddr(addr, kLoopback, port_), 0);
    EXPECT_EQ(client->Create(APR_INET, SOCK_STREAM, APR_PROTO_TCP), 0);
    EXPECT_EQ(client->SetTimeoutSec(10), 0);
    EXPECT_EQ(client->Connect(addr), 0);
    EXPECT_EQ(client->SetTimeout(0), 0);
    return client;
  }

  static void Send(NetWorker& client, const std::string& data) {
    uint32_t length = static_cast<uint32_t>(data.size());
    ASSERT_EQ(client.SendNow(data.data(), length), 0);
    ASSERT_EQ(length, data.size());
  }

  void Pass() {
    common::Singleton<common::PollSet>::GetInstance()->Poll();
    listener_->CheckConnections();
  }

  // Runs passes until the client's connection has ended; what it received before the end.
  // "(open)" when it is still open after kPasses passes.
  std::string UntilClosed(NetWorker& client) {
    std::string received;
    for (int i = 0; i < kPasses; ++i) {
      Pass();
      for (;;) {
        char buf[4096];
        uint32_t length = sizeof(buf);
        int32_t rc = client.RecvNow(buf, length);
        if (rc == 0) {
          received.append(buf, length);
          continue;
        }
        if (APR_STATUS_IS_EAGAIN(rc)) break;
        return received;
      }
    }
    return "(open)";
  }

  // Sends all of data, running passes while the socket takes no more.
  void SendAll(NetWorker& client, const std::string& data) {
    size_t sent = 0;
    for (int i = 0; i < 100 * kPasses && sent < data.size(); ++i) {
      uint32_t length = static_cast<uint32_t>(data.size() - sent);
      int32_t rc = client.SendNow(data.data() + sent, length);
      if (rc == 0) {
        sent += length;
      } else {
        ASSERT_TRUE(APR_STATUS_IS_EAGAIN(rc)) << rc;
        Pass();
      }
    }
    ASSERT_EQ(sent, data.size());
  }

  // Runs passes until done() holds; false when it still does not after kPasses.
  template <typename Done>
  bool PassUntil(Done done) {
    for (int i = 0; i < kPasses && !done(); ++i) Pass();
    return done();
  }

  // A configuration whose GetConfig reply (about 8 MB) cannot fit in the socket buffers.
  // Once per process: a second Init of the configuration would add to its lists.
  void UseLongConfig() {
    common::Config* config = common::Singleton<common::Config>::GetInstance();
    if (config->GetMasters().size() == 8000) return;
    std::string masters;
    for (int i = 0; i < 8000; ++i) {
      masters += (i == 0 ? "" : ",") + std::string("https://m") + std::to_string(i) + "." +
                 std::string(1000, 'x');
    }
    testing_support::PutFile(config_dir_.path() + "/conf/tesserad.conf",
                             "master=" + masters + "\r\n");
    ASSERT_EQ(config->Init(config_dir_.path() + "/bin/tesserad"), 0);
  }

  static bool StillOpen(NetWorker& client) {
    char buf[1];
    uint32_t length = sizeof(buf);
    return APR_STATUS_IS_EAGAIN(client.RecvNow(buf, length));
  }

  ScopedLogFile log_{"info"};
  int64_t now_ = 1700000000000000;  // the listener's clock, moved only by the test
  testing_support::TempDir config_dir_;
  uint16_t port_ = 0;
  std::unique_ptr<InnerListener> listener_;
};

TEST_F(InnerListenerTest, SilentClientDoesNotHoldBackTheNextOne) {
  auto silent = Connect();
  auto asking = Connect();
  Send(*asking, Frame(R"({"func":"GetLogLevel","args":""})"));
  EXPECT_EQ(UntilClosed(*asking), Frame(R"({"level":"info"})"));
  EXPECT_TRUE(StillOpen(*silent));
  EXPECT_EQ(listener_->OpenConnections(), 1u);
}

TEST_F(InnerListenerTest, RequestArrivingInPiecesIsServed) {
  auto client = Connect();
  std::string frame = Frame(R"({"func":"GetLogLevel","args":""})");
  for (size_t cut : {size_t{7}, size_t{20}, size_t{10}}) {
    Send(*client, frame.substr(0, cut));
    frame.erase(0, cut);
    for (int i = 0; i < 3; ++i) Pass();
    ASSERT_TRUE(StillOpen(*client)) << cut;
  }
  Send(*client, frame);
  EXPECT_EQ(UntilClosed(*client), Frame(R"({"level":"info"})"));
}

TEST_F(InnerListenerTest, RefusalsCloseWithoutReply) {
  const std::string refused[] = {
      Frame(R"({"func":"Nope","args":""})"),
      Frame(R"({"func":"GetLogLevel","args":""})", 11),
      Frame("not json"),
      // Announces a payload longer than one request may be.
      Frame(std::string(TLVPackage::kRecvChunk + 1, ' ')).substr(0, TLVPackage::kHeaderLen),
  };
  for (const auto& data : refused) {
    auto client = Connect();
    Send(*client, data);
    EXPECT_EQ(UntilClosed(*client), "");
  }
  EXPECT_TRUE(log_.Has("op type not supprot: Nope"));
  EXPECT_TRUE(log_.Has("recv data failed"));
  EXPECT_EQ(listener_->OpenConnections(), 0u);
}

// A reply that no frame can hold is not sent cut (it would not parse) nor as an empty frame
// (it would read as an empty reply): the connection closes without one, and the log says why.
TEST_F(InnerListenerTest, ReplyPastTheFrameBoundClosesWithoutReply) {
  Restart(InnerListener::kMaxHeldBytes, {{"AtTheBound", &ReplyAtTheBound},
                                         {"PastTheBound", &ReplyPastTheBound},
                                         {"GetLogLevel", &server::HandleGetLogLevel}});
  auto refused = Connect();
  Send(*refused, Frame(R"({"func":"PastTheBound","args":""})"));
  EXPECT_EQ(UntilClosed(*refused), "");
  const std::string line = LogLineWith(
      log_.Text(), "control reply too long(size:10485761), close the connection without a reply");
  EXPECT_EQ(line.rfind("WARN ", 0), 0u) << log_.Text().substr(0, 500);
  EXPECT_EQ(listener_->OpenConnections(), 0u);
  EXPECT_EQ(listener_->HeldBytes(), 0u);

  auto longest = Connect();
  Send(*longest, Frame(R"({"func":"AtTheBound","args":""})"));
  std::string reply = UntilClosed(*longest);
  EXPECT_EQ(reply.size(), TLVPackage::kMaxFrameLen);
  EXPECT_EQ(reply.substr(TLVPackage::kHeaderLen, 9), R"({"pad":"x)");
  auto after = Connect();
  Send(*after, Frame(R"({"func":"GetLogLevel","args":""})"));
  EXPECT_EQ(UntilClosed(*after), Frame(R"({"level":"info"})"));
}

TEST_F(InnerListenerTest, ClientClosingAtOnceIsDropped) {
  auto client = Connect();
  client->Close();
  for (int i = 0; i < kPasses && !log_.Has("recv data failed"); ++i) Pass();
  EXPECT_TRUE(log_.Has("recv data failed"));
  EXPECT_EQ(listener_->OpenConnections(), 0u);
}

TEST_F(InnerListenerTest, OldestConnectionIsClosedBeyondTheBound) {
  std::vector<std::unique_ptr<NetWorker>> clients;
  for (size_t i = 0; i <= InnerListener::kMaxConnections; ++i) {
    clients.push_back(Connect());
    // Accepted before the next one connects, so that the backlog never fills.
    for (int pass = 0; pass < kPasses && listener_->OpenConnections() < std::min(
                                              i + 1, InnerListener::kMaxConnections);
         ++pass) {
      Pass();
    }
  }
  EXPECT_EQ(UntilClosed(*clients.front()), "");
  EXPECT_TRUE(log_.Has("too many control connections(256), close the oldest"));
  EXPECT_EQ(listener_->OpenConnections(), InnerListener::kMaxConnections);
  EXPECT_TRUE(StillOpen(*clients[1]));
  EXPECT_TRUE(StillOpen(*clients.back()));
}

TEST_F(InnerListenerTest, ReplyLargerThanTheSocketTakesDoesNotHoldTheLoop) {
  UseLongConfig();
  auto slow = Connect();
  Send(*slow, Frame(R"({"func":"GetConfig","args":""})"));
  // The reply is started and left waiting for the socket; other clients are served meanwhile.
  auto asking = Connect();
  Send(*asking, Frame(R"({"func":"GetLogLevel","args":""})"));
  EXPECT_EQ(UntilClosed(*asking), Frame(R"({"level":"info"})"));

  // A client that goes away without reading: its reply fails, and nothing else does.
  slow.reset();
  for (int i = 0; i < kPasses && listener_->OpenConnections() > 0; ++i) Pass();
  EXPECT_EQ(listener_->OpenConnections(), 0u);
  EXPECT_TRUE(log_.Has("send msg failed: {\"config\":{\"masterList\":[\"https://m0."));
  auto after = Connect();
  Send(*after, Frame(R"({"func":"GetLogLevel","args":""})"));
  EXPECT_EQ(UntilClosed(*after), Frame(R"({"level":"info"})"));
}

// The indented text of a reply is built for a failed send that is logged, not beside every
// reply: a reply that goes out costs the same either way.
TEST_F(InnerListenerTest, IndentedReplyTextIsBuiltOnlyForALoggedFailure) {
  constexpr size_t kShort = 20000;
  constexpr size_t kLong = 8 * 1024 * 1024;
  Restart(InnerListener::kMaxHeldBytes, {{"Indented", &IndentedReply<kShort>},
                                         {"Verbatim", &PlainReply<kShort>},
                                         {"LongIndented", &IndentedReply<kLong>}});
  size_t bytes[2] = {0, 0};
  const char* functions[2] = {"Indented", "Verbatim"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(functions[i]);
    auto client = Connect();
    const std::string request =
        Frame(std::string(R"({"func":")") + functions[i] + R"(","args":""})");
    // Accepted with its first byte; the rest read and served under the meter.
    Send(*client, request.substr(0, 1));
    ASSERT_TRUE(PassUntil([&] { return listener_->OpenConnections() == 1; }));
    {
      testing_support::AllocationMeter meter;
      Send(*client, request.substr(1));
      ASSERT_TRUE(PassUntil([&] { return listener_->OpenConnections() == 0; }));
      bytes[i] = meter.Bytes();
    }
    EXPECT_EQ(UntilClosed(*client).size(), TLVPackage::kHeaderLen + kShort + 10);
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_FALSE(log_.Has("send msg failed"));

  // A reply that its client leaves behind is logged indented, as much as a line shows.
  auto leaving = Connect();
  Send(*leaving, Frame(R"({"func":"LongIndented","args":""})"));
  ASSERT_TRUE(PassUntil([&] { return listener_->HeldBytes() > 0; }));
  leaving.reset();
  ASSERT_TRUE(PassUntil([&] { return listener_->OpenConnections() == 0; }));
  EXPECT_TRUE(log_.Has("send msg failed: {\n   \"msg\" : \"xxxxxxxx"));
}

TEST_F(InnerListenerTest, RequestOrReplyNotThroughWithinThreeSecondsIsClosed) {
  UseLongConfig();
  constexpr int64_t kSecond = 1000000;
  const std::string header_only =
      Frame(std::string(100, ' ')).substr(0, TLVPackage::kHeaderLen);
  struct Case {
    const char* name;
    std::string sent;   // two seconds after the connection was accepted
    int64_t deadline;   // after the accept
    const char* logged;
  };
  const Case cases[] = {
      {"silent", "", 3 * kSecond, "recv data failed"},
      {"header alone", header_only, 3 * kSecond, "recv data failed"},
      // The reply has its own 3 s from when it was started.
      {"reply never read", Frame(R"({"func":"GetConfig","args":""})"), 5 * kSecond,
       "send msg failed: {\"config\":{\"masterList\":[\"https://m0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogFile log("info");
    const int64_t accepted = now_;
    auto client = Connect();
    ASSERT_TRUE(PassUntil([&] { return listener_->OpenConnections() == 1; }));
    now_ = accepted + 2 * kSecond;
    if (!c.sent.empty()) SendAll(*client, c.sent);
    const bool replying = c.deadline > 3 * kSecond;
    ASSERT_TRUE(PassUntil([&] { return !replying || listener_->HeldBytes() > 0; }));

    now_ = accepted + c.deadline - 1;
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(listener_->OpenConnections(), 1u);
    EXPECT_FALSE(log.Has(c.logged));

    now_ = accepted + c.deadline;
    Pass();
    EXPECT_EQ(listener_->OpenConnections(), 0u);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text().substr(0, 500);
    EXPECT_NE(UntilClosed(*client), "(open)");
    EXPECT_EQ(listener_->HeldBytes(), 0u);
  }
}

TEST_F(InnerListenerTest, RequestsHeldTogetherAreBounded) {
  const size_t bound = 100 * 1024;
  Restart(bound);
  // Holds nothing, so it is never the one closed for the bound.
  auto silent = Connect();
  ASSERT_TRUE(PassUntil([&] { return listener_->OpenConnections() == 1; }));
  // Each announces the longest body a request may have and sends part of it.
  const std::string partial = Frame(std::string(TLVPackage::kRecvChunk, ' '))
                                  .substr(0, TLVPackage::kHeaderLen + 40000);
  auto first = Connect();
  SendAll(*first, partial);
  ASSERT_TRUE(PassUntil([&] { return listener_->HeldBytes() >= partial.size(); }));
  EXPECT_LE(listener_->HeldBytes(), 2 * partial.size());
  auto second = Connect();
  SendAll(*second, partial);
  ASSERT_TRUE(PassUntil([&] {
    return log_.Has("control connections hold more than 102400 bytes, close the oldest");
  }));
  EXPECT_EQ(UntilClosed(*first), "");
  EXPECT_EQ(listener_->OpenConnections(), 2u);
  EXPECT_LE(listener_->HeldBytes(), bound);
  EXPECT_TRUE(StillOpen(*silent));
  EXPECT_TRUE(StillOpen(*second));
}

TEST_F(InnerListenerTest, RepliesHeldTogetherAreBounded) {
  const size_t bound = 12 * 1024 * 1024;
  Restart(bound);
  UseLongConfig();
  const std::string request = Frame(R"({"func":"GetConfig","args":""})");
  auto first = Connect();
  Send(*first, request);
  ASSERT_TRUE(PassUntil([&] { return listener_->HeldBytes() > 0; }));
  auto second = Connect();
  Send(*second, request);
  ASSERT_TRUE(PassUntil([&] {
    return log_.Has("control connections hold more than 12582912 bytes, close the oldest");
  }));
  EXPECT_EQ(listener_->OpenConnections(), 1u);
  EXPECT_GT(listener_->HeldBytes(), 0u);
  EXPECT_LE(listener_->HeldBytes(), bound);
  EXPECT_NE(UntilClosed(*first), "(open)");
  // The one left is served to its end once it reads.
  std::string reply = UntilClosed(*second);
  EXPECT_GT(reply.size(), 8000000u);
  EXPECT_EQ(listener_->HeldBytes(), 0u);
}

}  // namespace

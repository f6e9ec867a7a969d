#include "tools/bosun/server_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/json_value.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "tools/bosun/ctl_options.h"
#include "tools/bosun/upgrader.h"

namespace {

TEST(ServerAddrInfo, ReadsTheDaemonsTextAndShowsBothParts) {
  const struct {
    std::string text;
    std::string host;
    int32_t port;
    std::string proxy_host;
    int32_t proxy_port;
    std::string shown;
  } cases[] = {
      {"[10.1.2.3:33554]", "10.1.2.3", 33554, "", 32555, "[10.1.2.3:33554,:32555]"},
      {"[10.1.2.3:33554,192.168.0.9:1080]", "10.1.2.3", 33554, "192.168.0.9", 1080,
       "[10.1.2.3:33554,192.168.0.9:1080]"},
      {"[:33554]", "", 33554, "", 32555, "[:33554,:32555]"},
      {"X10.1.2.3:443]", "10.1.2.3", 443, "", 32555, "[10.1.2.3:443,:32555]"},
      {"[10.1.2.3]", "", 33554, "", 32555, "[:33554,:32555]"},
      {"[h:x]", "h", 0, "", 32555, "[h:0,:32555]"},
      {"", "", 33554, "", 32555, "[:33554,:32555]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    agent::ServerAddrInfo info;
    info.Parse(c.text);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.proxy_host, c.proxy_host);
    EXPECT_EQ(info.proxy_port, c.proxy_port);
    EXPECT_EQ(info.ToString(), c.shown);
  }
}

class ServerSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(common::InitApr(), 0);
    const char* argv[] = {"/opt/tesserad/bin/bosun", "-a", "2", "-j", "job-42", "-s", "app-7"};
    ASSERT_EQ(common::Singleton<agent::CtlOptions>::GetInstance()->Parse(7, argv), 0);
  }

  // The package's public head and body.
  static void Split(const common::TLVPackage& pkg, Json::Value& head, Json::Value& body) {
    common::JsonValue h, b;
    ASSERT_TRUE(h.Parse(pkg.GetPayload().substr(0, pkg.GetPubHeadLen())));
    ASSERT_TRUE(b.Parse(pkg.GetPayload().substr(pkg.GetPubHeadLen())));
    head = h.GetRoot();
    body = b.GetRoot();
  }
};

TEST_F(ServerSenderTest, QueuesOneProgressPackagePerLineInOrder) {
  agent::ServerSender sender;
  const std::string time_text = "2026-12-16 17:40:00";
  sender.Send(agent::JOB_RUNNING, time_text);
  sender.Send(agent::JOB_RUNNING, "[info] upgrade tessera begin...");
  sender.Send(agent::JOB_SUCCESS, "done");

  std::deque<common::TLVPackage> queued = sender.Pending();
  ASSERT_EQ(queued.size(), 3u);
  const struct {
    int32_t code;
    int32_t seq;
    int32_t total;
    std::string message;
  } want[] = {
      {-2, 0, 19, time_text + "\n"},
      {-2, 1, 19 + 31, "[info] upgrade tessera begin...\n"},
      {0, 2, 19 + 31 + 4, "done\n"},
  };
  double start_time = -1;
  for (size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    const common::TLVPackage& pkg = queued[i];
    EXPECT_EQ(pkg.GetType(), 22);
    EXPECT_EQ(pkg.GetMsgId(), 0u);
    EXPECT_EQ(pkg.GetMidLen(), 0u);
    EXPECT_EQ(pkg.GetPubHeadLen() + pkg.GetBodyLen(), pkg.GetPayload().size());
    Json::Value head, body;
    Split(pkg, head, body);
    EXPECT_TRUE(head["agentId"].isString());
    EXPECT_TRUE(head["ts"].isString());
    EXPECT_EQ(body["code"].asInt(), want[i].code);
    EXPECT_EQ(body["seq"].asInt(), want[i].seq);
    EXPECT_EQ(body["totalLen"].asInt(), want[i].total);
    EXPECT_EQ(body["message"].asString(), want[i].message);
    EXPECT_EQ(body["jobId"].asString(), "job-42");
    EXPECT_EQ(body["appId"].asString(), "app-7");
    EXPECT_EQ(body["exitCode"].asInt(), 0);
    EXPECT_TRUE(body["endTime"].isDouble() || body["endTime"].isIntegral());
    EXPECT_FALSE(body.isMember("errorMsg"));
    EXPECT_FALSE(body.isMember("attachment"));
    if (i == 0) start_time = body["startTime"].asDouble();
    EXPECT_EQ(body["startTime"].asDouble(), start_time);
    EXPECT_GE(body["endTime"].asDouble(), start_time);
  }
}

TEST_F(ServerSenderTest, NothingLeftToWaitForWhenNothingQueued) {
  agent::ServerSender sender;
  EXPECT_TRUE(sender.WaitSent(0));
  sender.Send(agent::JOB_RUNNING, "line");
  // No thread writes: the line stays queued.
  EXPECT_FALSE(sender.WaitSent(0));
  EXPECT_EQ(sender.Pending().size(), 1u);
}

TEST(Upgrader, AcceptsOnlyPlainVersionTexts) {
  const struct {
    std::string version;
    bool plain;
  } cases[] = {
      {"1.0.3", true},       {"2.10.0-rc1", true},   {"v1", true},
      {"", false},           {"1.0 3", false},       {"1.0&3", false},
      {"1.0\"3", false},     {"1.0/3", false},       {"1.0\\3", false},
      {"../1.0.3", false},   {"1..3", false},        {"-1.0.3", false},
      {".1", false},         {"1.0.3;id", false},    {"1.0.3\n", false},
      {"1.0.3$x", false},    {std::string(64, '1'), true},
      {std::string(65, '1'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(agent::Upgrader::IsPlainVersion(c.version), c.plain);
  }
}

TEST(Upgrader, TakesPackagesOnlyFromHttpsRepositories) {
  const struct {
    std::string url;
    bool https;
  } cases[] = {
      {"https://repo.example/agent", true}, {"HTTPS://repo.example/", true},
      {"http://repo.example/agent", false}, {"ftp://repo.example/", false},
      {"https://", false},                  {"repo.example/https://x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(agent::Upgrader::IsHttpsUrl(c.url), c.https);
  }
}

}  // namespace

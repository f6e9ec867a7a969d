/*
 * Checks how the lines of a job run become queued packages and when the sender counts as done.
 * Send queues a package, SendNext passes the first one to a writer, Settle records whether the
 * library still holds part of it, and WaitSent tells whether anything is outstanding. No thread
 * sends here, so the tests take these steps by hand and in that order.
 */
#include "tools/bosun/server_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/json_value.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "tools/bosun/ctl_options.h"

namespace {

class ServerSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(common::InitApr(), 0);
    const char* argv[] = {"/opt/tesserad/bin/bosun", "-a", "2", "-j", "job-42", "-s", "app-7"};
    // The options are one object for the whole process, so they are parsed again before each test;
    // the job and app ids given here are expected in every package body.
    ASSERT_EQ(common::Singleton<agent::CtlOptions>::GetInstance()->Parse(7, argv), 0);
  }

  // The package's public head and body.
  static void Split(const common::TLVPackage& pkg, Json::Value& head, Json::Value& body) {
    // The payload is the public head followed directly by the body, so the head's length is where
    // the body starts. A failed assertion here returns from this helper only, and the caller goes
    // on with null values.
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
  sender.Send(common::JOB_RUNNING, time_text);
  sender.Send(common::JOB_RUNNING, "[info] upgrade tessera begin...");
  sender.Send(common::JOB_SUCCESS, "done");

  std::deque<common::TLVPackage> queued = sender.Pending();
  ASSERT_EQ(queued.size(), 3u);
  // The total runs over the lines sent so far and leaves out the newline added to each message:
  // 19, then 50, then 54.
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
    // The first package sets the start time that all later ones must repeat; only the end time may
    // move on.
    if (i == 0) start_time = body["startTime"].asDouble();
    EXPECT_EQ(body["startTime"].asDouble(), start_time);
    EXPECT_GE(body["endTime"].asDouble(), start_time);
  }
}

TEST_F(ServerSenderTest, NothingLeftToWaitForWhenNothingQueued) {
  agent::ServerSender sender;
  EXPECT_TRUE(sender.WaitSent(0));
  sender.Send(common::JOB_RUNNING, "line");
  // No thread writes: the line stays queued.
  EXPECT_FALSE(sender.WaitSent(0));
  EXPECT_EQ(sender.Pending().size(), 1u);
}

// The end of a run waits for what the library still holds of the last line, not only for the
// queue: a frame the system has taken only in part would otherwise be cut at the exit.
TEST_F(ServerSenderTest, EndWaitsUntilTheLibraryHoldsNoneOfTheLastLine) {
  agent::ServerSender sender;
  sender.Send(common::JOB_SUCCESS, "done");
  size_t written = 0;
  // Returning the full frame length reports the package as taken whole, which empties the queue
  // but does not yet end the wait.
  ASSERT_EQ(sender.SendNext([&written](const common::TLVPackage& pkg) {
    written += pkg.FrameLen();
    return static_cast<int32_t>(pkg.FrameLen());
  }), 0);
  EXPECT_GT(written, 0u);
  EXPECT_TRUE(sender.Pending().empty());
  EXPECT_FALSE(sender.WaitSent(0));  // in hand until the pass has looked
  EXPECT_TRUE(sender.Settle(/*holds_unsent=*/true));
  EXPECT_FALSE(sender.WaitSent(0));
  // Settle returns whether the package is still in hand, so false here is what lets WaitSent
  // succeed.
  EXPECT_FALSE(sender.Settle(false));
  EXPECT_TRUE(sender.WaitSent(0));
}

}  // namespace

#include "server/job_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "job_fixture.h"
#include "scoped_log_file.h"
#include "server/handler_registry.h"
#include "server/hb_handler.h"
#include "server/server_talk.h"

namespace {

using server::Job;
using server::JobHandler;
using server::JobProcess;
using testing_jobs::kAgentId;

// The fields a request is signed over, as the job server sends them.
struct Signed {
  std::string agentId = kAgentId;
  std::string appId = "app-1";
  std::string jobId = "job-1";
  std::string cmdUser = "root";
  std::string scriptContent = "echo hi";
  std::string scriptArgs = "-v";
  std::string scriptType = "BAT";
  int32_t timeout = 30;

  std::string Text() const {
    return "agentId=" + agentId + ",appId=" + appId + ",jobId=" + jobId + ",cmdUser=" + cmdUser +
           ",scriptContent=" + scriptContent + ",scriptArgs=" + scriptArgs +
           ",scriptType=" + scriptType + ",timeout=" + std::to_string(timeout);
  }
  // The request body, every field as a JSON member, signed.
  Json::Value Body(const testing_keys::TestSigningKey& key) const {
    Json::Value body;
    body["agentId"] = agentId;
    body["appId"] = appId;
    body["jobId"] = jobId;
    body["cmdUser"] = cmdUser;
    body["scriptContent"] = scriptContent;
    body["scriptArgs"] = scriptArgs;
    body["scriptType"] = scriptType;
    body["timeout"] = timeout;
    body["scriptName"] = "probe";
    body["attachment"] = "att-7";
    body["sign"] = key.Sign(Text());
    return body;
  }
};

std::string Compact(const Json::Value& value) {
  common::JsonValue doc;
  doc.GetRoot() = value;
  return doc.ToFastString();
}

// A request body signed over the fields as sign leaves them, then changed by send.
std::string SignedThenSent(const testing_keys::TestSigningKey& key,
                           const std::function<void(Signed&)>& sign,
                           const std::function<void(Json::Value&)>& send) {
  Signed s;
  sign(s);
  Json::Value body = s.Body(key);
  send(body);
  return Compact(body);
}

// For a queue whose results and times do not matter.
void IgnoreResult(common::TLVPackage&&, server::SendPriority) {}
int64_t NoTime() { return 0; }

// A type-21 frame: the job server's public head, mid bytes that are skipped, then the body.
common::TLVPackage Request(const std::string& body, uint16_t type = 21,
                           const std::string& mid = "") {
  const std::string head = "{\"ts\":\"1\"}";
  common::TLVPackage pkg;
  pkg.SetType(type).SetMsgId(77).SetPubHeadLen(static_cast<uint32_t>(head.size()));
  pkg.midLen = static_cast<uint32_t>(mid.size());
  pkg.SetBodyLen(static_cast<uint32_t>(body.size()));
  pkg.SetPayload(head + mid + body);
  return pkg;
}

class JobHandlerTest : public testing_jobs::JobFixture {
 protected:
  void SetUp() override { UseLimits(1000, 100); }

  JobHandlerTest()
      : queue_(IgnoreResult, NoTime),
        handler_(&queue_, [this](common::TLVPackage&& pkg, server::SendPriority priority) {
          EXPECT_EQ(priority, server::SendPriority::kAnswer);
          Catch(pkg);
        }) {}

  void Catch(const common::TLVPackage& pkg) {
    EXPECT_EQ(pkg.GetType(), 22);
    EXPECT_EQ(pkg.GetMsgId(), 77u);
    common::JsonValue body;
    EXPECT_TRUE(body.Parse(pkg.GetPayload().substr(pkg.GetPubHeadLen())));
    refusals_.push_back(body.GetRoot());
  }

  // The one job the handler queued.
  Job Queued() {
    std::list<Job> waiting = queue_.GetWaitingJobs();
    EXPECT_EQ(waiting.size(), 1u);
    return waiting.empty() ? Job() : waiting.front();
  }

  JobProcess queue_;
  JobHandler handler_;
  std::vector<Json::Value> refusals_;
};

TEST_F(JobHandlerTest, ValidRequestIsQueuedWithItsFields) {
  Json::Value body = Signed().Body(*key_);
  body["extend"] = "{\"resource_limit\":{\"cpu_time\":5,\"cpu_percent\":20,\"memory\":512}}";
  ScopedLogFile log;
  EXPECT_EQ(handler_.Handle(Request(Compact(body), 21, "mid-bytes")), 0);
  EXPECT_TRUE(refusals_.empty());
  EXPECT_TRUE(log.Has("doJob, appId:app-1, jobId:job-1")) << log.Text();
  Job job = Queued();
  EXPECT_EQ(job.msgId, 77);
  EXPECT_EQ(job.cmdUser, "root");
  EXPECT_EQ(job.timeout, 30);
  EXPECT_EQ(job.scriptName, "probe");
  EXPECT_EQ(job.attachment, "att-7");
  EXPECT_EQ(job.limit.cpu_time, 5);
  EXPECT_EQ(job.limit.cpu_percent, 20);
  EXPECT_EQ(job.limit.memory, 512);
}

TEST_F(JobHandlerTest, RefusalsComeBackAtOnceWithTheirText) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    const char* error;
    const char* agent;  // agentId echoed in the refusal
  };
  const Case cases[] = {
      {"NotJson", [] { return std::string("{not json"); }, "args wrong, no permit", ""},
      {"NotAnObject", [] { return std::string("[1,2]"); }, "args wrong, no permit", ""},
      {"CutShort",
       [] {
         const std::string body = Compact(Signed().Body(*key_));
         return body.substr(0, body.find("\"scriptArgs\""));
       },
       "args wrong, no permit", ""},
      {"OtherAgent",
       [] {
         Signed s;
         s.agentId = "agent-0043";
         return Compact(s.Body(*key_));
       },
       "args wrong, no permit", "agent-0043"},
      {"ContentChangedAfterSigning",
       [] {
         Json::Value body = Signed().Body(*key_);
         body["scriptContent"] = "rm -rf /";
         return Compact(body);
       },
       "args wrong, no permit", kAgentId},
      {"GarbageSignature",
       [] {
         Json::Value body = Signed().Body(*key_);
         body["sign"] = "!!not base64!!";
         return Compact(body);
       },
       "args wrong, no permit", kAgentId},
      {"NoSignature",
       [] {
         Json::Value body = Signed().Body(*key_);
         body.removeMember("sign");
         return Compact(body);
       },
       "args wrong, no permit", kAgentId},
      {"ShellMetaInArgs",
       [] {
         Signed s;
         s.scriptArgs = "a; reboot";
         return Compact(s.Body(*key_));
       },
       "args invalid, no permit", kAgentId},
      {"NulInArgs",
       [] {
         Signed s;
         s.scriptArgs = std::string("-v\0rm", 5);
         return Compact(s.Body(*key_));
       },
       "args invalid, no permit", kAgentId},
      {"ShellMetaAndBadSignature",
       [] {
         Signed s;
         s.scriptArgs = "$(reboot)";
         Json::Value body = s.Body(*key_);
         body["sign"] = "";
         return Compact(body);
       },
       "args invalid, no permit", kAgentId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusals_.clear();
    ScopedLogFile log;
    handler_.Handle(Request(c.body()));
    ASSERT_EQ(refusals_.size(), 1u);
    const Json::Value& r = refusals_[0];
    EXPECT_EQ(r["code"].asInt(), -1);
    EXPECT_EQ(r["errorMsg"].asString(), c.error);
    EXPECT_EQ(r["agentId"].asString(), c.agent);
    EXPECT_EQ(r["seq"].asInt(), 0);
    EXPECT_EQ(r["exitCode"].asInt(), 0);
    EXPECT_EQ(r["totalLen"].asInt(), 0);
    EXPECT_EQ(r["startTime"].asDouble(), 0);
    EXPECT_EQ(r["endTime"].asDouble(), 0);
    EXPECT_TRUE(log.Has(std::string(" : ") + c.error)) << log.Text();
    EXPECT_EQ(queue_.GetWaitingSize(), 0);
    EXPECT_EQ(queue_.GetTotal(), 0);
  }
}

TEST_F(JobHandlerTest, RefusalEchoesTheRequestsIds) {
  Signed s;
  s.agentId = "agent-0043";
  handler_.Handle(Request(Compact(s.Body(*key_))));
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0]["jobId"].asString(), "job-1");
  EXPECT_EQ(refusals_[0]["appId"].asString(), "app-1");
  EXPECT_EQ(refusals_[0]["attachment"].asString(), "att-7");
}

TEST_F(JobHandlerTest, FullQueueRefusesAValidRequest) {
  UseLimits(1, 100);
  handler_.Handle(Request(Compact(Signed().Body(*key_))));
  ASSERT_TRUE(refusals_.empty());
  handler_.Handle(Request(Compact(Signed().Body(*key_))));
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0]["errorMsg"].asString(), "job queue is full, discard");
  EXPECT_EQ(queue_.GetTotal(), 2);
  EXPECT_EQ(queue_.GetDiscard(), 1);
}

// A job whose result could not be sent, however much of its message and attachment were cut,
// is refused before it runs; one whose long texts still fit a result is taken.
TEST_F(JobHandlerTest, RequestWhoseResultCouldNeverBeSentIsRefused) {
  const size_t mib = 1048576;
  struct Case {
    const char* name;
    std::function<void(Signed&)> sign;
    std::function<void(Json::Value&)> send;
    bool refused;
  };
  const auto keep_body = [](Json::Value&) {};
  const Case cases[] = {
      {"LongIdOnceInTheResult", [&](Signed& s) { s.jobId.assign(6 * mib, 'j'); }, keep_body,
       false},
      {"LongIdTwiceInTheResultOfAnUnknownType",
       [&](Signed& s) {
         s.jobId.assign(6 * mib, 'j');
         s.scriptType = "VBS";
       },
       keep_body, true},
      {"LongIdTwiceInTheResultOfNoScript",
       [&](Signed& s) {
         s.jobId.assign(6 * mib, 'j');
         s.scriptContent = "";
       },
       keep_body, true},
      {"ControlCharactersTakeSixBytesEach",
       [&](Signed& s) { s.appId.assign(2 * mib, '\x01'); }, keep_body, true},
      {"TextBeyondAsciiTakesItsOwnBytes",
       [&](Signed& s) {
         for (size_t i = 0; i < 3 * mib; ++i) s.appId += "\xC3\xA9";
       },
       keep_body, false},
      {"LongScriptNameInTheErrorOfAFileNotWritten", [](Signed&) {},
       [&](Json::Value& b) { b["scriptName"] = std::string(11 * mib, 'n'); }, true},
      {"LongUser", [&](Signed& s) { s.cmdUser.assign(11 * mib, 'u'); }, keep_body, true},
      {"LongAttachmentIsCutInstead", [](Signed&) {},
       [&](Json::Value& b) { b["attachment"] = std::string(11 * mib, 'a'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobProcess queue(IgnoreResult, NoTime);
    int refusals = 0;
    JobHandler handler(&queue,
                       [&](common::TLVPackage&&, server::SendPriority) { ++refusals; });
    ScopedLogFile log;
    handler.Handle(Request(SignedThenSent(*key_, c.sign, c.send)));
    EXPECT_EQ(refusals, c.refused ? 1 : 0);
    EXPECT_EQ(queue.GetTotal(), c.refused ? 0 : 1);
    EXPECT_EQ(log.Has("job fields too long for a result("), c.refused);
  }
}

TEST_F(JobHandlerTest, MembersFollowTheLibrarysConversions) {
  struct Case {
    const char* name;
    std::function<void(Signed&)> sign;       // the fields as signed
    std::function<void(Json::Value&)> send;  // then the body as sent
    std::function<void(const Job&)> check;
  };
  const auto keep = [](Signed&) {};
  const Case cases[] = {
      {"TimeoutAsTextCountsAsAbsent", [](Signed& s) { s.timeout = 10; },
       [](Json::Value& b) { b["timeout"] = "30"; }, [](const Job& j) { EXPECT_EQ(j.timeout, 10); }},
      {"TimeoutNullReadsZeroAndBecomesTen", [](Signed& s) { s.timeout = 0; },
       [](Json::Value& b) { b["timeout"] = Json::Value::null; },
       [](const Job& j) { EXPECT_EQ(j.timeout, 10); }},
      {"TimeoutRealIsTruncated", [](Signed& s) { s.timeout = 2; },
       [](Json::Value& b) { b["timeout"] = 2.9; }, [](const Job& j) { EXPECT_EQ(j.timeout, 2); }},
      {"TimeoutTrueIsOne", [](Signed& s) { s.timeout = 1; },
       [](Json::Value& b) { b["timeout"] = true; }, [](const Job& j) { EXPECT_EQ(j.timeout, 1); }},
      {"TimeoutOutOfRangeCountsAsAbsent", [](Signed& s) { s.timeout = 10; },
       [](Json::Value& b) { b["timeout"] = Json::Int64(1) << 40; },
       [](const Job& j) { EXPECT_EQ(j.timeout, 10); }},
      {"NoCmdUserIsSignedEmptyAndRunsAsNobody", [](Signed& s) { s.cmdUser = ""; },
       [](Json::Value& b) { b.removeMember("cmdUser"); },
       [](const Job& j) { EXPECT_EQ(j.cmdUser, "nobody"); }},
      {"NumberAsTextMember", [](Signed& s) { s.jobId = "123"; },
       [](Json::Value& b) { b["jobId"] = 123; }, [](const Job& j) { EXPECT_EQ(j.jobId, "123"); }},
      {"ObjectAsTextMemberCountsAsAbsent", [](Signed& s) { s.appId = ""; },
       [](Json::Value& b) {
         b["appId"] = Json::Value(Json::objectValue);
         b["attachment"] = Json::Value(Json::arrayValue);
       },
       [](const Job& j) {
         EXPECT_EQ(j.appId, "");
         EXPECT_EQ(j.attachment, "");
       }},
      {"ExtendWithMemoryOnly", keep,
       [](Json::Value& b) { b["extend"] = "{\"resource_limit\":{\"memory\":512}}"; },
       [](const Job& j) {
         EXPECT_EQ(j.limit.cpu_time, -1);
         EXPECT_EQ(j.limit.cpu_percent, -1);
         EXPECT_EQ(j.limit.memory, 512);
       }},
      {"ExtendLimitNotAnObject", keep,
       [](Json::Value& b) { b["extend"] = "{\"resource_limit\":7}"; },
       [](const Job& j) { EXPECT_EQ(j.limit.memory, -1); }},
      {"ExtendNotJson", keep, [](Json::Value& b) { b["extend"] = "{resource_limit"; },
       [](const Job& j) {
         EXPECT_EQ(j.limit.cpu_time, -1);
         EXPECT_EQ(j.limit.memory, -1);
       }},
      {"ExtendTopLevelNotAnObject", keep,
       [](Json::Value& b) { b["extend"] = "[{\"resource_limit\":{\"memory\":1}}]"; },
       [](const Job& j) { EXPECT_EQ(j.limit.memory, -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobProcess queue(IgnoreResult, NoTime);
    std::vector<std::string> refusals;
    JobHandler handler(&queue, [&](common::TLVPackage&& pkg, server::SendPriority) {
      refusals.push_back(pkg.GetPayload());
    });
    handler.Handle(Request(SignedThenSent(*key_, c.sign, c.send)));
    ASSERT_TRUE(refusals.empty()) << refusals[0];
    std::list<Job> waiting = queue.GetWaitingJobs();
    ASSERT_EQ(waiting.size(), 1u);
    c.check(waiting.front());
  }
}

TEST_F(JobHandlerTest, OutsideTextsCannotForgeLogLines) {
  Signed s;
  s.jobId = "j\nERROR forged";
  ScopedLogFile log;
  handler_.Handle(Request(Compact(s.Body(*key_))));
  EXPECT_TRUE(log.Has("jobId:j\\nERROR forged")) << log.Text();
}

TEST_F(JobHandlerTest, OtherTypesAreLeftToTheirHandlers) {
  ScopedLogFile log;
  for (uint16_t type : {11, 12, 22}) handler_.Handle(Request(Compact(Signed().Body(*key_)), type));
  EXPECT_TRUE(refusals_.empty());
  EXPECT_EQ(queue_.GetTotal(), 0);

  server::HBHandler hb;
  hb.Handle(Request("", 21));
  EXPECT_FALSE(log.Has("Server Heart Beat OK"));
  hb.Handle(Request("", 12));
  EXPECT_TRUE(log.Has("Server Heart Beat OK")) << log.Text();
}

TEST_F(JobHandlerTest, ReleasesAJobRequestsFrameOnceReadAndLeavesOtherFramesAlone) {
  const std::string body = Compact(Signed().Body(*key_));
  for (uint16_t type : {11, 12, 21, 22}) {
    SCOPED_TRACE(type);
    common::TLVPackage pkg = Request(body, type);
    const std::string payload = pkg.GetPayload();
    handler_.Handle(std::move(pkg));
    // Only a job request's frame goes; a large script is then held by the job alone.
    EXPECT_EQ(pkg.GetPayload(), type == 21 ? std::string() : payload);
  }
  EXPECT_EQ(queue_.GetTotal(), 1);
  EXPECT_EQ(Queued().scriptContent, Signed().scriptContent);
}

TEST_F(JobHandlerTest, RegistryAnswersRefusalsThroughTheLinksSendQueue) {
  server::HandlerRegistry registry;
  server::ServerTalk* link = common::Singleton<server::ServerTalk>::GetInstance();
  const int32_t offered = link->GetTotal();
  const int32_t waiting = link->GetLeftCount();
  ScopedLogFile log;
  registry.Dispatch(Request("not json"));
  EXPECT_EQ(link->GetTotal(), offered + 1);
  EXPECT_EQ(link->GetLeftCount(), waiting + 1);
  registry.Dispatch(Request("", 12));
  EXPECT_EQ(link->GetTotal(), offered + 1);
  EXPECT_TRUE(log.Has("doJob failed, appId:, jobId: : args wrong, no permit")) << log.Text();
  EXPECT_TRUE(log.Has("Server Heart Beat OK")) << log.Text();
}

}  // namespace

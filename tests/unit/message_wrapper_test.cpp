/*
 * Checks the packages and JSON bodies that server::MessageWrapper builds, and how it takes a
 * received package apart. The package tests run a Job through the fixture or fill its fields by
 * hand, hand it to the wrapper, and split the payload back into head and body with Unpack, so that
 * the assertions look at parsed JSON. The heartbeat and hardware bodies are plain strings and go
 * through ParseCompact instead. Where log text matters, a ScopedLogFile is created before the
 * wrapper call and searched after it.
 */
#include "server/message_wrapper.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "common/json_value.h"
#include "common/tlv_package.h"
#include "job_fixture.h"
#include "scoped_log_file.h"
#include "server/job.h"

namespace {

using server::Job;
using server::MessageWrapper;
using testing_jobs::kAgentId;

// The public head and the body of a package built by the wrapper.
struct Unpacked {
  Json::Value head;
  Json::Value body;
};

// Cuts the payload by the lengths the package states: the head first, the body right behind it,
// which is correct only with a middle part of length 0. Failed checks are EXPECTs, so a result is
// returned even then. Without a body, as in the heartbeat, nothing is parsed and body is the root
// of an untouched document.
Unpacked Unpack(const common::TLVPackage& pkg) {
  const std::string& payload = pkg.GetPayload();
  // One length is widened to 64 bits, so that the sum of the two cannot wrap round to a value that
  // happens to match.
  EXPECT_EQ(payload.size(), uint64_t{pkg.GetPubHeadLen()} + pkg.GetBodyLen());
  EXPECT_EQ(pkg.GetMidLen(), 0u);
  EXPECT_EQ(pkg.magicNumber, 3357);
  common::JsonValue head;
  common::JsonValue body;
  EXPECT_TRUE(head.Parse(payload.substr(0, pkg.GetPubHeadLen())));
  if (pkg.GetBodyLen() > 0) {
    EXPECT_TRUE(body.Parse(payload.substr(pkg.GetPubHeadLen())));
  }
  // Compact texts: no blank and no line break outside strings.
  EXPECT_EQ(payload.find('\n'), std::string::npos);
  return {head.GetRoot(), body.GetRoot()};
}

// A set makes the comparison independent of member order, and comparing whole sets catches an
// extra member as well as a missing one.
std::set<std::string> Members(const Json::Value& object) {
  std::vector<std::string> names = object.getMemberNames();
  return std::set<std::string>(names.begin(), names.end());
}

// before_us has to be read before the wrapper call, because it is the lower limit for ts; the
// upper limit is read here, after it. APR counts microseconds while ts is a string of
// milliseconds: 5000999 us becomes 5000 ms. Both limits are rounded down in the same way, so a
// call within one millisecond still passes.
void ExpectPubHead(const Json::Value& head, int64_t before_us) {
  EXPECT_EQ(Members(head), (std::set<std::string>{"agentId", "ts"}));
  EXPECT_EQ(head["agentId"].asString(), kAgentId);
  // An ASSERT in a helper leaves just the helper: the conversion below is skipped, but the calling
  // test goes on.
  ASSERT_TRUE(head["ts"].isString());
  int64_t ts = std::stoll(head["ts"].asString());
  EXPECT_GE(ts, before_us / 1000);
  EXPECT_LE(ts, apr_time_now() / 1000);
}

// The exact member set of a job result body. A member added to or dropped from the wrapper's
// output must be changed here too.
const std::set<std::string> kJobRespMembers = {"code",  "errorMsg",  "message",  "jobId",
                                               "appId", "agentId",   "exitCode", "totalLen",
                                               "seq",   "startTime", "endTime",  "attachment"};

class MessageWrapperTest : public testing_jobs::JobFixture {};

// Two packages in a row show that the id goes on counting between calls. With no body, the head
// has to fill the whole payload.
TEST_F(MessageWrapperTest, AgentHeartbeatIsThePublicHeadWithTheNextId) {
  int64_t before = apr_time_now();
  common::TLVPackage first;
  common::TLVPackage second;
  ASSERT_EQ(MessageWrapper::WrapAgentHB(first), 0);
  ASSERT_EQ(MessageWrapper::WrapAgentHB(second), 0);
  EXPECT_EQ(first.GetType(), common::MSG_AGENT_HB);
  EXPECT_EQ(first.GetBodyLen(), 0u);
  EXPECT_EQ(first.GetPubHeadLen(), first.GetPayload().size());
  EXPECT_EQ(second.GetMsgId(), first.GetMsgId() + 1);
  ExpectPubHead(Unpack(first).head, before);
}

// The script exits with 3 and the code is still JOB_SUCCESS: the code tells how the run itself
// went, and the script's own result travels apart in exitCode. The response carries the job's
// msgId, 4242, where a heartbeat takes the next id.
TEST_F(MessageWrapperTest, FinishedJobReportsSuccessWhateverItsExitCode) {
  Job job = SignedJob("BAT", "echo done\nexit 3");
  job.msgId = 4242;
  job.attachment = "{\"k\":1}";
  ASSERT_EQ(job.Start(), 0);
  ASSERT_EQ(RunToEnd(job), 0);
  job.seq = 2;

  int64_t before = apr_time_now();
  common::TLVPackage pkg;
  ASSERT_EQ(MessageWrapper::WrapJobResp(job, pkg), 0);
  EXPECT_EQ(pkg.GetType(), common::MSG_JOB_RESP);
  EXPECT_EQ(pkg.GetMsgId(), 4242u);
  Unpacked parts = Unpack(pkg);
  ExpectPubHead(parts.head, before);
  const Json::Value& body = parts.body;
  EXPECT_EQ(Members(body), kJobRespMembers);
  EXPECT_EQ(body["code"].asInt(), common::JOB_SUCCESS);
  EXPECT_EQ(body["errorMsg"].asString(), "");
  EXPECT_EQ(body["message"].asString(), "done\n");
  EXPECT_EQ(body["jobId"].asString(), "job-1");
  EXPECT_EQ(body["appId"].asString(), "app-1");
  EXPECT_EQ(body["agentId"].asString(), kAgentId);
  EXPECT_EQ(body["exitCode"].asInt(), 3);
  // Four letters and the line break that echo adds: 5 bytes.
  EXPECT_EQ(body["totalLen"].asInt(), 5);
  EXPECT_EQ(body["seq"].asInt(), 2);
  ASSERT_TRUE(body["startTime"].isDouble());
  ASSERT_TRUE(body["endTime"].isDouble());
  // The job keeps microseconds and the body milliseconds. The division comes before the conversion
  // to double, so the fraction is dropped; whole milliseconds of this size are exact in a double,
  // which is why a plain equality holds.
  EXPECT_EQ(body["startTime"].asDouble(), static_cast<double>(job.startTime / 1000));
  EXPECT_EQ(body["endTime"].asDouble(), static_cast<double>(job.endTime / 1000));
  EXPECT_EQ(body["attachment"].asString(), "{\"k\":1}");
}

// Text beyond ASCII goes as UTF-8, so that it keeps its size; what would still pass the frame
// bound is cut (message first, then attachment) on a character boundary, and said so.
TEST_F(MessageWrapperTest, ResultAlwaysFitsOneFrame) {
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& unit, size_t n) {
    std::string text;
    text.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  // cut is the expected return value, 0 for a result sent whole and 1 for a shortened one. error
  // is the expected errorMsg, with the note that the wrapper appends after a cut.
  struct Case {
    const char* name;
    std::string message;
    std::string attachment;
    int32_t cut;
    const char* error;
  };
  const Case cases[] = {
      {"Utf8KeepsItsSize", repeat(e_acute, 1800000), repeat(e_acute, 1800000), 0,
       "task run timeout"},
      {"MessageCut", repeat(e_acute, 6000000), "att", 1,
       "task run timeout; result too long, message cut to fit the frame"},
      {"ControlCharactersCut", std::string(2000000, '\x01'), "att", 1,
       "task run timeout; result too long, message cut to fit the frame"},
      {"AttachmentCutToo", "out", repeat(e_acute, 6000000), 1,
       "task run timeout; result too long, message and attachment cut to fit the frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.errorMsg = "task run timeout";
    job.exitCode = 7;
    job.message = c.message;
    job.attachment = c.attachment;
    common::TLVPackage pkg;
    ScopedLogFile log;
    EXPECT_EQ(MessageWrapper::WrapJobResp(job, pkg), c.cut);
    EXPECT_LE(common::TLVPackage::kHeaderLen + pkg.GetPayload().size() + 16,
              common::TLVPackage::kMaxFrameLen);
    const Json::Value body = Unpack(pkg).body;
    // The code follows from the job's error text, and the note about the cut must not change it: a
    // timed-out job stays JOB_TIMEOUT.
    EXPECT_EQ(body["code"].asInt(), common::JOB_TIMEOUT);
    EXPECT_EQ(body["exitCode"].asInt(), 7);
    EXPECT_EQ(body["errorMsg"].asString(), c.error);
    const std::string message = body["message"].asString();
    const std::string attachment = body["attachment"].asString();
    // Whole characters only: a split one would have become U+FFFD, and no prefix.
    EXPECT_EQ(c.message.compare(0, message.size(), message), 0);
    // An empty string is a prefix too and would pass both checks. The lower limit on the payload
    // size further down is what rules out a cut that throws the whole text away.
    EXPECT_EQ(c.attachment.compare(0, attachment.size(), attachment), 0);
    if (c.cut == 0) {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(attachment, c.attachment);
    } else {
      // The two blanks after "job" are right: jobId was not set here, so the log line has an empty
      // id between them.
      EXPECT_TRUE(log.Has("result of job  too long, cut to")) << log.Text();
      EXPECT_GT(pkg.GetPayload().size(), 9u * 1048576);  // no more cut than needed
    }
  }
}

// The error text alone selects the code: the time-out text gives JOB_TIMEOUT, the other refusals
// JOB_FAILED. As these jobs were not started, their times, seq, exitCode and totalLen go out as
// zero, yet each member is still readable.
TEST_F(MessageWrapperTest, FailedJobsReportTheirKind) {
  struct Case {
    const char* error;
    int32_t code;
  };
  const Case cases[] = {
      {"task run timeout", common::JOB_TIMEOUT},
      {"args wrong, no permit", common::JOB_FAILED},
      {"args invalid, no permit", common::JOB_FAILED},
      {"script type:VBS is not support in linux, jobId:job-1", common::JOB_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Job job;  // a refusal: never started
    job.agentId = "someone-else";
    job.jobId = "j";
    job.appId = "a";
    job.attachment = "att";
    job.errorMsg = c.error;
    common::TLVPackage pkg;
    ASSERT_EQ(MessageWrapper::WrapJobResp(job, pkg), 0);
    const Json::Value body = Unpack(pkg).body;
    EXPECT_EQ(body["code"].asInt(), c.code);
    EXPECT_EQ(body["errorMsg"].asString(), c.error);
    // The id in the body is taken from the job, even where it differs from this agent's own.
    EXPECT_EQ(body["agentId"].asString(), "someone-else");
    EXPECT_EQ(body["attachment"].asString(), "att");
    EXPECT_EQ(body["startTime"].asDouble(), 0.0);
    EXPECT_EQ(body["endTime"].asDouble(), 0.0);
    EXPECT_EQ(body["seq"].asInt(), 0);
    EXPECT_EQ(body["exitCode"].asInt(), 0);
    EXPECT_EQ(body["totalLen"].asInt(), 0);
  }
}

// The script prints a line and then sleeps, which leaves the job running with output already at
// hand.
TEST_F(MessageWrapperTest, RunningJobSendsProgressWithTheCurrentTime) {
  Job job = SignedJob("BAT", "echo partial\nsleep 30");
  ASSERT_EQ(job.Start(), 0);
  // Stops at the first output. The limit is 6000 rounds of 20 ms, about 120 s, so a script that
  // prints nothing fails the assertion below instead of hanging the test.
  for (int i = 0; i < 6000 && job.message.empty(); ++i) {
    apr_sleep(20000);
    job.Poll();
  }
  ASSERT_EQ(job.message, "partial\n");
  job.seq = 1;
  int64_t before = apr_time_now();
  common::TLVPackage pkg;
  ASSERT_EQ(MessageWrapper::WrapJobResp(job, pkg), 0);
  const Json::Value body = Unpack(pkg).body;
  EXPECT_EQ(body["code"].asInt(), common::JOB_RUNNING);
  EXPECT_EQ(body["message"].asString(), "partial\n");
  EXPECT_EQ(body["seq"].asInt(), 1);
  // The job has no end yet, so the wrapper fills in the present time, which must lie between the
  // reading before the call and one after it.
  EXPECT_GE(body["endTime"].asDouble(), static_cast<double>(before / 1000));
  EXPECT_LE(body["endTime"].asDouble(), static_cast<double>(apr_time_now() / 1000));
  EXPECT_EQ(body["startTime"].asDouble(), static_cast<double>(job.startTime / 1000));
  // The script would otherwise sleep on after the test is done with it.
  ASSERT_EQ(KillToEnd(job), 0);
}

TEST_F(MessageWrapperTest, BytesThatCannotBeConvertedAreReplacedAndTheRestKept) {
  // Not valid in the locale's character set: each such byte becomes U+FFFD.
  Job job;
  // The length counts raw bytes: three invalid ones and the six of " bytes". The blank also ends
  // the \x80 escape, which would otherwise take in the hex digit b.
  job.AppendOutput("\xff\xfe\x80 bytes", 9);
  job.errorMsg = "boom";
  common::TLVPackage pkg;
  ASSERT_EQ(MessageWrapper::WrapJobResp(job, pkg), 0);
  const Json::Value body = Unpack(pkg).body;
  EXPECT_EQ(body["message"].asString(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bytes");
  // The size before conversion. The message itself has grown to 15 bytes, as each U+FFFD takes
  // three.
  EXPECT_EQ(body["totalLen"].asInt(), 9);
}

// The log gets the indented form, with blanks around the colon, while the package carries the
// compact one.
TEST_F(MessageWrapperTest, JobResultIsLoggedIndented) {
  Job job;
  job.jobId = "logged-job";
  ScopedLogFile log;
  common::TLVPackage pkg;
  MessageWrapper::WrapJobResp(job, pkg);
  EXPECT_TRUE(log.Has("JobResp:\r\n{\n")) << log.Text();
  EXPECT_TRUE(log.Has("\"jobId\" : \"logged-job\"")) << log.Text();
}

// Each part is found by its stated length, so the middle is stepped over unparsed. An empty body
// is accepted, but a head or body that is present and not JSON gives -1 and is quoted in the log.
TEST_F(MessageWrapperTest, ParsePackageSplitsHeadMiddleAndBody) {
  struct Case {
    const char* name;
    std::string head, mid, body;
    int32_t result;
    const char* logged;
  };
  const Case cases[] = {
      {"HeadAndBody", "{\"agentId\":\"s\"}", "", "{\"x\":1}", 0, "type:21,msgId:7,body:{\"x\":1}"},
      {"MiddleSkipped", "{}", "MIDDLE", "{\"x\":2}", 0, "body:{\"x\":2}"},
      {"EmptyBody", "{}", "", "", 0, "type:21,msgId:7,body:"},
      {"HeadNotJson", "head", "", "{}", -1, "PubHead is not JSON! PubHead[head]"},
      {"BodyNotJson", "{}", "", "body", -1, "Body is not JSON! Body[body]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TLVPackage pkg;
    pkg.SetType(21).SetMsgId(7).SetPubHeadLen(static_cast<uint32_t>(c.head.size()));
    pkg.midLen = static_cast<uint32_t>(c.mid.size());
    pkg.SetBodyLen(static_cast<uint32_t>(c.body.size()));
    pkg.SetPayload(c.head + c.mid + c.body);
    common::JsonValue body;
    ScopedLogFile log;
    EXPECT_EQ(MessageWrapper::ParsePackage(pkg, body), c.result);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
  }

  // Added in 32 bits, these three lengths wrap round to 68, so a check on such a sum would miss
  // how large they are. The payload is a valid head of two bytes, and the call is expected to
  // return 0.
  common::TLVPackage lying;  // lengths beyond the payload
  lying.SetPubHeadLen(0xFFFFFFF0u).SetBodyLen(100);
  lying.midLen = 0xFFFFFFF0u;
  lying.SetPayload("{}");
  common::JsonValue body;
  EXPECT_EQ(MessageWrapper::ParsePackage(lying, body), 0);
}

// Each body picks its own part of this: the heartbeat takes project_id, the hardware body vpc_id
// and name. The member sets expected below have no place for enterprise_project_id.
common::InstanceMetadata SampleMetadata() {
  common::InstanceMetadata metadata;
  metadata.uuid = "uuid-1";
  metadata.project_id = "project-9";
  metadata.enterprise_project_id = "ep-3";
  metadata.vpc_id = "vpc-7";
  metadata.name = "alias-host";
  return metadata;
}

// The document of a compact text (which must read back as itself).
Json::Value ParseCompact(const std::string& text) {
  common::JsonValue doc;
  EXPECT_TRUE(doc.Parse(text)) << text;
  // Writing the parsed document again in compact form must give the same text, which catches stray
  // blanks and line breaks.
  EXPECT_EQ(doc.ToFastString(), text);
  return doc.GetRoot();
}

// Whether a value is present decides, not whether it is zero: an empty optional leaves
// proxy_host_id out, while 0 is sent like 17.
TEST_F(MessageWrapperTest, HeartbeatBodyCarriesProxyHostIdOnlyThroughAProxy) {
  UseConfig("main_ip=10.1.2.3\r\n");
  common::HwInfo* host = common::Singleton<common::HwInfo>::GetInstance();
  for (std::optional<int32_t> proxy_host_id :
       {std::optional<int32_t>(), std::optional<int32_t>(0), std::optional<int32_t>(17)}) {
    // In the trace, -1 marks the round without a value.
    SCOPED_TRACE(proxy_host_id ? *proxy_host_id : -1);
    ScopedLogFile log;
    Json::Value body =
        ParseCompact(MessageWrapper::WrapHBBody("hb-md5", proxy_host_id, SampleMetadata()));
    std::set<std::string> expected = {"agent_id", "host_name", "md5",
                                      "inner_ip", "version",   "project_id"};
    if (proxy_host_id) expected.insert("proxy_host_id");
    EXPECT_EQ(Members(body), expected);
    EXPECT_EQ(body["agent_id"].asString(), kAgentId);
    EXPECT_EQ(body["host_name"].asString(), host->GetHostname());
    EXPECT_EQ(body["md5"].asString(), "hb-md5");
    EXPECT_EQ(body["inner_ip"].asString(), "10.1.2.3");
    // A literal, so a change of the agent's version has to be made here and in the hardware test.
    EXPECT_EQ(body["version"].asString(), "1.0.2");
    EXPECT_EQ(body["project_id"].asString(), "project-9");
    if (proxy_host_id) {
      ASSERT_TRUE(body["proxy_host_id"].isInt());
      EXPECT_EQ(body["proxy_host_id"].asInt(), *proxy_host_id);
    }
    EXPECT_TRUE(log.Has("wrap HB package, request body is:\r\n{\n")) << log.Text();
  }
}

// An empty md5 still appears as a member, since the set of names is compared as a whole.
TEST_F(MessageWrapperTest, HardwareBodyDescribesTheHost) {
  common::HwInfo* host = common::Singleton<common::HwInfo>::GetInstance();
  ScopedLogFile log;
  Json::Value body = ParseCompact(MessageWrapper::WrapHWBody("", SampleMetadata()));
  EXPECT_EQ(Members(body), (std::set<std::string>{"agent_id", "md5", "os", "os_release", "os_arch",
                                                  "version", "cpu_core_num", "cpu_model", "memory",
                                                  "host_alias_name", "vpc_id"}));
  EXPECT_EQ(body["agent_id"].asString(), kAgentId);
  EXPECT_EQ(body["md5"].asString(), "");
  EXPECT_EQ(body["os"].asString(), host->GetOsName());
  EXPECT_EQ(body["os_release"].asString(), host->GetOsVersion());
  EXPECT_EQ(body["os_arch"].asString(), host->GetArch());
  EXPECT_EQ(body["version"].asString(), "1.0.2");
  ASSERT_TRUE(body["cpu_core_num"].isInt());
  EXPECT_EQ(body["cpu_core_num"].asInt(), host->GetLogicalCpuCount());
  EXPECT_EQ(body["cpu_model"].asString(), host->GetCpuModel());
  ASSERT_TRUE(body["memory"].isIntegral());
  EXPECT_EQ(body["memory"].asUInt64(), host->GetTotalMemoryMiB());
  // The expected value comes from the same HwInfo object, so the equality would also hold if both
  // were zero.
  EXPECT_GT(body["memory"].asUInt64(), 0u);
  EXPECT_EQ(body["host_alias_name"].asString(), "alias-host");
  EXPECT_EQ(body["vpc_id"].asString(), "vpc-7");
  EXPECT_TRUE(log.Has("wrap HW package, request body is:\r\n{\n")) << log.Text();
}

}  // namespace

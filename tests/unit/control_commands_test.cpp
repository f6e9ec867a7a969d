/*
 * Runs the control command handlers in-process and compares their JSON replies, mostly as whole
 * strings, so that an added, missing or renamed field fails a test. The log level tests go through
 * the process-wide logger, with a ScopedLogFile that sets the starting level and collects the
 * lines. ControlStateTest loads a real config file first and then builds a Master on it and an
 * unconnected link. ControlJobsTest steers a real job queue by hand: jobs move from waiting to
 * running or recycling when Dispatch is called, and are counted as finished by Collect. The last
 * test uses the kernel's peak memory figure to show that a reply copies no script.
 */
#include "server/control_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "common/config.h"
#include "common/logger.h"
#include "common/tlv_package.h"
#include "common/utils.h"
#include "job_fixture.h"
#include "server/job_process.h"
#include "server/master.h"
#include "server/server_talk.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using server::ControlReply;
using testing_support::PutFile;
using testing_support::TempDir;

// Asks the shared logger itself, so it sees what a handler really set and not what its reply
// claims.
std::string LevelName() {
  std::string name;
  common::Singleton<common::Logger>::GetInstance()->GetLevel(name);
  return name;
}

// One SetLogLevel call: the level in force before it, the raw argument, the reply text and the
// level that must be in force afterwards.
struct LevelCase {
  const char* before;
  const char* args;
  const char* msg;
  const char* after;
  const char* logged;  // a line that must be in the log, or null when nothing may be
};

TEST(ControlCommands, SetLogLevelAnswersWithTheOutcome) {
  // The outcome is logged under the new level. From info to debug the INFO line passes; from info
  // to error the change succeeds, but the INFO line is below the new level and is dropped, hence
  // the null. Level names are case-sensitive: DEBUG fails and info stays.
  const LevelCase cases[] = {
      {"info", "debug", "SetLogLevel [info->debug] ok", "debug", "INFO"},
      {"info", "DEBUG", "SetLogLevel [info->DEBUG] failed", "info", "ERROR"},
      {"warn", "", "SetLogLevel [warn->] failed", "warn", "ERROR"},
      {"info", "error", "SetLogLevel [info->error] ok", "error", nullptr},
      {"info", "info", "SetLogLevel [info->info] ok", "info", "INFO"},
      // A name that came from outside cannot break the log line or the reply.
      {"info", "x\r\n[ERROR] forged", "SetLogLevel [info->x\\r\\n[ERROR] forged] failed", "info",
       "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Made anew for each case, so the level starts from c.before and no line of an earlier case
    // can satisfy a check.
    ScopedLogFile log(c.before);
    ControlReply reply;
    server::HandleSetLogLevel(c.args, reply);
    EXPECT_EQ(reply.document.GetRoot()["msg"].asString(), c.msg);
    // The outcome is the whole reply: msg and no second member.
    EXPECT_EQ(reply.document.GetRoot().size(), 1u);
    EXPECT_TRUE(reply.log_indented);
    EXPECT_EQ(LevelName(), c.after);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has(c.msg)) << log.Text();
    } else {
      EXPECT_FALSE(log.Has("SetLogLevel")) << log.Text();
    }
    // A raw line break in the argument would put the forged text at the start of a line of its
    // own. Escaped, it stays in the middle of the one real line, so this search finds nothing.
    EXPECT_EQ(log.Text().find("\n[ERROR] forged"), std::string::npos);
  }
}

TEST(ControlCommands, GetLogLevelNamesTheLevel) {
  for (const char* level : {"zero", "error", "warn", "info", "debug"}) {
    ScopedLogFile log(level);
    ControlReply reply;
    // The argument has no influence on the answer.
    server::HandleGetLogLevel("ignored", reply);
    EXPECT_EQ(reply.document.ToFastString(), std::string("{\"level\":\"") + level + "\"}");
  }
}

// Members are destroyed in reverse order, so master_ goes before the config_ and link_ it was
// built from. Keep it declared after them.
class ControlStateTest : public ::testing::Test {
 protected:
  // The config gets the path of a program in bin and finds ../conf/tesserad.conf from it, so the
  // file must be written before Init. The function returns void because ASSERT_EQ compiles only in
  // such functions.
  void Init(const std::string& conf) {
    PutFile(dir_.path() + "/conf/tesserad.conf", conf);
    ASSERT_EQ(config_.Init(dir_.path() + "/bin/tesserad"), 0);
    master_ = std::make_unique<server::Master>(config_, link_);
  }

  ScopedLogFile log_;
  TempDir dir_;
  common::Config config_;
  server::ServerTalk link_;
  std::unique_ptr<server::Master> master_;
};

TEST_F(ControlStateTest, ConfigShowsListsAndLimitsButNoSecret) {
  // One limit is acceptable and shows up as given (7). The other, a CPU limit of 0, is not taken
  // and the reply shows 50. Limits not named in the file appear with their defaults. As the whole
  // string is compared, neither the ak nor the sk value can be in it.
  Init("master=https://m1:8443,https://m2\r\nproxy=p1:1080\r\nak=AKSECRETVALUE\r\n"
       "sk=SKSECRETVALUE\r\nmax_proc_size=7\r\nmax_cpu_use=0\r\n");
  common::JsonValue reply;
  reply.GetRoot() = server::ConfigReply(config_, *master_);
  EXPECT_EQ(reply.ToFastString(),
            "{\"masterList\":[\"https://m1:8443\",\"https://m2\"],\"option\":{\"maxCpuUse\":50,"
            "\"maxMemUse\":104857600,\"maxMsgQueueSize\":2000,\"maxMsgResideSize\":33554432,"
            "\"maxOutputSize\":1048576,\"maxProcSize\":7,\"maxTaskQueueSize\":1000},"
            "\"proxyList\":[\"p1:1080\"],\"proxyRegion\":{\"id\":0}}");
}

TEST_F(ControlStateTest, ConfigLeavesOutEmptyLists) {
  Init("");
  common::JsonValue reply;
  reply.GetRoot() = server::ConfigReply(config_, *master_);
  // A const reference, so that looking up a member cannot add it to the reply.
  const Json::Value& root = reply.GetRoot();
  // An empty list is left out altogether and not sent as [].
  for (const char* absent : {"masterList", "serverList", "proxyList"}) {
    EXPECT_FALSE(root.isMember(absent)) << absent;
  }
  common::JsonValue region;
  region.GetRoot() = root["proxyRegion"];
  EXPECT_EQ(region.ToFastString(), "{\"id\":0}");
}

TEST_F(ControlStateTest, StatusBeforeAnyMasterOrConnection) {
  Init("");
  common::JsonValue reply;
  // With no connection made, the state and the time are zero, the master host is an empty pair of
  // brackets, and the server address has only its port.
  reply.GetRoot() = server::StatusReply(*master_, link_);
  EXPECT_EQ(reply.ToFastString(), "{\"ConnectState\":0,\"ConnectTime\":\"" +
                                       common::FormatTimeUs(0) +
                                       "\",\"MasterHost\":\"[]\",\"ServerHost\":\"[:33554]\"}");
}

TEST_F(ControlStateTest, SenderAndReportCounters) {
  Init("");
  common::TLVPackage pkg;
  pkg.SetBodyLen(5);
  pkg.SetPayload("hello");
  // Nothing is connected, so the package stays queued: Total 1 and Left 1. LeftLen and MaxLen are
  // both 5, the length of the body without its header.
  link_.Enqueue(pkg);
  common::JsonValue sender;
  sender.GetRoot() = server::SenderCounters(link_);
  EXPECT_EQ(sender.ToFastString(),
            "{\"Discard\":0,\"Finish\":0,\"Left\":1,\"LeftLen\":5,\"MaxLen\":5,\"Total\":1}");

  server::ReportStats stats;
  // The time of the last failure is not set here, and the reply formats it as time zero even
  // though failCount is 1. Times are in microseconds.
  stats.count = 3;
  stats.failCount = 1;
  stats.lastTime = 1700000000123456;
  common::JsonValue hb;
  hb.GetRoot() = server::ReportCounters(stats);
  EXPECT_EQ(hb.ToFastString(), "{\"count\":3,\"failCount\":1,\"lastFailTime\":\"" +
                                   common::FormatTimeUs(0) + "\",\"lastTime\":\"" +
                                   common::FormatTimeUs(1700000000123456) + "\"}");
}

class ControlJobsTest : public testing_jobs::JobFixture {
 protected:
  // The sender drops each package, so results of jobs go nowhere, while the clock is the real one.
  ControlJobsTest()
      : queue_([](common::TLVPackage&&, server::SendPriority) {}, [] { return apr_time_now(); }) {}
  // Without this the "sleep 600" job would outlive its test. Collect has to be called repeatedly
  // until both lists are empty; at 10 ms a round, the wait ends after about 10 seconds at the
  // latest.
  ~ControlJobsTest() override {
    queue_.StopAll();
    for (int i = 0; i < 1000 && queue_.GetRunningSize() + queue_.GetRecyclingSize() > 0; ++i) {
      queue_.Collect();
      apr_sleep(10000);
    }
  }

  // The id and user are set after the job is built, since the replies are checked for them. The
  // 600 is the timeout that JobsReply shows.
  void Add(const std::string& job_id, const std::string& type, const std::string& content) {
    server::Job job = SignedJob(type, content, "", 600);
    job.jobId = job_id;
    job.cmdUser = "operator";
    ASSERT_EQ(queue_.AddJob(job), 0);
  }

  server::JobProcess queue_;
};

TEST_F(ControlJobsTest, JobsAndCountersOfEveryList) {
  ScopedLogFile log;
  common::JsonValue empty;
  empty.GetRoot() = server::JobsReply(queue_);
  EXPECT_EQ(empty.ToFastString(), "{\"LeftSize\":0,\"RecyclingSize\":0,\"RunningSize\":0}");

  Add("run-1", "BAT", "sleep 600");
  Add("vbs-1", "VBS", "x");
  Add("wait-1", "BAT", "true");
  Add("wait-2", "BAT", "true");
  // Each Dispatch takes one job in the order of adding, so two calls leave wait-1 and wait-2 of
  // the four.
  queue_.Dispatch();  // run-1 starts
  queue_.Dispatch();  // vbs-1 cannot start: recycling until the next Collect reports it

  common::JsonValue jobs;
  jobs.GetRoot() = server::JobsReply(queue_);
  const Json::Value& root = jobs.GetRoot();
  EXPECT_EQ(root["LeftSize"].asInt(), 2);
  EXPECT_EQ(root["RunningSize"].asInt(), 1);
  EXPECT_EQ(root["RecyclingSize"].asInt(), 1);
  ASSERT_EQ(root["Left"].size(), 2u);
  EXPECT_EQ(root["Left"][0]["jobId"].asString(), "wait-1");
  EXPECT_EQ(root["Left"][1]["jobId"].asString(), "wait-2");
  common::JsonValue waiting;
  waiting.GetRoot() = root["Left"][0];
  // A waiting job has an empty cmd and no begin, as both come with the start.
  EXPECT_EQ(waiting.ToFastString(),
            "{\"cmd\":\"\",\"jobId\":\"wait-1\",\"timeout\":600,\"user\":\"operator\"}");

  // The reply is compared with the queue's own record, because the command line and start time are
  // not known beforehand.
  const server::Job running = queue_.GetRunningJobs().front();
  ASSERT_EQ(root["Running"].size(), 1u);
  const Json::Value& entry = root["Running"][0];
  EXPECT_EQ(entry["jobId"].asString(), "run-1");
  EXPECT_EQ(entry["cmd"].asString(), running.cmd);
  EXPECT_NE(running.cmd, "");
  EXPECT_EQ(entry["begin"].asString(), common::FormatTimeUs(running.startTime));
  ASSERT_EQ(root["Recycling"].size(), 1u);
  EXPECT_EQ(root["Recycling"][0]["jobId"].asString(), "vbs-1");
  // Even a job that failed to start carries a begin.
  EXPECT_TRUE(root["Recycling"][0].isMember("begin"));

  // Total counts the jobs added: 2 left, 1 running and 1 recycling make 4.
  common::JsonValue counters;
  counters.GetRoot() = server::ProcessCounters(queue_);
  EXPECT_EQ(counters.ToFastString(),
            "{\"Discard\":0,\"Failed\":0,\"Finish\":0,\"Left\":2,\"MaxTime\":0,"
            "\"MinTime\":0,\"Recycle\":1,\"Running\":1,\"Total\":4}");

  // A failed job counts in Finish as well as in Failed, so both become 1 while Recycle falls to 0.
  queue_.Collect();  // reports vbs-1 as failed
  counters.GetRoot() = server::ProcessCounters(queue_);
  EXPECT_EQ(counters.GetRoot()["Failed"].asInt(), 1);
  EXPECT_EQ(counters.GetRoot()["Finish"].asInt(), 1);
  EXPECT_EQ(counters.GetRoot()["Recycle"].asInt(), 0);
}

// A figure of this process's /proc status ("VmRSS", "VmHWM") in KiB; -1 when absent.
int64_t StatusKb(const std::string& name) {
  // The colon is part of the comparison, so a longer name with the same beginning does not match.
  // stoll skips the blanks before the number and stops at the unit.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::stoll(line.substr(name.size() + 1));
    }
  }
  return -1;
}

TEST_F(ControlJobsTest, JobsReplyCopiesNoWaitingScript) {
  ScopedLogFile log;
  // As long as the waiting list takes: large enough that a copy shows in the peak.
  const size_t kScriptLen = server::JobProcess::kMaxHeldBytes - 1024 * 1024;
  {
    // Filling the string with '#' touches its pages and makes them resident. The job is then moved
    // in, so the queue holds the only copy.
    server::Job job;
    job.jobId = "long-script";
    job.scriptContent.assign(kScriptLen, '#');
    ASSERT_EQ(queue_.AddJob(std::move(job)), 0);
  }
  // The peak resident size starts again from what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = StatusKb("VmRSS");
  // Checks on the measurement itself: the script must be resident, and the peak must really have
  // been reset to near the present size. Otherwise the last check could pass without showing
  // anything.
  ASSERT_GT(before, static_cast<int64_t>(kScriptLen / 1024));
  ASSERT_LT(StatusKb("VmHWM"), before + static_cast<int64_t>(kScriptLen / 1024 / 4));

  common::JsonValue jobs;
  jobs.GetRoot() = server::JobsReply(queue_);
  EXPECT_EQ(jobs.GetRoot()["Left"][0]["jobId"].asString(), "long-script");
  // A copy of the job would have made the script resident twice.
  EXPECT_LT(StatusKb("VmHWM") - before, static_cast<int64_t>(kScriptLen / 1024 / 4));
}

}  // namespace

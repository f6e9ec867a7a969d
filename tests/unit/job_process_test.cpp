#include "server/job_process.h"

#include <apr_time.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/job_code.h"
#include "common/json_value.h"
#include "job_fixture.h"
#include "platform/linux_internal.h"
#include "platform/platform.h"
#include "scoped_log_file.h"
#include "server/server_talk.h"

namespace {

using server::Job;
using server::JobProcess;

// One result package as the job server reads it.
struct Result {
  uint16_t type;
  uint32_t msgId;
  Json::Value body;
  server::SendPriority priority;
};

class JobProcessTest : public testing_jobs::JobFixture {
 protected:
  void SetUp() override { UseLimits(1000, 100); }

  JobProcessTest()
      : now_(apr_time_now()),
        queue_([this](common::TLVPackage&& pkg, server::SendPriority priority) {
          Catch(pkg, priority);
        }, [this] { return now_; }) {}

  void Catch(const common::TLVPackage& pkg, server::SendPriority priority) {
    common::JsonValue body;
    EXPECT_TRUE(body.Parse(pkg.GetPayload().substr(pkg.GetPubHeadLen())));
    results_.push_back({pkg.GetType(), pkg.GetMsgId(), body.GetRoot(), priority});
    // Only a final result must never be shed.
    EXPECT_EQ(priority, body.GetRoot()["code"].asInt() == -2 ? server::SendPriority::kProgress
                                                              : server::SendPriority::kFinal);
  }

  // A signed job with its own id, added to the queue.
  void Add(const std::string& job_id, const std::string& type, const std::string& content,
           int32_t timeout = 10) {
    Job job = SignedJob(type, content, "", timeout);
    job.jobId = job_id;
    job.msgId = static_cast<int64_t>(results_.size()) + 100;
    ASSERT_EQ(queue_.AddJob(job), 0);
  }

  // Runs loop passes (Collect every 10 ms) until done() holds; false when it never did.
  bool CollectUntil(const std::function<bool()>& done, int passes = 3000) {
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      queue_.Collect();
      apr_sleep(10000);
    }
    return done();
  }

  std::string RunningMessage() {
    std::list<Job> running = queue_.GetRunningJobs();
    return running.empty() ? std::string() : running.front().message;
  }

  int64_t now_;
  JobProcess queue_;
  std::vector<Result> results_;
};

TEST_F(JobProcessTest, FullWaitingListRefusesAndCounts) {
  UseLimits(2, 100);
  Add("a", "BAT", "true");
  Add("b", "BAT", "true");
  ScopedLogFile log;
  Job third = SignedJob("BAT", "true");
  EXPECT_EQ(queue_.AddJob(third), -1);
  EXPECT_TRUE(log.Has("JobProcess queue is full(2), discard job")) << log.Text();
  EXPECT_EQ(queue_.GetTotal(), 3);
  EXPECT_EQ(queue_.GetDiscard(), 1);
  EXPECT_EQ(queue_.GetWaitingSize(), 2);
  std::list<Job> waiting = queue_.GetWaitingJobs();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting.front().jobId, "a");
  EXPECT_EQ(waiting.back().jobId, "b");
}

TEST_F(JobProcessTest, WaitingListHoldsAThousandJobsAndRefusesTheNext) {
  Job job = SignedJob("BAT", "true");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(queue_.AddJob(job), 0) << i;
  ScopedLogFile log;
  EXPECT_EQ(queue_.AddJob(job), -1);
  EXPECT_TRUE(log.Has("JobProcess queue is full(1000), discard job")) << log.Text();
  EXPECT_EQ(queue_.GetTotal(), 1001);
  EXPECT_EQ(queue_.GetDiscard(), 1);
}

// Waiting jobs hold their request text: bounded in bytes too, so that large scripts cannot
// fill the worker's memory before they start.
TEST_F(JobProcessTest, WaitingListIsBoundedInBytes) {
  const std::string big(9 * 1048576, '#');
  // Time-outs far off: a shell reads 9 MiB slowly on a busy host, and the jobs are to end by
  // themselves.
  Job first = SignedJob("BAT", big, "", 600);
  first.jobId = "first";
  ASSERT_EQ(queue_.AddJob(std::move(first)), 0);
  Job second = SignedJob("BAT", big, "", 600);
  second.jobId = "second";
  ScopedLogFile log;
  EXPECT_EQ(queue_.AddJob(std::move(second)), -1);
  EXPECT_TRUE(log.Has("JobProcess queue is full(")) << log.Text();
  EXPECT_EQ(second.jobId, "second");  // a refused job is left whole for its refusal
  EXPECT_EQ(second.scriptContent.size(), big.size());
  Job attached = SignedJob("BAT", "true", "", 600);  // the attachment counts as well
  attached.attachment = big;
  EXPECT_EQ(queue_.AddJob(std::move(attached)), -1);
  EXPECT_EQ(queue_.AddJob(SignedJob("BAT", "true", "", 600)), 0);
  EXPECT_EQ(queue_.GetTotal(), 4);
  EXPECT_EQ(queue_.GetDiscard(), 2);
  EXPECT_EQ(queue_.GetWaitingSize(), 2);

  // Started, the first holds no text: the room is there again.
  queue_.Dispatch();
  EXPECT_EQ(queue_.GetWaitingSize(), 1);
  EXPECT_EQ(queue_.AddJob(std::move(second)), 0);
  // A time-out would empty the lists too: the wait is for the final results themselves.
  ASSERT_TRUE(CollectUntil(
      [&] {
        queue_.Dispatch();
        return results_.size() == 3;
      },
      60000));
  for (const Result& result : results_) {
    EXPECT_EQ(result.body["code"].asInt(), 0) << result.body["jobId"].asString();
  }
  EXPECT_EQ(queue_.GetWaitingSize() + queue_.GetRunningSize(), 0);
}

// Every text of a request counts against the bound, not only the script and the attachment.
TEST_F(JobProcessTest, EveryTextOfARequestCountsAgainstTheBound) {
  const std::string big(4 * 1048576, 't');
  struct Case {
    const char* name;
    std::function<void(Job&)> fill;
  };
  const Case cases[] = {
      {"Script", [&](Job& j) { j.scriptContent = big; }},
      {"Attachment", [&](Job& j) { j.attachment = big; }},
      {"JobId", [&](Job& j) { j.jobId = big; }},
      {"AppId", [&](Job& j) { j.appId = big; }},
      {"AgentId", [&](Job& j) { j.agentId = big; }},
      {"User", [&](Job& j) { j.cmdUser = big; }},
      {"ScriptName", [&](Job& j) { j.scriptName = big; }},
      {"Arguments", [&](Job& j) { j.scriptArgs = big; }},
      {"ScriptType", [&](Job& j) { j.scriptType = big; }},
      {"Signature", [&](Job& j) { j.sign = big; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobProcess queue([](common::TLVPackage&&, server::SendPriority) {}, [] { return int64_t{0}; });
    Job first = SignedJob("BAT", "true");
    c.fill(first);
    ASSERT_EQ(queue.AddJob(std::move(first)), 0);
    Job second = SignedJob("BAT", "true");
    second.attachment.assign(13 * 1048576, 'a');
    ScopedLogFile log;
    EXPECT_EQ(queue.AddJob(std::move(second)), -1);
    EXPECT_TRUE(log.Has("JobProcess queue is full(")) << log.Text();
    EXPECT_EQ(queue.GetDiscard(), 1);
  }
}

// A running job still holds its attachment (every result echoes it): it counts until the
// job's final result is queued, and its room is there again afterwards.
TEST_F(JobProcessTest, RunningJobCountsUntilItsFinalResultIsQueued) {
  const std::string gate = TmpDir() + "held.gate";
  const std::string big(9 * 1048576, 'a');
  now_ = 0;  // no progress message
  // Time-outs far off: the jobs end by themselves, however slowly the host runs them.
  Job first = SignedJob("BAT", "while [ ! -e " + gate + " ]; do sleep 0.05; done\n", "", 600);
  first.jobId = "first";
  first.attachment = big;
  ASSERT_EQ(queue_.AddJob(std::move(first)), 0);
  queue_.Dispatch();
  ASSERT_EQ(queue_.GetRunningSize(), 1);
  Job second = SignedJob("BAT", "true", "", 600);
  second.jobId = "second";
  second.attachment = big;
  EXPECT_EQ(queue_.AddJob(Job(second)), -1);
  EXPECT_EQ(queue_.GetWaitingSize(), 0);

  testing_support::PutFile(gate, "");
  // The final result queued is what frees the room.
  ASSERT_TRUE(CollectUntil([&] { return !results_.empty(); }));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].body["jobId"].asString(), "first");
  EXPECT_EQ(results_[0].body["code"].asInt(), 0);
  EXPECT_EQ(queue_.AddJob(std::move(second)), 0);
  ASSERT_TRUE(CollectUntil([&] {
    queue_.Dispatch();
    return results_.size() == 2;
  }));
  EXPECT_EQ(results_[1].body["jobId"].asString(), "second");
  EXPECT_EQ(results_[1].body["attachment"].asString().size(), big.size());
}

// Final results are queued past the link's bounds rather than lost: while there is no room
// for another, jobs wait; none is refused for it.
TEST_F(JobProcessTest, NoJobStartsWhileTheLinkHasNoRoomForAnotherFinalResult) {
  bool room = false;
  int finals = 0;
  JobProcess queue(
      [&](common::TLVPackage&&, server::SendPriority priority) {
        if (priority == server::SendPriority::kFinal) ++finals;
      },
      [] { return int64_t{0}; }, [&](int32_t) { return room; });
  Job job = SignedJob("BAT", "true");
  ASSERT_EQ(queue.AddJob(Job(job)), 0);
  ASSERT_EQ(queue.AddJob(Job(job)), 0);
  for (int pass = 0; pass < 3; ++pass) {
    queue.Dispatch();
    queue.Collect();
  }
  EXPECT_EQ(queue.GetWaitingSize(), 2);
  EXPECT_EQ(queue.GetRunningSize(), 0);
  EXPECT_EQ(queue.GetDiscard(), 0);
  room = true;
  queue.Dispatch();
  EXPECT_EQ(queue.GetWaitingSize(), 1);
  EXPECT_EQ(queue.GetRunningSize(), 1);
  room = false;
  ASSERT_TRUE(CollectUntil([&] {
    queue.Dispatch();
    queue.Collect();
    return queue.GetRunningSize() == 0;
  }));
  // The running one still gave its final result; the waiting one still waits.
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(queue.GetWaitingSize(), 1);
  room = true;
  ASSERT_TRUE(CollectUntil([&] {
    queue.Dispatch();
    queue.Collect();
    return queue.GetWaitingSize() + queue.GetRunningSize() == 0;
  }));
  EXPECT_EQ(finals, 2);
}

TEST_F(JobProcessTest, OneJobStartsPerPassInArrivalOrder) {
  for (const char* id : {"a", "b", "c"}) Add(id, "BAT", "exit 0");
  std::vector<std::string> started;
  for (int pass = 1; pass <= 3; ++pass) {
    queue_.Dispatch();
    EXPECT_EQ(queue_.GetWaitingSize(), 3 - pass);
    std::list<Job> running = queue_.GetRunningJobs();
    started.push_back(running.back().jobId);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(queue_.GetFinish(), 3);
  EXPECT_EQ(queue_.GetFailed(), 0);
}

TEST_F(JobProcessTest, FullSlotsAreCollectedBeforeTheNextStartOfTheSamePass) {
  UseLimits(1000, 1);
  now_ = 0;  // no progress message: output caught before the job's end would be one
  Add("first", "BAT", "echo one");
  Add("second", "BAT", "echo two");
  queue_.Dispatch();
  ASSERT_EQ(queue_.GetRunningSize(), 1);
  // Each pass either leaves everything as it was (the first job still runs) or reports the
  // first job and starts the second, both inside one Dispatch.
  bool second_started = false;
  for (int i = 0; i < 3000 && !second_started; ++i) {
    size_t results_before = results_.size();
    queue_.Dispatch();
    second_started = queue_.GetWaitingSize() == 0;
    if (!second_started) {
      EXPECT_EQ(results_.size(), results_before);
      EXPECT_EQ(queue_.GetRunningJobs().front().jobId, "first");
      apr_sleep(10000);
    }
  }
  ASSERT_TRUE(second_started);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].body["jobId"].asString(), "first");
  EXPECT_EQ(results_[0].body["code"].asInt(), 0);
  EXPECT_EQ(results_[0].body["message"].asString(), "one\n");
  EXPECT_EQ(queue_.GetRunningJobs().front().jobId, "second");
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
}

// StopAll ends a job whole however many steps that takes: a tree larger than one step walks
// is not left stopped until the job's own time-out.
TEST_F(JobProcessTest, NoStartWhileEverySlotRunsAndStopAllEndsThem) {
  UseLimits(1000, 1);
  const std::string last_file = TmpDir() + "stopped_last.pid";
  Add("long", "BAT", ThreadTreeScript(platform::ProcessTreeEnd::kReadsPerStep, last_file), 600);
  Add("next", "BAT", "true");
  queue_.Dispatch();
  const pid_t last = PidFromFile(last_file);
  ASSERT_GT(last, 0);
  for (int pass = 0; pass < 3; ++pass) queue_.Dispatch();
  EXPECT_EQ(queue_.GetRunningSize(), 1);
  EXPECT_EQ(queue_.GetWaitingSize(), 1);
  EXPECT_TRUE(results_.empty());

  ScopedLogFile log;
  EXPECT_EQ(queue_.StopAll(), 1);
  EXPECT_TRUE(log.Has("stop 1 running jobs")) << log.Text();
  EXPECT_EQ(queue_.GetRunningSize(), 1);  // killed, still to be collected
  EXPECT_TRUE(testing_support::WaitUntilGone(last)) << "sleep " << last << " still runs";
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].body["jobId"].asString(), "long");
}

TEST_F(JobProcessTest, FailedStartIsReportedInTheSamePassAsFailed) {
  Add("vbs", "VBS", "WScript.Echo 1");
  ScopedLogFile log;
  queue_.Dispatch();
  EXPECT_EQ(queue_.GetRecyclingSize(), 1);
  queue_.Collect();
  ASSERT_EQ(results_.size(), 1u);
  const Json::Value& body = results_[0].body;
  EXPECT_EQ(results_[0].type, 22);
  EXPECT_EQ(results_[0].msgId, 100u);
  EXPECT_EQ(body["code"].asInt(), -1);
  EXPECT_EQ(body["errorMsg"].asString(), "script type:VBS is not support in linux, jobId:vbs");
  EXPECT_EQ(queue_.GetRecyclingSize(), 0);
  EXPECT_EQ(queue_.GetFailed(), 1);
  EXPECT_EQ(queue_.GetFinish(), 1);
  EXPECT_EQ(queue_.GetMaxTime(), 0);
  EXPECT_EQ(queue_.GetMinTime(), 0);
  EXPECT_TRUE(log.Has("doJob finish:")) << log.Text();
}

TEST_F(JobProcessTest, TimedOutJobIsKilledWithWhatItStartedAndReportedLater) {
  std::string pid_file = TmpDir() + "timeout_child.pid";
  Add("slow", "BAT", "sleep 60 &\n" + BackgroundPidTo(pid_file) + "sleep 60\n", 1);
  queue_.Dispatch();
  // Read before any pass can find the time-out: a slow start may leave no time to write it.
  pid_t child = PidFromFile(pid_file);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRecyclingSize() == 1; }));
  // The Collect that found the time-out only moved the job aside.
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(queue_.GetRunningSize(), 0);
  std::string script = queue_.GetRecyclingJobs().front().GetScriptPath();
  EXPECT_EQ(access(script.c_str(), F_OK), 0);

  ASSERT_TRUE(CollectUntil([&] { return !results_.empty(); }));
  ASSERT_EQ(results_.size(), 1u);
  const Json::Value& body = results_[0].body;
  EXPECT_EQ(body["code"].asInt(), -100);
  EXPECT_EQ(body["errorMsg"].asString(), "task run timeout");
  EXPECT_EQ(queue_.GetFailed(), 1);
  EXPECT_EQ(queue_.GetFinish(), 1);
  EXPECT_EQ(queue_.GetMaxTime(), 0);
  EXPECT_NE(access(script.c_str(), F_OK), 0);
  EXPECT_TRUE(testing_support::WaitUntilGone(child));
}

// A timed-out job still holds processes until it is ended: it keeps its slot until its final
// result is queued, and no waiting job starts beside it meanwhile.
TEST_F(JobProcessTest, TimedOutJobHoldsItsSlotUntilItsFinalResultIsQueued) {
  UseLimits(1000, 1);
  now_ = 0;  // no progress message
  Add("slow", "BAT", "exec sleep 60\n", 1);
  Add("next", "BAT", "true");
  queue_.Dispatch();
  ASSERT_EQ(queue_.GetRunningSize(), 1);
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRecyclingSize() == 1; }));
  bool next_started = false;
  for (int i = 0; i < 12000 && !next_started; ++i) {
    queue_.Dispatch();
    next_started = queue_.GetWaitingSize() == 0;
    if (!next_started) apr_sleep(10000);
  }
  ASSERT_TRUE(next_started);
  // The start came after the timed-out job's final result, in the same pass at the earliest.
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].body["jobId"].asString(), "slow");
  EXPECT_EQ(results_[0].body["code"].asInt(), -100);
  EXPECT_EQ(queue_.GetRecyclingSize(), 0);
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
}

// The job's own process cannot be stopped (the parent of a vfork sleeps in the kernel until its
// child execs or exits): once the bound for holding it has passed, the job is killed with what
// was found below it and reported as timed out, instead of holding its slot for ever.
TEST_F(JobProcessTest, TimedOutJobThatCannotBeHeldIsKilledAsFoundAndReported) {
  const std::string pid_file = TmpDir() + "vfork_holder.pids";
  ScopedLogFile log;
  // exec: the job's own process is the one that cannot be stopped.
  Add("unheld", "BAT", std::string("exec ") + TESSERA_VFORK_HOLDER + " " + pid_file + "\n", 1);
  queue_.Dispatch();
  ASSERT_EQ(queue_.GetRunningSize(), 1);
  const std::string cmd = queue_.GetRunningJobs().front().cmd;
  // Read before any pass can find the time-out: "<holder> <vfork child>", written whole.
  ASSERT_GT(PidFromFile(pid_file), 0);
  int holder = 0;
  int child = 0;
  std::ifstream(pid_file) >> holder >> child;
  ASSERT_GT(holder, 0);
  ASSERT_GT(child, 0);
  // Right after the vfork the parent may not have gone to sleep yet.
  platform::ProcessStat stat;
  for (int i = 0; i < 3000 && platform::ProcessStatOf(holder, stat) && stat.state != 'D'; ++i) {
    apr_sleep(10000);
  }
  if (stat.state != 'D') {
    kill(holder, SIGKILL);
    kill(child, SIGKILL);
    EXPECT_TRUE(CollectUntil([&] { return !results_.empty(); }));
    GTEST_SKIP() << "a vfork parent shows state " << stat.state << ", not D, on this kernel";
  }

  const bool reported = CollectUntil([&] { return !results_.empty(); }, 6000);
  if (!reported) {
    // Still the job's uncollected child: its id is its own, and nothing else ends it.
    kill(holder, SIGKILL);
    kill(child, SIGKILL);
  }
  ASSERT_TRUE(reported);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].body["code"].asInt(), common::JOB_TIMEOUT);
  EXPECT_EQ(results_[0].body["errorMsg"].asString(), "task run timeout");
  EXPECT_EQ(queue_.GetRecyclingSize(), 0);
  EXPECT_TRUE(log.Has(cmd + " not held 5 s after its time-out, killed with the 1 processes "
                            "found below it")) << log.Text();
  EXPECT_TRUE(testing_support::WaitUntilGone(holder, child))
      << "holder " << holder << " or its vfork child " << child << " still runs";
}

TEST_F(JobProcessTest, ProgressGoesOutOnlyMoreThanHalfASecondAfterThePrevious) {
  std::string stop_file = TmpDir() + "progress.stop";
  Add("talker", "BAT",
      "i=0\nwhile [ ! -e " + stop_file +
          " ]; do echo line$i; i=$((i+1)); sleep 0.02; done\n"
          "echo last\n");
  queue_.Dispatch();
  // The first output goes out at once: the job has sent nothing before.
  ASSERT_TRUE(CollectUntil([&] { return !results_.empty(); }));
  EXPECT_EQ(results_[0].body["code"].asInt(), -2);
  EXPECT_EQ(results_[0].body["seq"].asInt(), 0);
  const int64_t first = now_;

  // The clock stands still: output gathers, nothing goes out.
  ASSERT_TRUE(CollectUntil([&] { return !RunningMessage().empty(); }));
  now_ = first + 500000;  // exactly half a second is not enough
  queue_.Collect();
  EXPECT_EQ(results_.size(), 1u);
  EXPECT_FALSE(RunningMessage().empty());
  now_ = first + 500001;
  queue_.Collect();
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1].body["code"].asInt(), -2);
  EXPECT_EQ(results_[1].body["seq"].asInt(), 1);

  ASSERT_TRUE(CollectUntil([&] { return !RunningMessage().empty(); }));
  now_ += 500001;
  queue_.Collect();
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(results_[2].body["seq"].asInt(), 2);

  testing_support::PutFile(stop_file, "");
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
  ASSERT_EQ(results_.size(), 4u);
  const Json::Value& last = results_[3].body;
  EXPECT_EQ(last["code"].asInt(), 0);
  EXPECT_EQ(last["seq"].asInt(), 3);

  // Together the messages carry the whole output once, in order.
  std::string all;
  for (const Result& r : results_) all += r.body["message"].asString();
  std::string expected;
  int lines = 0;
  while (expected.size() + 5 < all.size() && all.compare(expected.size(), 4, "line") == 0) {
    expected += "line" + std::to_string(lines++) + "\n";
  }
  EXPECT_EQ(all, expected + "last\n");
  EXPECT_GE(lines, 3);
  EXPECT_EQ(last["totalLen"].asInt64(), static_cast<int64_t>(all.size()));
}

// A character cut between two reads waits for its last bytes instead of going out as two
// replacement characters.
TEST_F(JobProcessTest, CharacterSplitBetweenMessagesArrivesWhole) {
  std::string gate = TmpDir() + "split.gate";
  Add("split", "BAT",
      "printf 'a\\303'\nwhile [ ! -e " + gate + " ]; do sleep 0.05; done\nprintf '\\251\\n'\n");
  queue_.Dispatch();
  ASSERT_TRUE(CollectUntil([&] { return !results_.empty(); }));
  EXPECT_EQ(results_[0].body["code"].asInt(), -2);
  EXPECT_EQ(results_[0].body["message"].asString(), "a");
  testing_support::PutFile(gate, "");
  now_ += 500001;
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
  ASSERT_GE(results_.size(), 2u);
  // The rest may come as progress before the final result or with it, never cut in two.
  std::string rest;
  for (size_t i = 1; i < results_.size(); ++i) {
    const std::string message = results_[i].body["message"].asString();
    EXPECT_EQ(message.find("\xEF\xBF\xBD"), std::string::npos) << message;
    rest += message;
  }
  EXPECT_EQ(rest, "\xC3\xA9\n");
  const Json::Value& last = results_.back().body;
  EXPECT_EQ(last["code"].asInt(), 0);
  EXPECT_EQ(last["seq"].asInt(), static_cast<int>(results_.size()) - 1);
  EXPECT_EQ(last["totalLen"].asInt(), 4);
}

// The last message flushes what was held back, even when it never became a character.
TEST_F(JobProcessTest, FinalMessageFlushesAnUnfinishedCharacter) {
  Add("cut", "BAT", "printf 'b\\303'\n");
  queue_.Dispatch();
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
  std::string all;
  for (const Result& r : results_) all += r.body["message"].asString();
  EXPECT_EQ(all, "b\xEF\xBF\xBD");
}

// A character whose first bytes were held back from a progress message goes out with the
// final result however the job ends: past its time-out, stopped by the worker, or killed by a
// signal. Its last bytes never came: it arrives as a replacement character.
TEST_F(JobProcessTest, HeldBackCharacterGoesOutWithTheFinalResultHoweverTheJobEnds) {
  const std::string gate = TmpDir() + "held.gate";
  const struct {
    const char* name;
    int32_t timeout;
    std::string rest;  // of the script, after it wrote 'a' and a character's first byte
    bool stop_all;
  } cases[] = {
      {"time-out", 5, "sleep 60\n", false},
      {"stopped with the others", 600, "sleep 60\n", true},
      {"killed by a signal", 600,
       "while [ ! -e " + gate + " ]; do sleep 0.05; done\nkill -9 $$\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    Add(c.name, "BAT", "printf 'a\\303'\n" + c.rest, c.timeout);
    queue_.Dispatch();
    ASSERT_TRUE(CollectUntil([&] { return !results_.empty(); }));
    EXPECT_EQ(results_[0].body["code"].asInt(), -2);
    EXPECT_EQ(results_[0].body["message"].asString(), "a");
    if (c.stop_all) queue_.StopAll();
    testing_support::PutFile(gate, "");
    ASSERT_TRUE(CollectUntil([&] {
      return queue_.GetRunningSize() == 0 && queue_.GetRecyclingSize() == 0;
    }));
    std::string all;
    for (const Result& r : results_) all += r.body["message"].asString();
    EXPECT_EQ(all, "a\xEF\xBF\xBD");
    const int code = results_.back().body["code"].asInt();
    EXPECT_NE(code, -2);
    EXPECT_EQ(code == -100, c.timeout < 600) << code;
    std::remove(gate.c_str());
  }
}

// A final result beyond the frame bound is cut to fit, sent and counted.
TEST_F(JobProcessTest, OversizedResultIsCutAndCounted) {
  UseConfig("max_output_size=16777216\r\n");
  now_ = 0;  // no progress message: the whole output goes in the final result
  // Room for 11 MB through a pipe on a busy machine; a time-out would empty the running list
  // too, so the wait is for the result itself.
  Add("huge", "BAT", "head -c 11000000 /dev/zero | tr '\\0' x\nexit 5\n", 600);
  queue_.Dispatch();
  ASSERT_TRUE(CollectUntil([&] { return !results_.empty(); }, 60000));
  ASSERT_EQ(results_.size(), 1u);
  const Json::Value& body = results_[0].body;
  EXPECT_EQ(body["code"].asInt(), 0);
  EXPECT_EQ(body["exitCode"].asInt(), 5);
  EXPECT_EQ(body["errorMsg"].asString(), "result too long, message cut to fit the frame");
  EXPECT_EQ(body["totalLen"].asInt64(), 11000000);
  EXPECT_GT(body["message"].asString().size(), 9u * 1048576);
  EXPECT_EQ(queue_.GetCut(), 1);
}

// Progress the link refuses at once and progress it sheds later for a result both end in the
// job's final result, which says how many bytes of output were dropped: what arrives and what
// is reported add up to the whole output. A final result never sheds its own job's progress,
// which its note would not count.
TEST_F(JobProcessTest, FinalResultSaysHowManyBytesOfOutputTheLinkDropped) {
  // Two packages in memory at most; the configuration keeps values a new text leaves out.
  UseConfig("max_output_size=1048576\r\nmax_msg_queue_size=2\r\n");
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[this] { UseConfig("max_msg_queue_size=2000\r\n"); }};
  server::ServerTalk link;
  std::vector<server::SendPriority> offered;
  JobProcess queue(
      [&](common::TLVPackage&& pkg, server::SendPriority priority, const server::DropTag& tag) {
        offered.push_back(priority);
        link.Enqueue(std::move(pkg), priority, tag);
      },
      [&](uint64_t job) { return link.Drops().TakeForFinal(job); }, [this] { return now_; });
  const std::string gate = TmpDir() + "drops.gate";
  const auto wait_gate = [&](int n) {
    return "while [ ! -e " + gate + std::to_string(n) + " ]; do sleep 0.05; done\n";
  };
  // Each burst is one write within the pipe's atomic size: it goes out as one message.
  const auto burst = [](int bytes, char c) {
    return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' " + c + "\n";
  };
  const auto offer = [&](size_t count) {
    ASSERT_TRUE(CollectUntil([&] {
      queue.Collect();
      return offered.size() >= count;
    }));
  };
  Job p = SignedJob("BAT", burst(1000, 'p') + wait_gate(1) + burst(500, 'P') + wait_gate(2),
                    "", 600);
  p.jobId = "p";
  ASSERT_EQ(queue.AddJob(std::move(p)), 0);
  queue.Dispatch();
  offer(1);  // p's first 1000 bytes are queued
  Job q = SignedJob("BAT", burst(2000, 'q') + wait_gate(3), "", 600);
  q.jobId = "q";
  ASSERT_EQ(queue.AddJob(std::move(q)), 0);
  queue.Dispatch();
  offer(2);  // q's 2000 bytes fill the queue
  testing_support::PutFile(gate + "1", "");
  now_ += 500001;
  offer(3);  // p's next 500 bytes are refused
  EXPECT_EQ(link.GetDiscard(), 1);
  testing_support::PutFile(gate + "2", "");
  offer(4);  // p's final result sheds q's progress, not p's own
  EXPECT_EQ(link.GetDiscard(), 2);
  testing_support::PutFile(gate + "3", "");
  offer(5);
  EXPECT_EQ((std::vector<server::SendPriority>{
                server::SendPriority::kProgress, server::SendPriority::kProgress,
                server::SendPriority::kProgress, server::SendPriority::kFinal,
                server::SendPriority::kFinal}),
            offered);

  std::map<std::string, std::string> output;
  std::map<std::string, std::string> error;
  while (link.GetLeftCount() > 0) {
    ASSERT_EQ(link.SendOne([&](const common::TLVPackage& pkg) {
      common::JsonValue body;
      EXPECT_TRUE(body.Parse(pkg.GetPayload().substr(pkg.GetPubHeadLen())));
      const Json::Value& root = body.GetRoot();
      output[root["jobId"].asString()] += root["message"].asString();
      if (root["code"].asInt() != -2) error[root["jobId"].asString()] = root["errorMsg"].asString();
      return static_cast<int32_t>(pkg.FrameLen());
    }), 0);
    link.Settle(false);
  }
  EXPECT_EQ(output["p"], std::string(1000, 'p'));
  EXPECT_EQ(error["p"], "500 bytes of output dropped");
  EXPECT_EQ(output["q"], "");
  EXPECT_EQ(error["q"], "2000 bytes of output dropped");
  std::remove((gate + "1").c_str());
  std::remove((gate + "2").c_str());
  std::remove((gate + "3").c_str());
}

TEST_F(JobProcessTest, SilentJobSendsOnlyItsFinalResultAndSetsBothExtremes) {
  Add("quiet", "BAT", "exit 4");
  queue_.Dispatch();
  std::string script = queue_.GetRunningJobs().front().GetScriptPath();
  ASSERT_TRUE(CollectUntil([&] { return queue_.GetRunningSize() == 0; }));
  ASSERT_EQ(results_.size(), 1u);
  const Json::Value& body = results_[0].body;
  EXPECT_EQ(body["code"].asInt(), 0);
  EXPECT_EQ(body["exitCode"].asInt(), 4);
  EXPECT_EQ(body["seq"].asInt(), 0);
  EXPECT_EQ(body["message"].asString(), "");
  const int64_t run_ms = body["endTime"].asInt64() - body["startTime"].asInt64();
  EXPECT_GT(queue_.GetMaxTime(), 0);
  EXPECT_EQ(queue_.GetMaxTime(), queue_.GetMinTime());
  EXPECT_LE(queue_.GetMaxTime() / 1000 - run_ms, 1);
  EXPECT_NE(access(script.c_str(), F_OK), 0);
  EXPECT_EQ(queue_.GetFailed(), 0);
}

TEST_F(JobProcessTest, FinishedJobPrintingTheWholeCapIsCollectedInOnePass) {
  int64_t pipe_max = 0;
  std::istringstream(testing_support::ReadFile("/proc/sys/fs/pipe-max-size")) >> pipe_max;
  if (pipe_max < 1048576) GTEST_SKIP() << "pipes cannot hold 1 MiB here";
  std::string pid_file = TmpDir() + "big.pid";
  // Nobody reads while it writes: it can only end when its pipe holds the whole output.
  Add("big", "BAT",
      "echo $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file +
          "\nhead -c 1048576 /dev/zero | tr '\\0' x\n");
  queue_.Dispatch();
  ASSERT_EQ(queue_.GetRunningSize(), 1);
  pid_t pid = PidFromFile(pid_file);
  ASSERT_TRUE(testing_support::WaitUntilGone(pid));

  queue_.Collect();
  EXPECT_EQ(queue_.GetRunningSize(), 0);
  ASSERT_EQ(results_.size(), 1u);
  const Json::Value& last = results_[0].body;
  EXPECT_EQ(last["code"].asInt(), 0);
  EXPECT_EQ(last["seq"].asInt(), 0);
  EXPECT_EQ(last["totalLen"].asInt64(), 1048576);
  EXPECT_EQ(last["message"].asString(), std::string(1048576, 'x'));
}

TEST_F(JobProcessTest, ScriptIsRemovedOnlyUnderTheJobsTemporaryPrefix) {
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    bool removed;
  };
  const Case cases[] = {
      {"OwnPrefix", [](Job&) {}, true},
      {"OtherPrefix", [](Job& j) { j.SetTempPrefix(Root() + "elsewhere/tmp_"); }, false},
      {"EmptyPrefix", [](Job& j) { j.SetTempPrefix(""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = SignedJob("BAT", "true");
    ASSERT_EQ(job.Start(), 0);
    ASSERT_TRUE(CollectUntil([&] { return job.Poll() == 0 && job.IsFinished(); }));
    c.change(job);
    JobProcess::RemoveScript(job);
    EXPECT_EQ(access(job.GetScriptPath().c_str(), F_OK) != 0, c.removed);
    unlink(job.GetScriptPath().c_str());
  }
}

}  // namespace

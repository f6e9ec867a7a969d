#include "server/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "job_fixture.h"
#include "scoped_log_file.h"

namespace {

using server::Job;
using testing_jobs::JobFixture;
using testing_jobs::kAgentId;

class JobTest : public JobFixture {};

TEST_F(JobTest, SignTextJoinsTheSignedFieldsAsReceived) {
  Job job;
  job.agentId = "a";
  job.appId = "b";
  job.jobId = "c";
  job.cmdUser = "";
  job.scriptContent = "print(1),x=y";
  job.scriptArgs = "-v";
  job.scriptType = "PYTHON";
  job.timeout = -5;
  job.scriptName = "not signed";
  job.attachment = "not signed";
  EXPECT_EQ(job.SignText(),
            "agentId=a,appId=b,jobId=c,cmdUser=,scriptContent=print(1),x=y,scriptArgs=-v,"
            "scriptType=PYTHON,timeout=-5");
}

TEST_F(JobTest, ValidJobPassesAndTakesItsDefaults) {
  Job job;  // a request without cmdUser and with timeout null: signed over "" and 0
  job.agentId = kAgentId;
  job.cmdUser = "";
  job.timeout = 0;
  job.scriptType = "BAT";
  job.scriptContent = "echo hi";
  job.sign = key_->Sign(job.SignText());
  job.scriptName = "free";  // not covered by the signature
  job.attachment = "free";
  EXPECT_EQ(job.Validate(), 0);
  EXPECT_EQ(job.cmdUser, "nobody");
  EXPECT_EQ(job.timeout, 10);

  Job defaults;  // no timeout member: the default 10 enters the signed text
  defaults.agentId = kAgentId;
  EXPECT_NE(defaults.SignText().find(",cmdUser=nobody,"), std::string::npos);
  EXPECT_NE(defaults.SignText().find(",timeout=10"), std::string::npos);
  defaults.sign = key_->Sign(defaults.SignText());
  EXPECT_EQ(defaults.Validate(), 0);
}

TEST_F(JobTest, RefusesJobWhoseSignedFieldChanged) {
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    const char* logged;
  };
  const Case cases[] = {
      {"AppId", [](Job& j) { j.appId += "x"; }, "sign wrong:"},
      {"JobId", [](Job& j) { j.jobId = "job-2"; }, "sign wrong:"},
      {"CmdUser", [](Job& j) { j.cmdUser = "root"; }, "sign wrong:"},
      {"Content", [](Job& j) { j.scriptContent += "\nrm -rf /"; }, "sign wrong:"},
      {"Args", [](Job& j) { j.scriptArgs = "--all"; }, "sign wrong:"},
      {"Type", [](Job& j) { j.scriptType = "PYTHON"; }, "sign wrong:"},
      {"Timeout", [](Job& j) { j.timeout = 3600; }, "sign wrong:"},
      {"OtherAgent", [](Job& j) { j.agentId = "agent-0043"; },
       "agentId wrong:agent-0043 != agent-0042"},
      {"ShortSignature",
       [](Job& j) { j.sign = testing_keys::TestSigningKey::Base64(std::string(255, 'x')); },
       "sign wrong:"},
      {"EmptySignature", [](Job& j) { j.sign.clear(); }, "sign wrong:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = SignedJob("BAT", "echo hi");
    c.change(job);
    ScopedLogFile log;
    EXPECT_EQ(job.Validate(), -1);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
  }
}

TEST_F(JobTest, ShellJobRunsWithItsArgumentsAndExitCode) {
  Job job = SignedJob("BAT", "#!/bin/sh\necho \"out:$1:$2\"\necho err >&2\nexit 3\n", "a b");
  ASSERT_EQ(job.Validate(), 0);
  int64_t before = apr_time_now();
  ASSERT_EQ(job.Start(), 0) << job.errorMsg;
  EXPECT_EQ(job.cmd, job.GetScriptPath() + " a b");
  EXPECT_EQ(job.GetScriptPath().rfind(TmpDir() + "tmp_", 0), 0u) << job.GetScriptPath();
  EXPECT_EQ(job.GetScriptPath().substr(job.GetScriptPath().size() - 9), "_probe.sh");

  struct stat st {};
  ASSERT_EQ(stat(job.GetScriptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing_support::ReadFile(job.GetScriptPath()), job.scriptContent);

  EXPECT_EQ(RunToEnd(job), 0);
  ASSERT_TRUE(job.IsFinished());
  EXPECT_TRUE(job.Succeeded());
  EXPECT_EQ(job.exitCode, 3);
  EXPECT_EQ(job.message, "out:a:b\nerr\n");  // standard output first
  EXPECT_EQ(job.totalLen, 12);
  EXPECT_GE(job.startTime, before);
  EXPECT_GE(job.endTime, job.startTime);
  EXPECT_LE(job.endTime, apr_time_now());
}

TEST_F(JobTest, PythonJobRuns) {
  Job job = SignedJob("PYTHON", "import sys\nprint('py', sys.argv[1:])\n", "x y");
  ASSERT_EQ(job.Validate(), 0);
  ASSERT_EQ(job.Start(), 0) << job.errorMsg;
  EXPECT_EQ(job.cmd, "python3 " + job.GetScriptPath() + " x y");
  EXPECT_EQ(RunToEnd(job), 0);
  EXPECT_TRUE(job.Succeeded());
  EXPECT_EQ(job.exitCode, 0);
  EXPECT_EQ(job.message, "py ['x', 'y']\n");
}

TEST_F(JobTest, ErrorOutputAloneIsReported) {
  Job job = SignedJob("BAT", "echo only-error >&2");
  ASSERT_EQ(job.Start(), 0);
  RunToEnd(job);
  EXPECT_EQ(job.message, "only-error\n");
}

TEST_F(JobTest, EmptyArgumentsLeaveNoTrailingBlankInTheCommand) {
  Job job = SignedJob("BAT", "echo $#");
  ScopedLogFile log;
  ASSERT_EQ(job.Start(), 0);
  EXPECT_EQ(job.cmd, job.GetScriptPath() + " ");
  EXPECT_TRUE(log.Has("create process ok, script(" + job.GetScriptPath() + ")")) << log.Text();
  RunToEnd(job);
  EXPECT_EQ(job.message, "0\n");
}

TEST_F(JobTest, ScriptTypesThisSystemDoesNotRunAreRefused) {
  for (const char* type : {"VBS", "python", "bat", "", "CMD"}) {
    SCOPED_TRACE(type);
    Job job = SignedJob(type, "echo hi");
    ScopedLogFile log;
    EXPECT_EQ(job.Start(), -1);
    std::string expected =
        std::string("script type:") + type + " is not support in linux, jobId:job-1";
    EXPECT_EQ(job.errorMsg, expected);
    EXPECT_TRUE(log.Has(expected));
    EXPECT_TRUE(job.IsFinished());
    EXPECT_GE(job.endTime, job.startTime);
    EXPECT_GT(job.startTime, 0);
  }
}

TEST_F(JobTest, EmptyScriptIsRefusedWithoutAFile) {
  Job job = SignedJob("BAT", "");
  EXPECT_EQ(job.Start(), -1);
  EXPECT_EQ(job.errorMsg, "no content:job-1");
  EXPECT_EQ(job.startTime, job.endTime);
  EXPECT_TRUE(job.GetScriptPath().empty());
}

TEST_F(JobTest, ScriptFileThatCannotBeWrittenFailsTheStart) {
  Job job = SignedJob("BAT", "echo hi");
  testing_support::PutFile(TmpDir() + "blocker", "a file where a directory is needed");
  job.SetTempPrefix(TmpDir() + "blocker/tmp_");
  ScopedLogFile log;
  EXPECT_EQ(job.Start(), -1);
  EXPECT_EQ(job.errorMsg.rfind("store file failed:", 0), 0u) << job.errorMsg;
  EXPECT_TRUE(log.Has("store file failed:"));
  EXPECT_TRUE(job.IsFinished());
  EXPECT_GT(job.endTime, 0);
}

TEST_F(JobTest, HostileScriptNameStaysUnderTmp) {
  const char* names[] = {"x; rm -rf /", "../../etc/y",      "..",        "a/b",  "$(touch pwned)",
                         "`id`",        "name with blanks", "..\\..\\z", "....", "ok-name_1.2"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Job job = SignedJob("BAT", "echo fine");
    job.scriptName = name;  // not covered by the signature
    ASSERT_EQ(job.Validate(), 0);
    ASSERT_EQ(job.Start(), 0) << job.errorMsg;
    const std::string& path = job.GetScriptPath();
    ASSERT_EQ(path.rfind(TmpDir() + "tmp_", 0), 0u) << path;
    std::string file = path.substr(TmpDir().size());
    EXPECT_EQ(file.find('/'), std::string::npos) << file;
    EXPECT_EQ(file.find(".."), std::string::npos) << file;
    EXPECT_EQ(file.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789._-"),
              std::string::npos)
        << file;
    EXPECT_EQ(RunToEnd(job), 0);
    EXPECT_EQ(job.message, "fine\n");
  }
  struct stat st {};
  EXPECT_NE(stat((Root() + "pwned").c_str(), &st), 0);
  EXPECT_NE(stat((TmpDir() + "pwned").c_str(), &st), 0);
}

TEST_F(JobTest, OutputCapKeepsTheStartAndMarksTheCut) {
  UseConfig("max_output_size=10\r\n");
  Job job;
  job.AppendOutput("abcdef", 6);
  EXPECT_EQ(job.message, "abcdef");
  job.AppendOutput("ghijkl", 6);
  EXPECT_EQ(job.message, "abcdefghij\n===output reach limited size(10)===");
  EXPECT_EQ(job.totalLen, 12);
  job.AppendOutput("mnopqr", 6);
  EXPECT_EQ(job.message, "abcdefghij\n===output reach limited size(10)===");
  EXPECT_EQ(job.totalLen, 18);

  Job exact;  // output that exactly reaches the cap goes in whole; the marker comes next
  exact.AppendOutput("0123456789", 10);
  EXPECT_EQ(exact.message, "0123456789");
  exact.AppendOutput("x", 1);
  EXPECT_EQ(exact.message, "0123456789\n===output reach limited size(10)===");
  EXPECT_EQ(exact.totalLen, 11);
}

TEST_F(JobTest, CapCountsEveryByteOfARunningJob) {
  UseConfig("max_output_size=100\r\n");
  Job job = SignedJob("PYTHON", "import sys\nsys.stdout.write('y' * 300000)\n");
  ASSERT_EQ(job.Start(), 0);
  EXPECT_EQ(RunToEnd(job), 0);
  EXPECT_EQ(job.totalLen, 300000);
  EXPECT_EQ(job.message, std::string(100, 'y') + "\n===output reach limited size(100)===");
}

TEST_F(JobTest, MuchOutputIsReadWithinTheTimeout) {
  // 1 MiB read one 8191-byte piece per 100 ms pass would take 12.8 s: past the 8 s limit.
  Job job = SignedJob("PYTHON", "import sys\nsys.stdout.write('z' * 1048576)\n", "", 8);
  ASSERT_EQ(job.Start(), 0);
  int32_t rc = RunToEnd(job);
  if (rc != 0) KillToEnd(job);
  EXPECT_EQ(rc, 0) << job.errorMsg;
  EXPECT_TRUE(job.Succeeded());
  EXPECT_EQ(job.totalLen, 1048576);
  EXPECT_EQ(job.message, std::string(1048576, 'z'));
}

TEST_F(JobTest, TimeoutEndsTheScriptAndWhatItStarted) {
  std::string pid_file = TmpDir() + "background.pid";
  Job job =
      SignedJob("BAT", "sleep 60 &\necho $! > " + pid_file + "\necho started\nsleep 60\n", "", 1);
  ASSERT_EQ(job.Validate(), 0);
  ASSERT_EQ(job.Start(), 0);
  ScopedLogFile log;
  EXPECT_EQ(RunToEnd(job, 10000), -1);
  EXPECT_EQ(job.errorMsg, "task run timeout");
  EXPECT_FALSE(job.IsFinished());
  EXPECT_GT(apr_time_now() - job.startTime, 1000000);
  EXPECT_TRUE(log.Has(job.cmd + " run timeout, timelong:")) << log.Text();
  EXPECT_EQ(job.Poll(), -1);  // still past its time-out while the process is there

  pid_t background = std::stoi(testing_support::ReadFile(pid_file));
  ASSERT_EQ(KillToEnd(job), 0);
  EXPECT_TRUE(job.IsFinished());
  EXPECT_FALSE(job.Succeeded());
  EXPECT_GE(job.endTime, job.startTime);
  EXPECT_TRUE(testing_support::WaitUntilGone(background))
      << "background child " << background << " still runs";
}

// The script ends on its own between the pass that finds the time-out and the one that kills:
// what it left in the background still belongs to the job and must end too.
TEST_F(JobTest, KillOfAnEndedScriptStillEndsWhatItLeftRunning) {
  std::string pid_file = TmpDir() + "left.pid";
  Job job = SignedJob("BAT", "sleep 60 &\necho $! > " + pid_file + ".tmp\nmv " + pid_file +
                                 ".tmp " + pid_file + "\nexit 0\n");
  ASSERT_EQ(job.Start(), 0);
  for (int i = 0; i < 500 && access(pid_file.c_str(), F_OK) != 0; ++i) apr_sleep(10000);
  pid_t background = std::stoi(testing_support::ReadFile(pid_file));
  apr_sleep(100000);  // the script has ended by now; nobody has reaped it yet
  int ended = -1;
  for (int i = 0; i < 100 && ended != 0; ++i) {
    ended = job.Kill();
    if (ended != 0) apr_sleep(20000);
  }
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(job.IsFinished());
  EXPECT_GT(job.endTime, 0);
  EXPECT_EQ(job.Kill(), 0);
  EXPECT_EQ(job.Poll(), 0);
  EXPECT_TRUE(testing_support::WaitUntilGone(background))
      << "background child " << background << " still runs";
}

TEST_F(JobTest, SummaryListsTheJobsOutcome) {
  Job job = SignedJob("BAT", "echo 12345");
  job.seq = 2;
  ASSERT_EQ(job.Start(), 0);
  RunToEnd(job);
  ScopedLogFile log;
  job.LogSummary();
  std::string expected =
      "doJob finish:\r\njobId:job-1\nappId:app-1\nsuccess:1\nerrorMsg:\n"
      "cmdUser:nobody\ntimeout:10\ntimeBegin:" +
      std::to_string(job.startTime) + "\ntimeEnd:" + std::to_string(job.endTime) +
      "\nexitCode:0\ntotalLen:6\ntotalSeq:3\n------------------------\r\n";
  EXPECT_TRUE(log.Has(expected)) << log.Text();
}

}  // namespace

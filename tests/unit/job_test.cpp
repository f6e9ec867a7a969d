#include "server/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "platform/linux_internal.h"
#include "platform/platform.h"
#include "scoped_log_file.h"

namespace {

using server::Job;
using testing_jobs::JobFixture;
using testing_jobs::kAgentId;

// The job's time is its clock's: past the time-out by it, whatever the time of day.
constexpr int64_t kPastTimeoutUs = 11 * 1000000;  // a job's default time-out and a second

// The job's clock, which moves only when told; Kill is then called at a pace the clock allows.
struct StillClock {
  int64_t now = apr_time_now();
  Job::Clock Reader() {
    return [this] { return now; };
  }
};

class JobTest : public JobFixture {
 protected:
  // Starts job on clock; once the script wrote pid_file, moves the clock past the time-out and
  // polls, which finds it. The id in the file; 0 when any of it failed.
  static pid_t StartAndTimeOut(Job& job, StillClock& clock, const std::string& pid_file) {
    job.SetClock(clock.Reader());
    if (job.Start() != 0) return 0;
    const pid_t pid = PidFromFile(pid_file);
    clock.now += kPastTimeoutUs;
    return job.Poll() == -1 && job.errorMsg == "task run timeout" ? pid : 0;
  }
};

// A script line that starts program in a session of its own, its pid in pid_file.
std::string InNewSession(const std::string& pid_file, const std::string& program) {
  return "setsid sh -c 'echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
         "; exec " + program + "' &\n";
}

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
  const std::string script = "#!/bin/sh\necho \"out:$1:$2\"\necho err >&2\nexit 3\n";
  Job job = SignedJob("BAT", script, "a b");
  ASSERT_EQ(job.Validate(), 0);
  int64_t before = apr_time_now();
  ASSERT_EQ(job.Start(), 0) << job.errorMsg;
  EXPECT_EQ(job.cmd, job.GetScriptPath() + " a b");
  EXPECT_EQ(job.GetScriptPath().rfind(TmpDir() + "tmp_", 0), 0u) << job.GetScriptPath();
  EXPECT_EQ(job.GetScriptPath().substr(job.GetScriptPath().size() - 9), "_probe.sh");

  struct stat st {};
  ASSERT_EQ(stat(job.GetScriptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing_support::ReadFile(job.GetScriptPath()), script);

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

// A script may carry secrets: nobody but its owner reads it or lists its directory, also when
// that directory was made with wider bits or is missing. A directory that is a symbolic link
// is refused, its target left as it was.
TEST_F(JobTest, ScriptAndItsDirectoryAreTheOwnersAlone) {
  const std::string wide = TmpDir() + "wide";
  ASSERT_EQ(mkdir(wide.c_str(), 0777), 0);
  ASSERT_EQ(chmod(wide.c_str(), 0777), 0);
  const std::string target = TmpDir() + "target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (TmpDir() + "link").c_str()), 0);
  const struct {
    std::string dir;
    bool starts;
  } cases[] = {{wide, true}, {TmpDir() + "missing", true}, {TmpDir() + "link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Job job = SignedJob("BAT", "echo secret");
    job.SetTempPrefix(c.dir + "/tmp_");
    ScopedLogFile log;
    if (!c.starts) {
      EXPECT_EQ(job.Start(), -1);
      EXPECT_EQ(job.errorMsg, "store file failed:open directory " + c.dir +
                                  " failed, it is not a directory");
      EXPECT_TRUE(log.Has("store file failed:")) << log.Text();
      continue;
    }
    ASSERT_EQ(job.Start(), 0) << job.errorMsg;
    struct stat st {};
    ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(job.GetScriptPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(RunToEnd(job), 0);
    EXPECT_EQ(job.message, "secret\n");
  }
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(JobTest, ScriptReadsTheEndOfItsInputAtOnce) {
  const struct {
    const char* type;
    const char* script;
    const char* out;
  } cases[] = {
      {"BAT", "cat\necho cat=$?\n", "cat=0\n"},
      {"PYTHON", "import sys\nprint(repr(sys.stdin.read()))\n", "''\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // An interpreter may take seconds to start on a busy machine.
    Job job = SignedJob(c.type, c.script, "", 600);
    ASSERT_EQ(job.Start(), 0) << job.errorMsg;
    EXPECT_EQ(RunToEnd(job), 0);
    EXPECT_TRUE(job.Succeeded());
    EXPECT_EQ(job.exitCode, 0);
    EXPECT_EQ(job.errorMsg, "");
    EXPECT_EQ(job.message, c.out);
  }
}

// A script ended by a signal still ended by itself (no failure, its exit code the signal's
// number), but errorMsg says so, which an "exit 9" never does.
TEST_F(JobTest, EndBySignalIsNamedInErrorMsg) {
  const struct {
    const char* script;
    int32_t exit_code;
    const char* error;
  } cases[] = {
      {"echo before\nkill -9 $$\necho after\n", 9, "killed by signal 9"},
      {"exit 9\n", 9, ""},
      // A real fault; no core file left behind.
      {"ulimit -c 0\nexec /usr/bin/python3 -c 'import ctypes; ctypes.string_at(0)'\n", 11,
       "killed by signal 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Job job = SignedJob("BAT", c.script, "", 600);
    ASSERT_EQ(job.Start(), 0) << job.errorMsg;
    EXPECT_EQ(RunToEnd(job), 0);
    ASSERT_TRUE(job.IsFinished());
    EXPECT_TRUE(job.Succeeded());
    EXPECT_EQ(job.exitCode, c.exit_code);
    EXPECT_EQ(job.errorMsg, c.error);
  }
}

TEST_F(JobTest, StartedJobKeepsNoScriptTextInMemory) {
  const std::string script = "# " + std::string(4 * 1048576, 'c') + "\nexit 0\n";
  Job job = SignedJob("BAT", script);
  ASSERT_EQ(job.Start(), 0) << job.errorMsg;
  EXPECT_TRUE(job.scriptContent.empty());
  EXPECT_LT(job.scriptContent.capacity(), 1024u);
  EXPECT_EQ(testing_support::ReadFile(job.GetScriptPath()), script);
  EXPECT_EQ(RunToEnd(job), 0);
  EXPECT_TRUE(job.Succeeded());
}

TEST_F(JobTest, PythonJobRuns) {
  Job job = SignedJob("PYTHON", "import sys\nprint('py', sys.argv[1:])\n", "x y", 600);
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

// The cap never splits a character: one that does not fit whole is left out before the
// marker, whether the cut falls inside a chunk or between two.
TEST_F(JobTest, OutputCapKeepsWholeCharactersOnly) {
  const std::string marker = "\n===output reach limited size(10)===";
  const std::string a9(9, 'a');
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string message;
  } cases[] = {
      {"two bytes across the cap", {a9 + "\xC3\xA9"}, a9 + marker},
      {"two bytes across chunks", {a9 + "\xC3", "\xA9z"}, a9 + marker},
      {"three bytes", {"aaaaaaaa\xE2\x82\xAC"}, "aaaaaaaa" + marker},
      {"four bytes", {"aaaaaaa\xF0\x9F\x98\x80"}, "aaaaaaa" + marker},
      {"fits whole", {"aaaaaaaa\xC3\xA9", "b"}, "aaaaaaaa\xC3\xA9" + marker},
      {"cap between characters", {a9 + "a\xC3\xA9"}, a9 + "a" + marker},
      {"stray continuation bytes", {a9 + "\x80\x80"}, a9 + "\x80" + marker},
  };
  UseConfig("max_output_size=10\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    int64_t total = 0;
    for (const std::string& chunk : c.chunks) {
      job.AppendOutput(chunk.data(), chunk.size());
      total += static_cast<int64_t>(chunk.size());
    }
    EXPECT_EQ(job.message, c.message);
    EXPECT_EQ(job.totalLen, total);
  }

  UseConfig("max_output_size=4096\r\n");
  Job job;
  const std::string output = std::string(4095, 'a') + "\xC3\xA9";
  job.AppendOutput(output.data(), output.size());
  EXPECT_EQ(job.message, std::string(4095, 'a') + "\n===output reach limited size(4096)===");
}

TEST_F(JobTest, CapCountsEveryByteOfARunningJob) {
  UseConfig("max_output_size=100\r\n");
  Job job = SignedJob("PYTHON", "import sys\nsys.stdout.write('y' * 300000)\n", "", 600);
  ASSERT_EQ(job.Start(), 0);
  EXPECT_EQ(RunToEnd(job), 0);
  EXPECT_EQ(job.totalLen, 300000);
  EXPECT_EQ(job.message, std::string(100, 'y') + "\n===output reach limited size(100)===");
}

TEST_F(JobTest, MuchOutputIsReadInFewPasses) {
  // Read one 8191-byte piece per pass, 1 MiB would need 128 passes that find new output (12.8 s
  // at the loop's pace, past a time-out of a few seconds). Counting passes instead of time
  // holds on a busy machine.
  Job job = SignedJob("PYTHON", "import sys\nsys.stdout.write('z' * 1048576)\n", "", 600);
  ASSERT_EQ(job.Start(), 0);
  int growing_passes = 0;
  int64_t seen = 0;
  int32_t rc = 0;
  for (int i = 0; i < 6000 && rc == 0 && !job.IsFinished(); ++i) {
    rc = job.Poll();
    if (job.totalLen > seen) ++growing_passes;
    seen = job.totalLen;
    if (!job.IsFinished()) apr_sleep(20000);
  }
  if (rc != 0 || !job.IsFinished()) KillToEnd(job);
  EXPECT_EQ(rc, 0) << job.errorMsg;
  EXPECT_TRUE(job.Succeeded());
  EXPECT_EQ(job.totalLen, 1048576);
  EXPECT_EQ(job.message, std::string(1048576, 'z'));
  EXPECT_LT(growing_passes, 64);
}

TEST_F(JobTest, TimeoutEndsTheScriptAndWhatItStarted) {
  std::string pid_file = TmpDir() + "background.pid";
  Job job = SignedJob("BAT", "sleep 60 &\n" + BackgroundPidTo(pid_file) + "echo started\nsleep 60\n",
                      "", 1);
  ASSERT_EQ(job.Validate(), 0);
  ASSERT_EQ(job.Start(), 0);
  // Read before any pass can find the time-out: a slow start may leave no time to write it.
  pid_t background = PidFromFile(pid_file);
  ASSERT_GT(background, 0);
  ScopedLogFile log;
  EXPECT_EQ(RunToEnd(job), -1);
  EXPECT_EQ(job.errorMsg, "task run timeout");
  EXPECT_FALSE(job.IsFinished());
  EXPECT_GT(apr_time_now() - job.startTime, 1000000);
  EXPECT_TRUE(log.Has(job.cmd + " run timeout, timelong:")) << log.Text();
  EXPECT_EQ(job.Poll(), -1);  // still past its time-out while the process is there

  ASSERT_EQ(KillToEnd(job), 0);
  EXPECT_TRUE(job.IsFinished());
  EXPECT_FALSE(job.Succeeded());
  EXPECT_GE(job.endTime, job.startTime);
  EXPECT_TRUE(testing_support::WaitUntilGone(background))
      << "background child " << background << " still runs";
}

// State letter of pid as /proc shows it; 0 once it has gone.
char StateOf(pid_t pid) {
  platform::ProcessStat stat;
  return platform::ProcessStatOf(pid, stat) ? stat.state : 0;
}

// The pass that finds the time-out makes the first step of ending the job: the script is
// stopped at once, and cannot end by itself from then on, even if nothing asks again.
TEST_F(JobTest, PassThatFindsTheTimeoutStopsTheScript) {
  const std::string self_file = TmpDir() + "stopped.pid";
  Job job = SignedJob("BAT", "echo $$ > " + self_file + ".tmp\nmv " + self_file + ".tmp " +
                                 self_file + "\nsleep 600\n");
  StillClock clock;
  const pid_t script = StartAndTimeOut(job, clock, self_file);
  ASSERT_GT(script, 0);
  // Stopped (or, its tree held at once, killed) without another call; up to 120 s.
  char state = StateOf(script);
  for (int i = 0; i < 12000 && state != 'T' && state != 'Z' && state != 0; ++i) {
    apr_sleep(10000);
    state = StateOf(script);
  }
  EXPECT_NE(std::string("TZ").find(state), std::string::npos) << "state " << state;
  for (int i = 0; i < 2400 && job.Kill() != 0; ++i) {
    clock.now += 100000;
    apr_sleep(50000);
  }
  EXPECT_TRUE(job.IsFinished());
}

// The steps of ending a timed-out job come one a pause, not one a call: a tree that takes
// several steps is not ended while its clock stands still, however often Kill is called, and
// ends once the clock moves.
TEST_F(JobTest, StepsOfEndingATreeWaitForTheirPause) {
  const std::string last_file = TmpDir() + "tree_last.pid";
  Job job = SignedJob("BAT", ThreadTreeScript(platform::ProcessTreeEnd::kReadsPerStep, last_file));
  StillClock clock;
  const pid_t last = StartAndTimeOut(job, clock, last_file);
  ASSERT_GT(last, 0);
  for (int call = 0; call < 50; ++call) {
    ASSERT_EQ(job.Kill(), -1) << "ended at call " << call << " with the clock standing still";
    apr_sleep(10000);
  }
  EXPECT_FALSE(testing_support::ProcessGone(last));
  int32_t rc = -1;
  for (int i = 0; i < 2400 && rc != 0; ++i) {
    clock.now += 50000;
    rc = job.Kill();
    if (rc != 0) apr_sleep(50000);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(testing_support::WaitUntilGone(last)) << "sleep " << last << " still runs";
}

// A program in a session of its own left the job's process group; it still descends from the
// job when the time-out hits, and belongs to it.
TEST_F(JobTest, TimeoutAlsoEndsDescendantsInASessionOfTheirOwn) {
  std::string pid_file = TmpDir() + "escaped.pid";
  Job job = SignedJob("BAT", InNewSession(pid_file, "sleep 988") + "sleep 990\n", "", 1);
  ASSERT_EQ(job.Start(), 0);
  pid_t escaped = PidFromFile(pid_file);
  ASSERT_GT(escaped, 0);
  EXPECT_EQ(RunToEnd(job), -1);
  EXPECT_EQ(job.errorMsg, "task run timeout");
  ASSERT_EQ(KillToEnd(job), 0);
  EXPECT_TRUE(testing_support::WaitUntilGone(escaped)) << "escaped " << escaped << " still runs";
  kill(escaped, SIGKILL);
}

// A job may start a service on purpose: once it ended by itself, what it left runs on.
TEST_F(JobTest, JobThatEndedByItselfLeavesItsProgramsAlone) {
  std::string pid_file = TmpDir() + "service.pid";
  Job job = SignedJob("BAT", InNewSession(pid_file, "sleep 60") + "exit 0\n");
  ASSERT_EQ(job.Start(), 0);
  pid_t service = PidFromFile(pid_file);
  ASSERT_GT(service, 0);
  EXPECT_EQ(RunToEnd(job), 0);
  ASSERT_TRUE(job.IsFinished());
  EXPECT_EQ(job.Kill(), 0);
  EXPECT_FALSE(testing_support::ProcessGone(service));
  kill(service, SIGKILL);
  EXPECT_TRUE(testing_support::WaitUntilGone(service));
}

// The script ends on its own just before its time-out is acted on: it is reported as it ended,
// with its own exit code, and what it left runs on, as after any end by itself.
TEST_F(JobTest, ScriptThatEndedBeforeItsTreeWasHeldIsReportedAsItEnded) {
  std::string pid_file = TmpDir() + "left.pid";
  std::string self_file = TmpDir() + "self.pid";
  Job job = SignedJob("BAT", "sleep 60 &\n" + BackgroundPidTo(pid_file) + "echo $$ > " +
                                 self_file + ".tmp\nmv " + self_file + ".tmp " + self_file +
                                 "\nexit 3\n", "", 1);
  ASSERT_EQ(job.Start(), 0);
  pid_t background = PidFromFile(pid_file);
  pid_t script = PidFromFile(self_file);
  ASSERT_GT(background, 0);
  ASSERT_GT(script, 0);
  // The script has ended once it is a zombie; nobody has collected it yet.
  ASSERT_TRUE(testing_support::WaitUntilGone(script));
  EXPECT_EQ(KillToEnd(job), 0);
  EXPECT_TRUE(job.IsFinished());
  EXPECT_TRUE(job.Succeeded());
  EXPECT_EQ(job.exitCode, 3);
  EXPECT_EQ(job.errorMsg, "");
  EXPECT_GT(job.endTime, 0);
  EXPECT_FALSE(testing_support::ProcessGone(background));
  kill(background, SIGKILL);
  EXPECT_TRUE(testing_support::WaitUntilGone(background));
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

TEST_F(JobTest, LogLinesShowTheRequestsTextsEscaped) {
  // A text that would start a line of its own in the log if written as it came.
  const std::string forged = "\r\nERROR 2024-01-01 00:00:00.0 job.cpp(line:1):forged";
  Job job = SignedJob("VBS", "echo 1");
  job.jobId = "job-1" + forged;
  job.appId = "app-1" + forged;
  job.cmdUser = "nobody" + forged;
  ScopedLogFile log;
  EXPECT_EQ(job.Start(), -1);
  job.LogSummary();
  common::Singleton<common::HwInfo>::GetInstance()->SetAgentId("agent-0042" + forged);
  Job other = SignedJob("BAT", "echo 1");
  EXPECT_EQ(other.Validate(), -1);
  common::Singleton<common::HwInfo>::GetInstance()->SetAgentId(kAgentId);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("\nERROR 2024-01-01"), std::string::npos) << text;
  const std::string escaped = "\\r\\nERROR 2024-01-01 00:00:00.0 job.cpp(line:1):forged";
  for (const std::string& shown :
       {"jobId:job-1" + escaped + "\n", "appId:app-1" + escaped + "\n",
        "cmdUser:nobody" + escaped + "\n", "is not support in linux, jobId:job-1" + escaped,
        "agentId wrong:agent-0042 != agent-0042" + escaped}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
}

}  // namespace

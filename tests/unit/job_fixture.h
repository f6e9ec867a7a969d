// An installation for job tests: base directory with tmp/, pki/job_sign_pub.pem (a key pair
// made at test time) and conf/tesserad.conf, made the process's configuration; this agent's id
// is kAgentId. Jobs are signed with the matching private key. Every process a test started
// ends with the test, whether it passed or not.
#pragma once

#include <apr_time.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/config.h"
#include "common/hw_info.h"
#include "common/singleton.h"
#include "platform/linux_internal.h"
#include "platform/platform.h"
#include "server/job.h"
#include "test_support.h"
#include "test_signing_key.h"

namespace testing_jobs {

constexpr const char* kAgentId = "agent-0042";

class JobFixture : public testing::Test {
 protected:
  // One key for the whole process: the verifier reads it once, at its first use.
  static void SetUpTestSuite() {
    if (key_ == nullptr) key_ = new testing_keys::TestSigningKey();
    // What a job leaves without a parent (a program that left its session, then the job
    // ended) comes to the test process, where the teardown finds it, instead of to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    root_ = new testing_support::TempDir();
    testing_support::PutFile(root_->path() + "/pki/job_sign_pub.pem", key_->PublicPem());
    testing_support::PutFile(root_->path() + "/tmp/.keep", "");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override { UseConfig("max_output_size=1048576\r\n"); }
  // A job that a failed assertion left running, or a program a job left, must not go on
  // after the test.
  void TearDown() override { EndEveryChild(); }

  // Ends each child of the test process with everything below it, however it left its process
  // group, and collects it; until none is left, as a child that ends hands what it leaves to
  // the test process.
  static void EndEveryChild() {
    for (int round = 0; round < 100; ++round) {
      platform::ProcessThreads self;
      if (!platform::ThreadsOf(getpid(), true, self) || self.children.empty()) return;
      for (int child : self.children) {
        EndTree(child);
        waitpid(child, nullptr, 0);
      }
    }
  }

  static bool Ended(int pid) {
    platform::ProcessStat stat;
    return !platform::ProcessStatOf(pid, stat) || stat.state == 'Z';
  }

  static void EndTree(int child) {
    platform::ProcessTreeEnd end(child);
    // A tree that cannot be held in 10 s (stopped by another, or starting programs faster than
    // they are stopped) is killed as found.
    const int64_t give_up = platform::MonotonicMs() + 10000;
    for (int rc = end.Step(); rc == EAGAIN || rc == EINPROGRESS; rc = end.Step()) {
      // Ended by itself: what it left is the test process's own child now.
      if (!end.RootHeld() && Ended(child)) return;
      if (platform::MonotonicMs() > give_up) {
        while (end.KillAsFound() < 0) {
        }
        return;
      }
      apr_sleep(5000);
    }
  }

  // The default limits but for the waiting and running jobs given. Every key is written: the
  // configuration keeps values that a new text leaves out.
  void UseLimits(int32_t waiting, int32_t running) {
    UseConfig("max_output_size=1048576\r\nmax_task_queue_size=" + std::to_string(waiting) +
              "\r\nmax_proc_size=" + std::to_string(running) + "\r\n");
  }

  // Makes conf_text the configuration of the installation.
  void UseConfig(const std::string& conf_text) {
    testing_support::PutFile(root_->path() + "/conf/tesserad.conf", conf_text);
    ASSERT_EQ(
        common::Singleton<common::Config>::GetInstance()->Init(root_->path() + "/bin/tesserad"), 0);
    common::Singleton<common::HwInfo>::GetInstance()->SetAgentId(kAgentId);
  }

  static std::string Root() { return root_->path() + "/"; }
  static std::string TmpDir() { return Root() + "tmp/"; }

  // A job for this agent, signed over its fields as they stand.
  static server::Job SignedJob(const std::string& type, const std::string& content,
                               const std::string& args = "", int32_t timeout = 10) {
    server::Job job;
    job.agentId = kAgentId;
    job.appId = "app-1";
    job.jobId = "job-1";
    job.scriptType = type;
    job.scriptContent = content;
    job.scriptArgs = args;
    job.scriptName = "probe";
    job.timeout = timeout;
    job.sign = key_->Sign(job.SignText());
    return job;
  }

  // Polls as the job queue does (every 100 ms) until the process ended or Poll reports the
  // time-out; gives the last Poll result. Bounded by limit_ms, generous for a busy machine.
  static int32_t RunToEnd(server::Job& job, int limit_ms = 120000, int* passes = nullptr) {
    int32_t rc = 0;
    int n = 0;
    for (int waited = 0; waited < limit_ms; waited += 100) {
      rc = job.Poll();
      ++n;
      if (rc != 0 || job.IsFinished()) break;
      apr_sleep(100000);
    }
    if (passes != nullptr) *passes = n;
    return rc;
  }

  // Kills until no process is left, as the job queue's recycling does. 0 when done within
  // 120 s (a busy machine may be slow to end a process).
  static int32_t KillToEnd(server::Job& job) {
    for (int i = 0; i < 2400; ++i) {
      if (job.Kill() == 0) return 0;
      apr_sleep(50000);
    }
    return -1;
  }

  // A script line that writes the id of its last background program to pid_file, whole.
  static std::string BackgroundPidTo(const std::string& pid_file) {
    return "echo $! > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file + "\n";
  }

  // A script that starts children idle programs, writes the last one's id to last_file and
  // waits: a tree larger than one step of ending it walks, with children as many as a step.
  static std::string TreeScript(int children, const std::string& last_file) {
    return "i=0\nwhile [ $i -lt " + std::to_string(children) +
           " ]; do sleep 600 & i=$((i+1)); done\n" + BackgroundPidTo(last_file) + "sleep 600\n";
  }

  // A script that starts a program of threads more idle threads (each a read of a step of
  // ending it), which writes its id to last_file once all run, and waits: with threads as
  // many as a step reads, a tree larger than one step, quicker to start than as processes.
  static std::string ThreadTreeScript(int threads, const std::string& last_file) {
    return "python3 -c 'import os, sys, threading, time\n"
           "threading.stack_size(65536)\n"
           "for _ in range(" + std::to_string(threads) + "):\n"
           "    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
           "open(sys.argv[1] + \".tmp\", \"w\").write(str(os.getpid()))\n"
           "os.rename(sys.argv[1] + \".tmp\", sys.argv[1])\n"
           "time.sleep(600)' " + last_file + " &\nsleep 600\n";
  }

  // The id in the file a script writes whole, once it is there (up to 120 s); 0 when it never
  // came.
  static int PidFromFile(const std::string& path) {
    for (int i = 0; i < 12000 && access(path.c_str(), F_OK) != 0; ++i) apr_sleep(10000);
    return access(path.c_str(), F_OK) == 0 ? std::stoi(testing_support::ReadFile(path)) : 0;
  }

  static testing_support::TempDir* root_;
  static testing_keys::TestSigningKey* key_;
};

inline testing_support::TempDir* JobFixture::root_ = nullptr;
inline testing_keys::TestSigningKey* JobFixture::key_ = nullptr;

}  // namespace testing_jobs

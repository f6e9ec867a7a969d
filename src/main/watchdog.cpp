/*
 * Runs the parent process that keeps the configured agents alive. RunWatchdog prepares directories
 * and log, takes a file lock, registers with a master and then hands over to KeepAgentsRunning,
 * which starts this same program once per agent and polls the children about once a second. Role
 * and watchdog pid reach a child through environment variables; the child picks the pid up with
 * TakeWatchdogPid.
 */
#include "main/watchdog.h"

#include <apr_env.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/constants.h"
#include "common/file_lock.h"
#include "common/logger.h"
#include "common/process_worker.h"
#include "common/run_command.h"
#include "common/scoped_handle.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "common/utils.h"
#include "main/register.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kDirPerms = 0x755;
constexpr const char* kLogFileName = "agent_daemon.log";
constexpr int kPolicyTimeoutSec = 10;
// An exit code that counts as a normal end besides 0: APR's "not implemented" status.
constexpr int kExitNotImplemented = 70023;
constexpr size_t kReadBufSize = 8192;
// Tells a child which process is its watchdog, so that it can end with it.
constexpr const char* kWatchdogPidVariable = "agent_watchdog";

void OnSigterm() {
  // A registration that is switching the identity finishes that step first.
  Register::IdentityMutex().Lock();
  LOG_PRINT(LOG_INFO, "receive SIGTERM. Exiting...");
}

void MakeRuntimeDirs(const std::string& base_dir) {
  for (const char* dir : {common::LOG_DIR, common::CONF_DIR}) {
    common::MakeDirs(base_dir + dir, kDirPerms);
  }
  // Job scripts may carry secrets: their directory is the owner's alone, also one made wider.
  std::string err;
  if (platform::MakePrivateDirectory(base_dir + common::TMP_DIR, err) != 0) {
    LOG_PRINT(LOG_WARN, "%s", err.c_str());
  }
}

// An empty list counts as done, so a configuration without agents ends the loop at once.
bool AllAgentsDone(const std::vector<bool>& done) {
  for (bool agent_done : done) {
    if (!agent_done) return false;
  }
  return true;
}

// A failure is only logged: the agents are started with or without the policy.
void ApplyPowershellPolicy() {
  std::string policy = common::Singleton<common::Config>::GetInstance()->GetPowershellPolicy();
  if (policy.empty()) return;
  std::string out;
  if (common::RunCommand("powershell set-ExecutionPolicy " + policy, out, kPolicyTimeoutSec) !=
      0) {
    LOG_PRINT(LOG_INFO, "set powershell policy(%s) failed, exec result:%s", policy.c_str(),
              out.c_str());
  } else {
    LOG_PRINT(LOG_INFO, "set powershell policy(%s) success", policy.c_str());
  }
}

// Copies what waits in a child's pipes into the log: output at INFO, errors at WARN, one line
// per chunk of at most 8191 bytes.
void CopyChildOutput(common::ProcessWorker& child) {
  // Each read leaves one byte free for the terminator. The text is passed as an argument of "%s",
  // so a percent sign in a child's output is not taken as a format.
  char buf[kReadBufSize];
  size_t got = 0;
  while ((got = child.ReadStdout(buf, sizeof(buf) - 1)) > 0) {
    buf[got] = '\0';
    LOG_PRINT(LOG_INFO, "%s", buf);
  }
  while ((got = child.ReadStderr(buf, sizeof(buf) - 1)) > 0) {
    buf[got] = '\0';
    LOG_PRINT(LOG_WARN, "%s", buf);
  }
}

}  // namespace

void KeepAgentsRunning(const char* const* argv, const std::vector<std::string>& agents) {
  // Both vectors share the index of agents. A slot with no child and done false is due for a
  // start; done true keeps it from being started again.
  std::vector<std::unique_ptr<common::ProcessWorker>> children(agents.size());
  std::vector<bool> done(agents.size(), false);
  common::ScopedHandle<apr_pool_t, apr_pool_destroy> pool(common::CreatePool());
  if (!pool) {
    LOG_PRINT(LOG_ERROR, "create pool failed, no agent is started");
    return;
  }
  const char* program = argv[0];
  apr_env_set(kWatchdogPidVariable, std::to_string(platform::CurrentProcessId()).c_str(),
              pool.get());

  while (!AllAgentsDone(done)) {
    for (size_t i = 0; i < agents.size(); ++i) {
      if (children[i] || done[i]) continue;
      // The child learns its role from the environment it inherits.
      apr_env_set("agent_mode", agents[i].c_str(), pool.get());
      auto child = std::make_unique<common::ProcessWorker>();
      // The role was set in the watchdog's own environment, where the next agent's value replaces
      // it, so each start must directly follow its own setting.
      apr_status_t rc = child->Create(program, argv, "", false);
      if (rc != APR_SUCCESS) {
        LOG_PRINT(LOG_INFO, "create process error(%s,%s:%s)..", program, agents[i].c_str(),
                  common::AprErrorText(rc).c_str());
        // The slot stays empty, so the next pass tries this agent again.
        apr_sleep(apr_time_from_sec(1));
        continue;
      }
      LOG_PRINT(LOG_INFO, "agent(%s) start ok, pid:%d", agents[i].c_str(), child->GetPid());
      children[i] = std::move(child);
    }
    for (size_t i = 0; i < agents.size(); ++i) {
      if (!children[i]) continue;
      common::ProcessWorker& child = *children[i];
      // The check does not block, so one running child cannot hold up the others. Its pipes are
      // emptied on each pass, since a full pipe would stall the child's writes.
      if (!child.Wait(APR_NOWAIT)) {
        CopyChildOutput(child);
        continue;
      }
      // What the child wrote just before it ended is still in the pipes.
      CopyChildOutput(child);
      int why = child.GetExitWhy();
      int code = child.GetExitCode();
      children[i].reset();
      // Exit code 0 ends the agent for good. Exit code 1, or a kill by signal 9 (why is then not
      // APR_PROC_EXIT), leaves done false, and the next pass starts a new child in the emptied
      // slot.
      if (why == APR_PROC_EXIT && (code == 0 || code == kExitNotImplemented)) {
        done[i] = true;
        LOG_PRINT(LOG_INFO, "agent(%s) exit ok (%d,%d)", agents[i].c_str(), why, code);
      } else {
        LOG_PRINT(LOG_WARN, "agent(%s) exit unexpectedly(%d,%d), restarting...",
                  agents[i].c_str(), why, code);
      }
    }
    apr_sleep(apr_time_from_sec(1));
  }
}

// Reads the pid once and removes the variable, so that processes started later do not inherit it
// and a second call gives 0. 0 stands for no known watchdog: "812" gives 812, while "abc" and "-5"
// give 0.
int32_t TakeWatchdogPid() {
  common::ScopedHandle<apr_pool_t, apr_pool_destroy> pool(common::CreatePool());
  if (!pool) return 0;
  char* value = nullptr;
  if (apr_env_get(&value, kWatchdogPidVariable, pool.get()) != APR_SUCCESS || value == nullptr) {
    return 0;
  }
  int32_t pid = static_cast<int32_t>(std::strtol(value, nullptr, 10));
  apr_env_delete(kWatchdogPidVariable, pool.get());
  return pid > 0 ? pid : 0;
}

int RunWatchdog(int /*argc*/, const char* const* argv) {
  platform::ExitOnSigterm(OnSigterm);
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  // The configuration comes first because the log's path is built from its base directory; until
  // the log is open, a failure can only go to stdout.
  if (config->Init(argv[0]) != 0) {
    std::printf("initialize failed!\n");
    std::fflush(stdout);
    return -1;
  }
  const std::string base_dir = config->GetBaseDir();
  MakeRuntimeDirs(base_dir);
  common::Logger* logger = common::Singleton<common::Logger>::GetInstance();
  logger->Open(base_dir + common::LOG_DIR + kLogFileName);
  logger->SetLevel(common::DEFAULT_LOG_LEVEL);
  LOG_PRINT(LOG_INFO, "starting...");

  common::FileLock lock(config->GetLockFilePath());
  // Taken before registration: a process that fails to get the lock leaves here without changing
  // the stored identity or starting an agent.
  if (lock.Lock() != 0) return -1;

  // Returns only after a successful registration, so no agent starts before the identity is
  // stored.
  common::Singleton<Register>::GetInstance()->RegisterLoop();
  ApplyPowershellPolicy();
  // Comes back when every agent has ended normally, or at once when its pool cannot be made.
  KeepAgentsRunning(argv, config->GetAgents());

  LOG_PRINT(LOG_WARN, "father stopped ...");
  lock.Unlock();
  return 0;
}

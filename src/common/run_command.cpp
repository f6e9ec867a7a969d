#include "common/run_command.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "common/cmd_guard.h"
#include "common/logger.h"
#include "common/process_worker.h"
#include "common/singleton.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr size_t kMaxOutput = 65536;
constexpr size_t kReadBufferSize = 8192;
constexpr apr_interval_time_t kPollInterval = 10 * 1000;
constexpr apr_interval_time_t kKillSettle = 1000;
constexpr apr_interval_time_t kKillWait = 300 * 1000;
constexpr int kKillWaitTries = 3;
constexpr size_t kSimpleItemSize = 1024;
constexpr size_t kSimpleItems = 8;
constexpr const char* kNotPermit = "not permit";

int RunThroughPipe(const std::string& cmd, std::string& out);

// Most reads of the error stream per pass: a child that writes it without end cannot keep
// the pass from going on.
constexpr int kMaxStderrReads = 64;

// Reads and drops what the child wrote to its error stream: nobody shows it, and a full pipe
// would stop the child in its write until the time-out.
void DiscardStderr(ProcessWorker& worker) {
  char buf[kReadBufferSize];
  for (int i = 0; i < kMaxStderrReads && worker.ReadStderr(buf, sizeof(buf)) > 0; ++i) {
  }
}

// Appends one read as text: up to its first zero byte.
void AppendText(std::string& output, const char* buf, size_t n) {
  output.append(buf, strnlen(buf, n));
}

}  // namespace

int RunCommand(const std::string& cmd, std::string& out, int timeout) {
  if (!Singleton<CmdGuard>::GetInstance()->IsAllowed(cmd)) {
    out = kNotPermit;
    return -1;
  }
  // The log shows the command as the argument splitting sees it.
  std::string command = cmd;
  DoubleBackslashes(command);
  std::string output;
  int rc = RunChild(
      [&cmd](ProcessWorker& worker) { return worker.CreateFromLine(cmd, nullptr, true); },
      command, static_cast<int64_t>(timeout) * 1000000, kMaxOutput, output);
  if (rc != 0) return -1;
  Trim(output);
  out = output;
  return 0;
}

int RunChild(const std::function<int(ProcessWorker&)>& start, const std::string& command,
             int64_t timeout_us, size_t max_output, std::string& out) {
  auto worker = std::make_unique<ProcessWorker>();
  int64_t begin = apr_time_now();
  int64_t deadline = begin + timeout_us;
  int rc = start(*worker);
  if (rc != 0) {
    std::string text = "create process error, script(" + command + "):" + AprErrorText(rc);
    LOG_PRINT(LOG_WARN, "%s", text.c_str());
    return -1;
  }
  LOG_PRINT(LOG_DEBUG, "create process ok, script(%s)", command.c_str());

  auto too_long = [&](const std::string& output) {
    if (max_output == 0 || output.size() <= max_output) return false;
    LOG_PRINT(LOG_WARN, "script(%s) output too long(%d > %d)", command.c_str(),
              static_cast<int>(output.size()), static_cast<int>(max_output));
    return true;
  };
  bool ok = false;
  std::string output;
  char buf[kReadBufferSize];
  while (apr_time_now() < deadline) {
    DiscardStderr(*worker);
    if (worker->Wait(APR_NOWAIT)) {
      // Whatever came after the last poll is still in the pipe.
      size_t n;
      while ((n = worker->ReadStdout(buf, sizeof(buf) - 1)) > 0) AppendText(output, buf, n);
      if (worker->GetExitCode() != 0) {
        LOG_PRINT(LOG_WARN, "script(%s) exit %d", command.c_str(), worker->GetExitCode());
      } else if (!too_long(output)) {
        LOG_PRINT(LOG_DEBUG, "script(%s) finished(%d:%s)", command.c_str(),
                  static_cast<int>(output.size()), output.c_str());
        ok = true;
      }
      worker.reset();
      break;
    }
    AppendText(output, buf, worker->ReadStdout(buf, sizeof(buf) - 1));
    if (too_long(output)) break;
    apr_sleep(kPollInterval);
  }
  if (ok) {
    out = output;
    return 0;
  }

  int64_t now = apr_time_now();
  if (now >= deadline) {
    LOG_PRINT(LOG_INFO, "script:%s timeout, timelong:%" PRId64, command.c_str(), now - begin);
  }
  if (worker) {
    // The whole group goes: programs the command started must not outlive it.
    worker->Kill(9);
    apr_sleep(kKillSettle);
    for (int i = 0; i < kKillWaitTries && !worker->Wait(APR_NOWAIT); ++i) apr_sleep(kKillWait);
    worker.reset();
    LOG_PRINT(LOG_INFO, "script:%s, be killed", command.c_str());
  }
  return -1;
}

int RunSimple(const std::string& cmd, std::string& out) {
  if (!Singleton<CmdGuard>::GetInstance()->IsAllowed(cmd)) {
    out = kNotPermit;
    return -1;
  }
  return RunThroughPipe(cmd, out);
}

int RunSimple(const std::vector<std::string>& argv, std::string& out) {
  if (!Singleton<CmdGuard>::GetInstance()->IsAllowed(argv)) {
    out = kNotPermit;
    return -1;
  }
  return RunThroughPipe(CommandLineOf(argv), out);
}

std::string CommandLineOf(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  return platform::ShellCommandLine(args.data());
}

namespace {

int RunThroughPipe(const std::string& cmd, std::string& out) {
  char buf[kSimpleItemSize * kSimpleItems + 1] = {};
  std::FILE* pipe = platform::OpenCommandPipe(cmd);
  if (pipe == nullptr) return -1;
  // One read: it returns once 8192 bytes have come or the output has ended.
  std::fread(buf, kSimpleItemSize, kSimpleItems, pipe);
  // The rest is read and dropped until the command ends: a pipe closed under a command
  // still writing would kill it part-way with a broken pipe.
  char rest[kSimpleItemSize * kSimpleItems];
  while (std::fread(rest, 1, sizeof(rest), pipe) > 0) {
  }
  platform::CloseCommandPipe(pipe);
  out = buf;
  Trim(out);
  return 0;
}

}  // namespace

}  // namespace common

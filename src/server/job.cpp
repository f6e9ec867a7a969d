#include "server/job.h"

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <algorithm>
#include <cinttypes>

#include "common/config.h"
#include "common/constants.h"
#include "common/hw_info.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/process_worker.h"
#include "common/rsa_util.h"
#include "common/singleton.h"
#include "common/utf8.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace server {

namespace {

constexpr int32_t kDefaultTimeout = 10;
constexpr uint32_t kReadSize = 8191;
// A script may carry secrets: its owner alone reads it (APR's bits).
constexpr int32_t kScriptPerms = 0x0700;
constexpr int64_t kUsPerSecond = 1000000;
// Bytes one pass reads from a stream of a running job: enough that output is never held back
// by the loop's pace, bounded so that a pass ends while a process writes without end.
constexpr int64_t kPassReadBudget = 4 * 1048576;
// Room for what a start adds to the script path and command line beside the request's texts
// and the temporary prefix: time stamp, separators, extension, launcher.
constexpr int64_t kStartTextBytes = 64;
// Bytes the final drain of an ended job reads from a stream: more than any pipe holds; it only
// bounds the drain when a program the script left behind keeps writing.
constexpr int64_t kDrainReadBudget = 64 * 1048576;
// A process tree not held this long after the time-out is killed as far as it was found.
constexpr int64_t kHoldBoundUs = 5 * kUsPerSecond;

// scriptName is not covered by the signature but ends up in a file path and a command line:
// keep only characters that are inert in both, and never a "..".
std::string SafeScriptName(const std::string& name) {
  std::string safe;
  safe.reserve(name.size());
  for (char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    safe.push_back(plain ? c : '_');
  }
  for (size_t pos = safe.find(".."); pos != std::string::npos; pos = safe.find("..", pos)) {
    safe.replace(pos, 2, "__");
  }
  return safe;
}

int64_t MaxOutputSize() {
  return common::Singleton<common::Config>::GetInstance()->GetMaxOutputSize();
}

// The pause after a step of ending a tree that did not signal it, steps_made such steps made
// so far (0 for one that left a walk of the tree under way, which goes on at the loop's pace).
int64_t EndStepPause(int32_t steps_made) {
  // The first steps one a loop pass (the pass may ask twice); then each pause twice the last.
  constexpr int32_t kPassSteps = 3;
  constexpr int64_t kPassPauseUs = 50000;
  constexpr int64_t kLongestPauseUs = 1000000;
  if (steps_made <= kPassSteps) return kPassPauseUs;
  const int32_t doublings = std::min<int32_t>(steps_made - kPassSteps, 5);
  return std::min(kPassPauseUs << doublings, kLongestPauseUs);
}

}  // namespace

Job::Job()
    : cmdUser(common::DEFAULT_RUN_USER),
      msgId(0),
      timeout(kDefaultTimeout),
      exitCode(0),
      totalLen(0),
      seq(0),
      startTime(0),
      endTime(0),
      exited_(false),
      temp_prefix_(common::Singleton<common::Config>::GetInstance()->GetBaseDir() +
                   common::TMP_DIR + "tmp_"),
      last_send_time_(0),
      timed_out_at_(0),
      end_from_(0),
      next_end_step_(0),
      end_steps_(0),
      giving_up_(false),
      tree_killed_(false),
      clock_([] { return static_cast<int64_t>(apr_time_now()); }) {}

std::vector<std::string_view> Job::SignPieces(const std::string& timeout_text) const {
  return {"agentId=",   agentId,     ",appId=",       appId,         ",jobId=",
          jobId,        ",cmdUser=", cmdUser,         ",scriptContent=", scriptContent,
          ",scriptArgs=", scriptArgs, ",scriptType=", scriptType,    ",timeout=",
          timeout_text};
}

std::string Job::SignText() const {
  const std::string timeout_text = std::to_string(timeout);
  std::string text;
  for (std::string_view piece : SignPieces(timeout_text)) text.append(piece);
  return text;
}

int32_t Job::Validate() {
  std::string own_id = common::Singleton<common::HwInfo>::GetInstance()->GetAgentId();
  if (agentId != own_id) {
    LOG_PRINT(LOG_WARN, "agentId wrong:%s != %s", common::EscapeForLog(agentId).c_str(),
              common::EscapeForLog(own_id).c_str());
    return -1;
  }
  if (!common::Singleton<common::RsaUtil>::GetInstance()->Verify(SignPieces(std::to_string(timeout)), sign)) {
    LOG_PRINT(LOG_WARN, "sign wrong:%s", common::EscapeForLog(sign).c_str());
    return -1;
  }
  if (cmdUser.empty()) cmdUser = common::DEFAULT_RUN_USER;
  if (timeout <= 0) timeout = kDefaultTimeout;
  return 0;
}

int64_t Job::HeldBytes() const {
  size_t bytes = 0;
  for (const std::string* text : {&appId, &jobId, &agentId, &cmdUser, &scriptContent, &scriptName,
                                  &scriptArgs, &scriptType, &attachment, &sign}) {
    bytes += text->size();
  }
  // The script path is held twice, itself and in the command line with the arguments.
  const size_t path = temp_prefix_.size() + scriptName.size() + kStartTextBytes;
  return static_cast<int64_t>(bytes + 2 * path + scriptArgs.size());
}

std::vector<const std::string*> Job::TextsInErrors() const {
  std::vector<const std::string*> texts = {&temp_prefix_, &scriptName, &cmdUser};
  if (scriptContent.empty() || platform::FindJobScriptType(scriptType) == nullptr) {
    texts.push_back(&jobId);
    texts.push_back(&scriptType);
  }
  return texts;
}

int32_t Job::Start() {
  const platform::JobScriptType* type = nullptr;
  if (CheckStartable(&type) != 0) return -1;
  if (WriteScript(*type) != 0) return -1;
  return Launch(*type);
}

int32_t Job::FailStart(const std::string& error) {
  errorMsg = error;
  endTime = Now();
  return -1;
}

int32_t Job::CheckStartable(const platform::JobScriptType** type) {
  if (scriptContent.empty()) {
    LOG_PRINT(LOG_WARN, "no content(%s)", common::EscapeForLog(jobId).c_str());
    errorMsg = "no content:" + jobId;
    startTime = endTime = Now();
    return -1;
  }
  startTime = Now();
  *type = platform::FindJobScriptType(scriptType);
  if (*type == nullptr) {
    std::string error = "script type:" + scriptType + " is not support in " +
                        platform::JobSystemName() + ", jobId:" + jobId;
    LOG_PRINT(LOG_WARN, "%s", common::EscapeForLog(error).c_str());
    return FailStart(error);
  }
  return 0;
}

int32_t Job::WriteScript(const platform::JobScriptType& type) {
  script_path_ =
      temp_prefix_ + std::to_string(apr_time_now()) + "_" + SafeScriptName(scriptName) +
      type.extension;
  std::string err;
  // The directory is made private at each start: it may have been made or widened since.
  const std::string dir = temp_prefix_.substr(0, temp_prefix_.find_last_of('/') + 1);
  if ((!dir.empty() && platform::MakePrivateDirectory(dir, err) != 0) ||
      common::WriteFile(scriptContent, script_path_, err, "root", kScriptPerms) != 0) {
    LOG_PRINT(LOG_ERROR, "store file failed:%s", err.c_str());
    return FailStart("store file failed:" + err);
  }
  LOG_PRINT(LOG_DEBUG, "store file(%s) ok", script_path_.c_str());
  // The file holds the script from now on: a running job keeps none of its text in memory.
  std::string().swap(scriptContent);
  return 0;
}

int32_t Job::Launch(const platform::JobScriptType& type) {
  cmd = std::string(type.launcher) + script_path_ + " " + scriptArgs;
  std::string command = cmd;
  common::Trim(command);

  startTime = Now();
  worker_ = std::make_shared<common::ProcessWorker>();
  int32_t status = worker_->Run(command, cmdUser, &limit);
  if (status == 0) {
    // Room for the whole capped output: a job that prints it and ends is collected in one
    // pass instead of waiting for a read every pass.
    worker_->GrowOutputPipes(MaxOutputSize());
    LOG_PRINT(LOG_DEBUG, "create process ok, script(%s)", common::EscapeForLog(command).c_str());
    return 0;
  }
  std::string text =
      status == 2 ? "user " + cmdUser + " does not exist" : common::AprErrorText(status);
  LOG_PRINT(LOG_WARN, "create error(%s):%s", common::EscapeForLog(command).c_str(),
            common::EscapeForLog(text).c_str());
  worker_.reset();
  return FailStart("create error, " + text);
}

void Job::ReadStream(bool stdout_stream, int64_t budget) {
  char buf[kReadSize + 1];
  int64_t read_total = 0;
  while (read_total < budget) {
    uint32_t n =
        stdout_stream ? worker_->ReadStdout(buf, kReadSize) : worker_->ReadStderr(buf, kReadSize);
    if (n == 0) break;
    AppendOutput(buf, n);
    read_total += n;
  }
}

void Job::NoteEnd() {
  endTime = Now();
  ReadStream(true, kDrainReadBudget);
  ReadStream(false, kDrainReadBudget);
  if (worker_->GetExitCode() != 0) exitCode = worker_->GetExitCode();
  // The exit code alone would read like the script's own "exit N".
  const int32_t end_signal = worker_->GetEndSignal();
  errorMsg = end_signal != 0 ? "killed by signal " + std::to_string(end_signal) : "";
  exited_ = true;
  LOG_PRINT(LOG_DEBUG, "script(%s) finished(resultLen:%" PRId64 ")",
            common::EscapeForLog(cmd).c_str(), totalLen);
  worker_.reset();
}

int32_t Job::Poll() {
  if (!worker_) return 0;
  // Being ended: Kill goes on with it.
  if (timed_out_at_ != 0) return -1;
  if (worker_->Wait(APR_NOWAIT)) {
    NoteEnd();
    return 0;
  }
  // Each pass empties the pipes rather than taking one piece, so that a job with much output
  // is not slowed to the loop's pace and run into its time-out.
  ReadStream(true, kPassReadBudget);
  ReadStream(false, kPassReadBudget);

  const int64_t now = Now();
  const int64_t elapsed = now - startTime;
  if (elapsed > static_cast<int64_t>(timeout) * kUsPerSecond) {
    LOG_PRINT(LOG_INFO, "%s run timeout, timelong:%" PRId64, common::EscapeForLog(cmd).c_str(),
              elapsed);
    errorMsg = "task run timeout";
    timed_out_at_ = now;
    // Held in the pass that finds the time-out: from then on nothing of it ends by itself.
    EndStep();
    return exited_ ? 0 : -1;
  }
  return 0;
}

void Job::AppendOutput(const char* data, size_t len) {
  int64_t cap = MaxOutputSize();
  int64_t chunk = static_cast<int64_t>(len);
  if (totalLen + chunk <= cap) {
    message.append(data, len);
  } else if (totalLen <= cap) {
    // The cut keeps whole characters only: with the first byte beyond the cap appended,
    // Utf8CutLength sees whether the last character that fits is split by it.
    const size_t fit = static_cast<size_t>(cap - totalLen);
    message.append(data, fit);
    message.push_back(data[fit]);
    message.resize(common::Utf8CutLength(message, message.size() - 1));
    message += "\n===output reach limited size(" + std::to_string(cap) + ")===";
  }
  totalLen += chunk;
}

int64_t Job::Now() const { return clock_(); }

void Job::EndStep() {
  const int64_t now = Now();
  if (tree_killed_ || now < next_end_step_) return;
  // Ended by itself before the stop reached it: as any job that ended by itself, its end is
  // reported and what it left runs on (its own exit code, a service it started on purpose).
  // Not once given up on: what the kill as found stopped must not be left so.
  if (!giving_up_ && !worker_->TreeHeld() && worker_->Wait(APR_NOWAIT)) {
    NoteEnd();
    return;
  }
  if (end_from_ == 0) end_from_ = timed_out_at_ != 0 ? timed_out_at_ : now;
  if (!giving_up_) tree_killed_ = worker_->KillTree();
  if (!tree_killed_ && !worker_->WholeTreeHeld() && now - end_from_ >= kHoldBoundUs) {
    // Stopped by another (a freezer) or starting processes faster than they can be stopped:
    // waiting longer would hold its slot and the loop's time for nothing.
    giving_up_ = true;
    const int found = worker_->KillTreeAsFound();
    if (found >= 0) {
      LOG_PRINT(LOG_WARN, "%s not held %d s after its time-out, killed with the %d processes "
                "found below it", common::EscapeForLog(cmd).c_str(),
                static_cast<int>(kHoldBoundUs / kUsPerSecond), found);
      tree_killed_ = true;
    }
  }
  if (tree_killed_) return;
  // A walk or kill under way is not a step that failed: it goes on in the next pass.
  next_end_step_ = now + EndStepPause(worker_->TreeEndUnderWay() ? 0 : ++end_steps_);
}

bool Job::EndStepNow() {
  if (worker_ && !tree_killed_) {
    next_end_step_ = 0;
    EndStep();
  }
  return !worker_ || tree_killed_;
}

int32_t Job::Kill() {
  // Also when the script itself has just ended after its tree was held: programs it left in
  // the background still belong to the timed-out job, and so do those in a session of their
  // own or handed to the script by a double fork.
  if (worker_) EndStep();
  if (worker_ && tree_killed_ && worker_->Wait(APR_NOWAIT)) {
    worker_.reset();
    endTime = Now();
  }
  return worker_ ? -1 : 0;
}

void Job::LogSummary() const {
  // Each text is escaped on its own: the summary's own line breaks stay.
  std::string text =
      "jobId:" + common::EscapeForLog(jobId) + "\n" + "appId:" + common::EscapeForLog(appId) +
      "\n" + "success:" + (Succeeded() ? "1" : "0") + "\n" +
      "errorMsg:" + common::EscapeForLog(errorMsg) + "\n" +
      "cmdUser:" + common::EscapeForLog(cmdUser) + "\n" +
      "timeout:" + std::to_string(timeout) + "\n" + "timeBegin:" + std::to_string(startTime) +
      "\n" + "timeEnd:" + std::to_string(endTime) + "\n" + "exitCode:" + std::to_string(exitCode) +
      "\n" + "totalLen:" + std::to_string(totalLen) + "\n" + "totalSeq:" + std::to_string(seq + 1) +
      "\n" + std::string(24, '-');
  LOG_PRINT(LOG_INFO, "doJob finish:%s%s", common::CRLF, text.c_str());
}

}  // namespace server

// One script job of the job server: the request's fields, the child process that runs the
// script, the output collected from it and its times. Made and validated by the job handler
// on the link thread, moved into the job queue; started, polled and killed by the job queue on
// the main thread. Moved (spliced) between the queue's lists; copies share the process, and
// exactly one copy is in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/resource_limit.h"

namespace common {
class ProcessWorker;
}

namespace platform {
struct JobScriptType;
}

namespace server {

class Job {
 public:
  // Microseconds since the epoch.
  using Clock = std::function<int64_t()>;

  Job();

  // Checks the agent id against the sn file's and the signature over SignText; then applies
  // the defaults ("nobody" for an empty cmdUser, 10 s for a timeout of 0 or less). 0, or -1
  // when the job must be refused (logged). Link thread.
  int32_t Validate();
  // "agentId=..,appId=..,jobId=..,cmdUser=..,scriptContent=..,scriptArgs=..,scriptType=..,
  // timeout=.." with the values as received.
  std::string SignText() const;
  // The same text in pieces, timeout_text being the timeout in decimal: the signature is
  // checked over them without one more copy of the script.
  std::vector<std::string_view> SignPieces(const std::string& timeout_text) const;

  // Writes the script file under tmp/ and starts it; the script text is released once it is in
  // its file. 0, or -1 with errorMsg and endTime set.
  int32_t Start();
  // Collects output; drains it and releases the process once it ended (errorMsg then names the
  // signal that ended it, if one did). At its time-out: errorMsg "task run timeout" and the
  // first step of Kill, which holds the process tree; -1 from then on while the process is
  // there, unless that step found the script ended by itself (then reported as it ended). 0
  // otherwise.
  int32_t Poll();
  // Adds a chunk of output to message within the output cap, cut before a character that
  // does not fit whole; totalLen counts every byte.
  void AppendOutput(const char* data, size_t len);
  // Ends the script with every program it started, also those that left its group (a new
  // session) or were handed to it by a double fork, a step at a time (one a loop pass while a
  // walk of the tree goes on and for the first steps, then with growing pauses); a tree not
  // held 5 s after the time-out is killed as far as found (WARN). A script that ended by
  // itself before its tree was held is reported as it ended, and what it left runs on, as
  // after any end by itself. Once the process is seen ended it is released. 0 when no process
  // is left, else -1 (call again later).
  int32_t Kill();
  // One step of Kill's ending of the tree at once, whatever the pause after the last, for a
  // caller that ends every job before it goes on: it steps until this is true (the tree got
  // SIGKILL, or no process is left), 5 s at most unless the host is very busy, then Kill
  // collects. Main thread.
  bool EndStepNow();

  bool IsFinished() const { return !worker_; }
  // The process ended by itself: whatever its exit code, or the signal that ended it (then
  // named in errorMsg), the job did not fail. A failed start or a time-out never sets it.
  bool Succeeded() const { return exited_; }
  // Bytes the job holds from its request: its texts, and the script path and command line
  // that its start builds from them (counted from the first, so that the figure only shrinks:
  // by the script's size once the script is in its file).
  int64_t HeldBytes() const;
  // The texts that an error text of this job may repeat: its id and script type when it has no
  // script or one of a type this system does not run, the parts of its script path (a file not
  // written) and its user. Bounds the longest result it may send.
  std::vector<const std::string*> TextsInErrors() const;
  void LogSummary() const;

  void SetTempPrefix(const std::string& prefix) { temp_prefix_ = prefix; }
  // The clock of its times, time-out and steps of ending (apr_time_now unless a test sets
  // one).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  const std::string& GetTempPrefix() const { return temp_prefix_; }
  const std::string& GetScriptPath() const { return script_path_; }
  // When the last progress message of this job was sent (microseconds; 0 before the first).
  int64_t GetLastSendTime() const { return last_send_time_; }
  void SetLastSendTime(int64_t t) { last_send_time_ = t; }
  // Its number in the job queue, which tags its progress in the send queue (0 before its
  // start).
  uint64_t GetNumber() const { return number_; }
  void SetNumber(uint64_t number) { number_ = number; }

  std::string appId;
  std::string jobId;
  std::string agentId;
  std::string cmdUser;
  std::string scriptContent;  // empty once the script file is written
  std::string scriptName;
  std::string scriptArgs;
  std::string scriptType;
  std::string attachment;
  std::string sign;
  int64_t msgId;    // of the request frame; every result carries it
  int32_t timeout;  // seconds
  common::ResourceLimit limit;
  int32_t exitCode;  // set only when not 0
  // All output bytes read from the process, those beyond the cap included. 64 bits, so that
  // endless output cannot wrap the count below the cap and reopen it.
  int64_t totalLen;
  int32_t seq;          // messages of this job sent so far
  std::string message;  // output collected since the last message
  std::string errorMsg;
  std::string cmd;    // command line as built (before trimming)
  int64_t startTime;  // microseconds since the epoch
  int64_t endTime;

 private:
  // The steps of Start; each failing one sets errorMsg and endTime and gives -1.
  int32_t CheckStartable(const platform::JobScriptType** type);
  int32_t WriteScript(const platform::JobScriptType& type);
  int32_t Launch(const platform::JobScriptType& type);
  // Records a start failure: errorMsg and endTime. -1.
  int32_t FailStart(const std::string& error);

  // Reads what the process has written to one stream, at most budget bytes in this call.
  void ReadStream(bool stdout_stream, int64_t budget);
  // The process, just collected, ended by itself: drains its output, notes how it ended and
  // releases it.
  void NoteEnd();
  // One step of ending the process tree, unless the last was too recent; notes an end by
  // itself found before the tree was held.
  void EndStep();
  int64_t Now() const;

  bool exited_;  // the process ended by itself and its output was drained
  std::string temp_prefix_;
  std::string script_path_;
  std::shared_ptr<common::ProcessWorker> worker_;
  int64_t last_send_time_;
  uint64_t number_ = 0;
  int64_t timed_out_at_;   // when Poll found the time-out (microseconds); 0 before
  int64_t end_from_;       // when the first step of ending the tree was made; 0 before
  int64_t next_end_step_;  // no step of ending the tree before this time
  int32_t end_steps_;      // steps made that did not signal the tree
  // Not held within the bound: killed as found, over as many steps as that takes.
  bool giving_up_;
  bool tree_killed_;  // the tree got SIGKILL: only its collection is left
  Clock clock_;
};

}  // namespace server

// One child process started through the command interpreter, with pipes from its standard
// output and error; its standard input is a pipe that gives end of file at once. The watchdog,
// the command runner, jobs and the uninstall each make one per child on the heap, poll it and
// delete it. Belongs to the thread that created it; no lock.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class ProcessTreeEnd;
}

namespace common {

struct ResourceLimit;

class ProcessWorker {
 public:
  ProcessWorker();
  // Closes our ends of the pipes. A child that still runs goes on running.
  ~ProcessWorker();
  ProcessWorker(const ProcessWorker&) = delete;
  ProcessWorker& operator=(const ProcessWorker&) = delete;

  // Starts argv (null-terminated, argv[0] the program, normally progname) through the command
  // interpreter with the current environment. The child leads a process group of its own, so
  // that Kill reaches whatever it starts. user is not applied; capture changes nothing here:
  // the child's ends of its pipes always block, ours never do, and our end of its input is
  // closed at the start, so that a program reading it sees its end instead of an error or a
  // wait. 0, or the APR status of the step that failed (logged at ERROR).
  int Create(const char* progname, const char* const* argv, const char* user, bool capture);

  // Splits cmdline into arguments (blanks separate, quotes group, backslashes kept) and
  // starts it with Create. The status of Create; APR_EINVAL when cmdline holds no argument.
  int CreateFromLine(const std::string& cmdline, const char* user, bool capture);
  // CreateFromLine with capture off, for a job. user and limits are not applied. What the
  // job's programs leave without a parent is handed to the child while it runs, so that
  // KillTree still finds it.
  int Run(const std::string& cmdline, const std::string& user,
          const ResourceLimit* limits);

  // APR_NOWAIT returns at once, APR_WAIT blocks. True when the child has ended (exit code and
  // reason then valid); false while it runs or when none was started.
  bool Wait(apr_wait_how_e how);
  // Like Wait through APR's wait for any child; true only when ours was the one that ended.
  bool WaitAll(apr_wait_how_e how, apr_pool_t* pool);

  // Bytes read into buf (at most len, not terminated); 0 when nothing is waiting, at the end
  // and on an error. Never blocks.
  size_t ReadStdout(char* buf, size_t len);
  size_t ReadStderr(char* buf, size_t len);

  // Lets each of the child's output pipes hold up to bytes, as far as the system allows, so
  // that a child writing that much can end without waiting for our reads. After a start.
  void GrowOutputPipes(int64_t bytes);

  // Sends sig to the child's process group. False when it fails, and once Wait has seen the
  // child end: its id may belong to another process by then.
  bool Kill(int sig);
  // One step of ending the child with SIGKILL together with its process group and every
  // process below it, also those that left the group (a session of their own) and, for a
  // child of Run, those handed to it by a double fork (platform::ProcessTreeEnd::Step): a
  // few milliseconds at most, whatever the tree's size. True once they were signalled (or
  // the child was collected); false while not all of it is held yet (none started: always
  // false): call again later.
  bool KillTree();
  // True once KillTree saw the child stopped: from then on it cannot end by itself.
  bool TreeHeld() const;
  // True while a walk of the tree or its kill, begun by the last step, goes on: the next step
  // goes on with it, no later than the next loop pass.
  bool TreeEndUnderWay() const;
  // True once KillTree found all of the tree held: only the SIGKILL of it is left.
  bool WholeTreeHeld() const;
  // For a tree that could not be held in time, one step: SIGKILL to what a walk of the tree
  // finds, the group and the child, once that walk has ended. The number of processes found
  // below the child once signalled (0 when none started or it was collected already); -1
  // while the walk or the kill goes on: call again.
  int KillTreeAsFound();

  int32_t GetExitCode() const { return exit_code_; }
  int32_t GetExitWhy() const { return exit_why_; }
  // The number of the signal that ended the child; 0 when it exited or has not ended.
  int32_t GetEndSignal() const;
  int GetPid() const { return proc_.pid; }

  // Detaches the calling process from its terminal as a daemon; true on success.
  static bool Detach();
  // "APR_PROC_EXIT ", "APR_PROC_SIGNAL ", "APR_PROC_SIGNAL_CORE " or "Occur exception".
  static std::string ExitWhyText(int32_t why);

 private:
  size_t ReadPipe(apr_file_t* pipe, char* buf, size_t len);
  void NoteEnd(int code, apr_exit_why_e why);

  apr_pool_t* pool_;
  apr_proc_t proc_;
  apr_procattr_t* attr_;
  int32_t exit_why_;
  int32_t exit_code_;
  bool started_;
  // Set by Run: the child adopts what its descendants leave without a parent.
  bool adopts_orphans_;
  // Set once a wait has collected the child: its process id is free for reuse from then on.
  bool reaped_;
  // The steps of KillTree so far; made at the first, for the child then running.
  std::unique_ptr<platform::ProcessTreeEnd> tree_end_;
};

}  // namespace common

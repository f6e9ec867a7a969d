#include "common/process_worker.h"

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cerrno>
#include <memory>

#include "common/logger.h"
#include "common/scoped_handle.h"
#include "common/startup.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

// What a wait reports when the child is already gone (collected elsewhere).
constexpr apr_status_t kNoChildStatus = 10;

using PoolPtr = ScopedHandle<apr_pool_t, apr_pool_destroy>;

// The hook's data for a child that adopts what its descendants leave without a parent.
char g_adopts_orphans;

// Runs in the child before its program starts, after its standard streams are in place: a
// group of its own lets Kill end the interpreter and every program it started, not the
// interpreter alone; and the program inherits neither our descriptors nor our ignored signals.
// A job's child keeps what a double fork hands away below itself; where the system cannot do
// that, the job runs all the same.
apr_status_t PrepareChild(void* data, apr_fileperms_t /*perms*/, apr_uid_t /*uid*/,
                          apr_gid_t /*gid*/) {
  int rc = platform::MakeProcessGroupLeader(0);
  if (rc != 0) return rc;
  if (data == &g_adopts_orphans) platform::AdoptOrphanedDescendants();
  return platform::PrepareChildForExec();
}

}  // namespace

ProcessWorker::ProcessWorker()
    : pool_(nullptr),
      proc_(),
      attr_(nullptr),
      exit_why_(0),
      exit_code_(0),
      started_(false),
      adopts_orphans_(false),
      reaped_(false) {
  pool_ = CreatePool();
}

ProcessWorker::~ProcessWorker() {
  if (pool_ != nullptr) apr_pool_destroy(pool_);
}

int ProcessWorker::Create(const char* progname, const char* const* argv, const char* /*user*/,
                          bool /*capture*/) {
  apr_status_t rc = pool_ != nullptr ? apr_procattr_create(&attr_, pool_) : APR_ENOPOOL;
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "procattr create error, return:%d", rc);
    return rc;
  }
  // A child that writes much waits for us to read instead of failing its writes; our reads
  // never block. Its input blocks on its side too: a read there waits for data or the end.
  rc = apr_procattr_io_set(attr_, APR_CHILD_BLOCK, APR_CHILD_BLOCK, APR_CHILD_BLOCK);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "procattr io set error, return:%d", rc);
    return rc;
  }
  rc = apr_procattr_cmdtype_set(attr_, APR_SHELLCMD_ENV);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "procattr cmdtype set error, return:%d", rc);
    return rc;
  }
  rc = apr_procattr_error_check_set(attr_, 1);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "procattr error check set error, return:%d", rc);
    return rc;
  }
  // APR calls this hook in the child just before the program starts.
  rc = apr_procattr_perms_set_register(attr_, PrepareChild,
                                       adopts_orphans_ ? &g_adopts_orphans : nullptr, 0);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "procattr group set error, return:%d", rc);
    return rc;
  }
  // The interpreter gets one line; quoting keeps an argument with blanks a single argument.
  std::string line = platform::ShellCommandLine(argv);
  const char* shell_args[] = {line.c_str(), nullptr};
  rc = apr_proc_create(&proc_, progname, shell_args, nullptr, attr_, pool_);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "proc create error:%s", AprErrorText(rc).c_str());
    return rc;
  }
  // The same from this side, so that a Kill right after the start already finds the group.
  platform::MakeProcessGroupLeader(proc_.pid);
  // Nothing is ever written to the child's input: without a writer it reads as ended.
  if (proc_.in != nullptr) {
    apr_file_close(proc_.in);
    proc_.in = nullptr;
  }
  started_ = true;
  reaped_ = false;
  tree_end_.reset();
  exit_why_ = 0;
  exit_code_ = 0;
  return 0;
}

int ProcessWorker::Run(const std::string& cmdline, const std::string& user,
                       const ResourceLimit* /*limits*/) {
  adopts_orphans_ = true;
  return CreateFromLine(cmdline, user.c_str(), false);
}

int ProcessWorker::CreateFromLine(const std::string& cmdline, const char* user, bool capture) {
  apr_pool_t* raw = nullptr;
  if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return APR_ENOPOOL;
  PoolPtr pool(raw);
  // The splitting treats a backslash as an escape; doubled, every backslash survives it.
  std::string line = cmdline;
  DoubleBackslashes(line);
  char** argv = nullptr;
  apr_status_t rc = apr_tokenize_to_argv(line.c_str(), &argv, pool.get());
  if (rc != APR_SUCCESS) return rc;
  if (argv == nullptr || argv[0] == nullptr) return APR_EINVAL;
  return Create(argv[0], argv, user, capture);
}

void ProcessWorker::NoteEnd(int code, apr_exit_why_e why) {
  exit_code_ = code;
  exit_why_ = why;
  reaped_ = true;
}

bool ProcessWorker::Wait(apr_wait_how_e how) {
  // Once collected, the id is not ours to wait for again; the end stays the answer.
  if (reaped_) return true;
  if (!started_) return false;
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_status_t rc = apr_proc_wait(&proc_, &code, &why, how);
  if (rc == APR_CHILD_DONE) {
    NoteEnd(code, why);
    return true;
  }
  if (rc == kNoChildStatus) {
    reaped_ = true;
    return true;
  }
  return false;
}

bool ProcessWorker::WaitAll(apr_wait_how_e how, apr_pool_t* pool) {
  if (reaped_) return true;
  if (!started_) return false;
  apr_proc_t ended = {};
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_status_t rc = apr_proc_wait_all_procs(&ended, &code, &why, how, pool);
  if (rc == APR_CHILD_DONE && ended.pid == proc_.pid) {
    NoteEnd(code, why);
    return true;
  }
  return false;
}

size_t ProcessWorker::ReadPipe(apr_file_t* pipe, char* buf, size_t len) {
  if (!started_ || pipe == nullptr || buf == nullptr || len == 0) return 0;
  apr_size_t n = len;
  apr_status_t rc = apr_file_read(pipe, buf, &n);
  return rc == APR_SUCCESS ? n : 0;
}

size_t ProcessWorker::ReadStdout(char* buf, size_t len) { return ReadPipe(proc_.out, buf, len); }

size_t ProcessWorker::ReadStderr(char* buf, size_t len) { return ReadPipe(proc_.err, buf, len); }

void ProcessWorker::GrowOutputPipes(int64_t bytes) {
  if (!started_) return;
  platform::GrowPipe(proc_.out, bytes);
  platform::GrowPipe(proc_.err, bytes);
}

bool ProcessWorker::Kill(int sig) {
  if (!started_ || reaped_) return false;
  return platform::SignalProcessGroup(proc_.pid, sig) == 0;
}

bool ProcessWorker::KillTree() {
  // Until the child is collected its id, and so its group's, cannot pass to another process.
  if (!started_) return false;
  if (reaped_) return true;
  if (!tree_end_) tree_end_ = std::make_unique<platform::ProcessTreeEnd>(proc_.pid);
  const int rc = tree_end_->Step();
  return rc != EAGAIN && rc != EINPROGRESS && rc != EINVAL;
}

bool ProcessWorker::TreeHeld() const { return tree_end_ && tree_end_->RootHeld(); }

bool ProcessWorker::TreeEndUnderWay() const { return tree_end_ && tree_end_->UnderWay(); }

bool ProcessWorker::WholeTreeHeld() const { return tree_end_ && tree_end_->AllHeld(); }

int ProcessWorker::KillTreeAsFound() {
  if (!started_ || reaped_) return 0;
  if (!tree_end_) tree_end_ = std::make_unique<platform::ProcessTreeEnd>(proc_.pid);
  return tree_end_->KillAsFound();
}

int32_t ProcessWorker::GetEndSignal() const {
  // A signal that left a core sets both reason bits.
  return APR_PROC_CHECK_SIGNALED(exit_why_) ? exit_code_ : 0;
}

bool ProcessWorker::Detach() { return apr_proc_detach(APR_PROC_DETACH_DAEMONIZE) == APR_SUCCESS; }

std::string ProcessWorker::ExitWhyText(int32_t why) {
  switch (why) {
    case APR_PROC_EXIT:
      return "APR_PROC_EXIT ";
    case APR_PROC_SIGNAL:
      return "APR_PROC_SIGNAL ";
    case APR_PROC_SIGNAL_CORE:
      return "APR_PROC_SIGNAL_CORE ";
    default:
      return "Occur exception";
  }
}

}  // namespace common

// The seam between the agent and the operating system. Everything the agent needs from the
// system that is not plain C++ or one of its libraries goes through here; the Linux
// implementation lives beside it, one *_linux.cpp file per concern (files, processes, shell,
// signals, sockets, time, host facts, process scans, service...), with the helpers they share
// in linux_internal.h. No system-specific types cross this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct apr_file_t;
struct apr_pool_t;

namespace platform {

// ---- Bounds-checked C runtime routines --------------------------------------------------
// Result codes follow the C runtime's bounds-checking family (22 invalid argument, 34 range).
int memcpy_s(void* dest, size_t dest_size, const void* src, size_t count);
int strcpy_s(char* dest, size_t dest_size, const char* src);
// Formats at most max_chars characters plus a terminating zero; -1 when the text was cut
// (buffer then holds the first max_chars characters) or on a bad argument.
int vsnprintf_s(char* buf, size_t buf_size, size_t max_chars, const char* fmt, va_list args);
// Formats the whole text or nothing: -1 when text and terminating zero do not fit.
int vsprintf_s(char* buf, size_t buf_size, const char* fmt, va_list args);

// ---- Text --------------------------------------------------------------------------------
// Converts text in the locale's character set (UTF-8 under the plain C locale) to UTF-8; a
// byte that is no character of that set becomes U+FFFD.
std::string LocaleToUtf8(const std::string& text);

// ---- Files and paths ---------------------------------------------------------------------
// Path separator of this system, and the texts that end directory constants.
constexpr char kPathSeparator = '/';

// Replaces the file at path with content so that a crash or a concurrent reader sees either the
// old file or the new one whole, never a truncated one: the text goes to a temporary file in
// the same directory, is flushed and synced, gets the permission bits mode (e.g. 0600) and is
// renamed over path. On failure path is left as it was, the temporary file is removed and err
// says why. 0 or -1. The directory must exist.
int ReplaceFile(const std::string& path, const std::string& content, uint32_t mode,
                std::string& err);
// As ReplaceFile, without the syncs: when the process ends, at any point, the file is there
// whole or not at all; only a power loss may leave it cut. For files written at a high rate
// whose readers check their length.
int ReplaceFileUnsynced(const std::string& path, const std::string& content, uint32_t mode,
                        std::string& err);
// A directory listed a part at a time, so that one of millions of entries is never held whole
// and no single call lasts long. One owner's thread.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Starts listing path. 0, or -1 with err saying why.
  int Open(const std::string& path, std::string& err);
  // Hands up to max_names further names (without "." and ".."), in no particular order, to
  // visit; a name is valid only during its call. The number handed: below max_names once the
  // listing is through (it then closes).
  size_t Next(size_t max_names, const std::function<void(std::string_view name)>& visit);

 private:
  void Close();

  void* dir_ = nullptr;  // the system's directory stream; null when closed
};
// Size in bytes of the regular file at path (a symbolic link is not followed); -1 when there
// is no regular file there.
int64_t RegularFileSize(const std::string& path);
// Removes the file at path. 0 (also when nothing was there), or -1 with err saying why.
int RemoveFile(const std::string& path, std::string& err);
// What the file system holding path can still take, as an unprivileged user sees it.
struct FileSystemRoom {
  uint64_t available_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t available_files = 0;  // files (inodes) that may still be made
  uint64_t total_files = 0;      // 0: the file system makes them as it goes, without a count
  uint64_t block_size = 0;       // what a file's size is rounded up to
};
// Fills room for the file system holding path. 0, or -1 when it cannot be learned.
int FileSystemSpace(const std::string& path, FileSystemRoom& room);

// How OpenRegularFile opens a file.
enum class FileAccess {
  kRead,    // reading; the file must exist
  kWrite,   // reading and writing, created when missing, content kept
  kAppend,  // appending, created when missing
};

// Opens path only when it is a regular file: a symbolic link as its last part is not
// followed, and a FIFO or device is refused at once instead of waiting in the open. The file
// is close-on-exec and, in the two writing modes, gets the permission bits perms (also when
// it existed). 0 with *file (allocated in pool; apr_file_close closes it), or -1 with err
// saying why; err stays empty when nothing exists at path and access is kRead.
int OpenRegularFile(const std::string& path, FileAccess access, uint32_t perms,
                    apr_pool_t* pool, apr_file_t** file, std::string& err);
// Reads the whole regular file at path as OpenRegularFile opens it, when it holds at most
// max_bytes. 0 with the bytes in content, or -1 with err as OpenRegularFile gives it (empty
// when the file does not exist), or saying the file is larger than max_bytes.
int ReadRegularFile(const std::string& path, size_t max_bytes, std::string& content,
                    std::string& err);

// Makes path (whose parent must exist) a directory that only this process's user may list,
// enter or change: created with the bits 0700 when missing; an existing one is narrowed to
// 0700 and taken over when another user owns it. A symbolic link or anything else that is no
// directory is refused, never followed. 0, or -1 with err saying why.
int MakePrivateDirectory(const std::string& path, std::string& err);

// ---- Processes ---------------------------------------------------------------------------
// The command interpreter receives a child's command line as one text. Joins argv (ended by
// a null entry) with blanks. Plain words and redirection or list operators given as arguments
// of their own (">", "2>&1", "|", "&&") stay bare; every other argument is quoted, so that it
// reaches the program as the same single argument, unexpanded. A line that is one program
// given by its absolute path is started with "exec", so that the child process is the
// program and not an interpreter waiting for it.
std::string ShellCommandLine(const char* const* argv);

// Texts that, besides ";", "`" and "..", chain, substitute or redirect commands under this
// system's command interpreter; the permission check refuses a command line holding any.
std::vector<std::string> CommandChainTexts();

// Runs in a new child before its program starts (async-signal-safe): gives back the default
// action of the signals this process ignores (a broken pipe) and closes every descriptor
// above the standard three, so that the program inherits nothing it was not handed. 0 or
// the error number.
int PrepareChildForExec();

// Makes pid (0: the calling process) the leader of a new process group. Both the new child,
// before its program starts (async-signal-safe), and its parent call it, so the group exists
// whichever of them runs first. 0 or the error number (the parent's call fails harmlessly
// once the child's program has started).
int MakeProcessGroupLeader(int pid);

// Sends sig to every process of the group that pid leads. 0 or the error number.
int SignalProcessGroup(int pid, int sig);

// Runs in a new child before its program starts (async-signal-safe): what the child's
// descendants leave without a parent (the double fork of a daemon) is handed to the child
// instead of to init, for as long as the child runs, also across the start of its program;
// so ProcessTreeEnd still finds it below the child. 0, or the error number where the system
// cannot do this: then only descendants whose parents still run are found.
int AdoptOrphanedDescendants();

// Ends process pid, a child of the caller not waited for yet, with every process below it,
// however they left pid's process group, in steps that each walk only pid's own tree (never
// the whole host's, where the system lists each thread's children) and read at most
// kReadsPerStep entries of it and send SIGKILL to at most kKillsPerStep, so that a caller's
// loop stays quick whatever the tree's size and however many threads its processes have: a
// walk or a kill not finished goes on in the next step. One per child; the caller's thread
// alone.
class ProcessTreeEnd {
 public:
  // Entries one step reads at most: each thread of a process of the tree (its state and its
  // children) and, where the system keeps no children lists, each process of the host scanned
  // in their stead.
  static constexpr int kReadsPerStep = 2048;
  // Processes one step kills at most: each that dies takes the system's time at once, also
  // from the caller.
  static constexpr int kKillsPerStep = 64;

  explicit ProcessTreeEnd(int pid);
  // With another bound of the entries a step reads, and, with scan_host, the processes'
  // children found by scans of the host even where the system lists them (tests).
  ProcessTreeEnd(int pid, int reads_per_step, bool scan_host);
  ~ProcessTreeEnd();
  ProcessTreeEnd(const ProcessTreeEnd&) = delete;
  ProcessTreeEnd& operator=(const ProcessTreeEnd&) = delete;

  // One step: stops pid and waits a few milliseconds for it to stop; once it has, stops what
  // it finds below it, walk by walk, until all of it is held (stopped or ended, the same in
  // two walks); then each of them, pid's process group and pid get SIGKILL. 0 once that was
  // done (later calls do nothing); EINPROGRESS while a walk or the kill is under way (call
  // again soon);
  // EAGAIN while pid has not stopped yet (it may be ending by itself) or what is below it
  // was not held at the end of a walk (what was found stays stopped: call again); EINVAL for
  // an id that names groups of others (0 or less); else the error number of the signal.
  int Step();
  // True once Step saw pid stopped: from then on it cannot end by itself.
  bool RootHeld() const { return root_held_; }
  // True while a walk or the kill that the last step began has not ended: the next step goes
  // on with it.
  bool UnderWay() const;
  // True once a walk found all of the tree held: only SIGKILL is left to send it.
  bool AllHeld() const { return all_held_; }
  // For a tree that could not be held in time, one step: goes on with the walk under way (or
  // a new one), stopping what it finds; at its end SIGKILL to what it found, pid's group and
  // pid, held or not. The number of processes found below pid once they were signalled; -1
  // while the walk or the kill goes on (call again).
  int KillAsFound();

 private:
  enum class WalkEnd { kUnderWay, kHeld, kNotHeld };
  enum class RootState { kHeld, kRuns, kEnded, kGone };
  // A walk of pid's tree, from one step to the next.
  struct Walk;

  // Whether pid has stopped, all of it; reads of its threads, where needed, taken off budget.
  RootState RootNow(int& budget);
  // Goes on with the walk (or begins one), stopping what is not held, for at most budget
  // entries read (taken off budget). Once it ends, found_ is what it found: kHeld when all
  // of it was held and the same as at the previous walk's end.
  WalkEnd WalkOn(int& budget);
  // Begins the kill of what was found: KillOn.
  int KillFound();
  // SIGKILL to at most kKillsPerStep of what was found; once all of it had its own, to the
  // group and pid: then 0 or the signal's error number. EINPROGRESS before.
  int KillOn();

  int pid_;
  int reads_per_step_;
  bool listed_;  // children found in the system's lists, not by scans of the host
  bool root_held_ = false;
  bool killed_ = false;
  bool all_held_ = false;
  std::unique_ptr<Walk> walk_;
  std::vector<int> to_kill_;  // found, SIGKILL not sent yet
  std::map<int, int> found_;  // below pid, at the end of the last walk, with their parents
  std::set<int> stop_sent_;   // processes sent SIGSTOP
};

// Lets the pipe behind our end hold up to bytes before its writer waits, as far as this
// system allows a pipe to grow. The capacity it has afterwards in bytes; -1 when it cannot be
// learned (not a pipe).
int64_t GrowPipe(apr_file_t* pipe, int64_t bytes);

// The C runtime's command pipe: runs cmd through the command interpreter with its standard
// output readable from the returned stream (close-on-exec), the child prepared as
// PrepareChildForExec does; null when it cannot be started. Any thread.
std::FILE* OpenCommandPipe(const std::string& cmd);
// Closes the pipe and waits for the command; its exit code, or -1 when it did not exit.
int CloseCommandPipe(std::FILE* pipe);

// ---- Host facts --------------------------------------------------------------------------
// The processor facts as "\r\nKey=value" lines, the shape the host information parses:
// one "NumberOfLogicalProcessors=" line with the online processor count and one "Name="
// line with the first processor model. Empty when they cannot be read.
std::string CpuInfoText();
// The OS facts in the same shape: one "Version=" line with the kernel release.
std::string OsInfoText();
// The processor's address width as text ("64" on a 64-bit machine, "32" otherwise).
std::string AddressWidthText();
// The OS name reported to the masters ("Linux").
std::string OsName();
// Total physical memory in bytes; 0 when unknown.
uint64_t TotalMemoryBytes();

// ---- Process resources (working set, CPU share) ------------------------------------------
// Id of the calling process.
int32_t CurrentProcessId();
// Number of processors online, at least 1: a CPU share is a percentage of all of them.
int32_t OnlineProcessorCount();
// Working set (resident memory) of process pid in bytes; false when it cannot be read.
bool ProcessWorkingSetBytes(int32_t pid, uint64_t& bytes);
// Kernel plus user CPU time that process pid has used, in 100-ns units; false when it cannot
// be read.
bool ProcessCpuTime100ns(int32_t pid, uint64_t& time);
// The wall-clock time in 100-ns units since 1601-01-01, the scale of process times.
uint64_t SystemTime100ns();
// Makes every memory block of at least bytes a mapping of its own, given back to the system
// when it is freed: the memory of a large message then leaves the process with it instead of
// staying with the thread that freed it, out of reach of the others. Call once at start,
// before other threads run.
void ReturnLargeBlocksWhenFreed(size_t bytes);
// Gives the free memory of every heap of the process back to the system, also the pages
// between blocks in use. Costs a walk of the heaps: for idle moments, not every pass.
void ReturnFreeMemory();

// ---- Job scripts ---------------------------------------------------------------------------
// How a job script of a given type runs on this system: the script file's extension and the
// program put in front of the script path on the command line (empty: the script runs itself).
struct JobScriptType {
  const char* extension;
  const char* launcher;
};
// The entry for a job's scriptType (exact, case-sensitive match); null for a type this system
// does not run.
const JobScriptType* FindJobScriptType(const std::string& script_type);
// The word naming this system in the refusal of a script type it does not run.
const char* JobSystemName();


// ---- Upgrade and uninstall -----------------------------------------------------------------
// The platform part of an upgrade package's name ("linux-x86_64").
const char* PackagePlatformTag();
// The argument vectors of the upgrade's clean-up: removing a directory tree, and deleting
// every file named tmp_* in a directory and its subdirectories. Each path stays one argument.
std::vector<std::string> RemoveDirArgv(const std::string& dir);
std::vector<std::string> RemoveTmpFilesArgv(const std::string& dir);
// Argument vectors for the command interpreter (ShellCommandLine keeps their operators bare):
// argv run with dir as its working directory, and argv with its error output going where its
// standard output goes. Each path and argument stays one argument.
std::vector<std::string> InDirectoryArgv(const std::string& dir,
                                         const std::vector<std::string>& argv);
std::vector<std::string> ErrorsJoinedArgv(std::vector<std::string> argv);
// The C runtime's command execution: runs line through the command interpreter and waits for
// it; its standard output is dropped, its error output goes where ours goes. Its exit code,
// or -1 when it could not be run or did not exit.
int RunShellLine(const std::string& line);

// ---- Signals and process life --------------------------------------------------------------
// Takes an exclusive lock on the whole open file without waiting: 0, or the APR status of
// the failure (the lock is held elsewhere, also by another open of the file in this
// process). The lock belongs to this open file: closing other descriptors of the file does
// not release it, and programs this process starts do not inherit it.
int TryLockFile(apr_file_t* file);
// Releases the lock that TryLockFile took; closing the file releases it too.
void UnlockFile(apr_file_t* file);
// Makes SIGTERM end the process with exit code 0 after on_sigterm has run (on a thread of
// its own, not in signal context, so it may log). Call once, early in the process; 0, or -1
// when the handler could not be set up. Programs the process starts get the default action.
int ExitOnSigterm(void (*on_sigterm)());
// Makes a write to a connection the peer has closed fail with an error (EPIPE) instead of
// ending the process. Call once at the start of every program; programs it starts get the
// default action back.
void IgnoreBrokenPipe();
// Makes the calling process receive SIGTERM when its parent ends, so that with ExitOnSigterm
// it ends with exit code 0. parent_pid is the process that started this one (0: whichever is
// the parent now); when the parent is already another process, because parent_pid ended
// before this call, the calling process ends at once with exit code 0. 0, or the error number
// when the parent's end cannot be made to signal this process.
int EndWithParent(int32_t parent_pid);

// ---- Network -----------------------------------------------------------------------------
// Opens a socket of the given family, type and protocol that programs this process starts do
// not inherit; the descriptor, or -1.
int OpenSocket(int family, int type, int protocol);
// Marks every open descriptor above the standard three close-on-exec: libraries open some
// that are not (libcurl's internal socket pair), and nothing of this process is meant for the
// programs it starts, which get their standard streams set up anew. Any thread.
void MarkDescriptorsCloseOnExec();
// True when the peer of the connected socket has closed its side or reset the connection and
// nothing is left to read; false while it is open, while data waits, or for a bad socket.
// Never blocks. socket: the system's socket handle.
bool SocketPeerClosed(intptr_t socket);
// How many bytes written to the connected TCP socket its peer has taken so far (acknowledged):
// a count that only grows while the peer reads, and stands still while it reads nothing.
// -1 when the system does not tell (not a TCP socket, a bad socket). Any thread.
int64_t SocketBytesTaken(intptr_t socket);
// How many bytes written to the connected TCP socket its peer has not acknowledged yet (sent
// or not). -1 when the system does not tell. Any thread.
int64_t SocketBytesUnacked(intptr_t socket);
// Has the system reset the connection when the socket is closed (also at the process's end)
// instead of delivering what it still holds. 0, or -1 for a bad socket. Any thread.
int32_t SocketResetOnClose(intptr_t socket);

// ---- Symbols -----------------------------------------------------------------------------
// The function name as the libraries after the program define it: a program that defines a
// library function of the same name stands in front of that library for every caller, and
// reaches the library's own through this. Null when no library defines it.
void* NextDefinition(const char* name);

// ---- Trust store ---------------------------------------------------------------------------
// The CA bundle that TLS clients verify servers against: path (the installation's bundle)
// when that file is readable, else the empty text, meaning the system's trust store.
std::string CaBundlePath(const std::string& path);

// ---- Service -----------------------------------------------------------------------------
// The processes are the running ones whose command name is exactly name (case-sensitive),
// without zombies and without the calling process.

// Number of such processes; -1 when the process list cannot be read.
int CountProcessesNamed(const std::string& name);
// Sends SIGTERM to each such process, the last found first, then waits up to wait_ms for all
// of them to end, so that what they held (a lock, a port) is free again; those still running
// under that name then get SIGKILL and are waited for up to wait_ms again. A process that
// cannot be signalled is skipped; nothing is ended when the process list cannot be read.
void EndProcessesNamed(const std::string& name, int wait_ms);
// Starts program with no arguments (its path is its only argument), in a session of its own,
// its standard streams on the null device, with this process's environment, directory and
// default signal actions; does not wait for it. 0, or the error number.
int StartDetached(const std::string& program);
// From now on SIGTERM and SIGINT no longer end the process: they are stop requests that
// WaitForStopRequest reports. Call once, before any thread is started. 0 or -1.
int CatchStopRequests();
// Waits up to wait_ms for a stop request, collecting the children that ended meanwhile. True
// when a stop was requested (now or before).
bool WaitForStopRequest(int64_t wait_ms);
// Full path of the running program; empty when unknown.
std::string ProgramPath();
// The service manager's directory of system unit files, with its trailing separator.
std::string ServiceUnitDir();
// Writes the unit file dir + name + ".service" with text, replacing one of that name. In the
// service manager's own directory a service of that name is stopped and disabled first, and
// the new one is enabled, so that it starts at boot. 0, or -1 with err.
int InstallService(const std::string& dir, const std::string& name, const std::string& text,
                   std::string& err);
// Removes the unit file dir + name + ".service"; in the service manager's own directory the
// service is stopped and disabled first. 0 (also when there is no such file), or -1 with err.
int RemoveService(const std::string& dir, const std::string& name, std::string& err);

}  // namespace platform

// Linux implementation of the platform seam.
#include "platform/platform.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

// ---- Bounds-checked C runtime routines --------------------------------------------------

namespace {
constexpr int kEinval = 22;
constexpr int kErange = 34;
}  // namespace

int memcpy_s(void* dest, size_t dest_size, const void* src, size_t count) {
  if (count == 0) return 0;
  if (dest == nullptr) return kEinval;
  if (src == nullptr) {
    std::memset(dest, 0, dest_size);
    return kEinval;
  }
  if (count > dest_size) {
    std::memset(dest, 0, dest_size);
    return kErange;
  }
  std::memcpy(dest, src, count);
  return 0;
}

int strcpy_s(char* dest, size_t dest_size, const char* src) {
  if (dest == nullptr || dest_size == 0) return kEinval;
  if (src == nullptr) {
    dest[0] = '\0';
    return kEinval;
  }
  size_t len = std::strlen(src);
  if (len + 1 > dest_size) {
    dest[0] = '\0';
    return kErange;
  }
  std::memcpy(dest, src, len + 1);
  return 0;
}

int vsnprintf_s(char* buf, size_t buf_size, size_t max_chars, const char* fmt, va_list args) {
  if (buf == nullptr || buf_size == 0 || fmt == nullptr) return -1;
  // At most max_chars characters, and never more than the buffer holds with its zero.
  size_t limit = max_chars < buf_size ? max_chars : buf_size - 1;
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(buf, limit + 1, fmt, copy);
  va_end(copy);
  if (needed < 0) {
    buf[0] = '\0';
    return -1;
  }
  if (static_cast<size_t>(needed) > limit) return -1;  // cut: buf holds the first `limit` chars
  return needed;
}

int vsprintf_s(char* buf, size_t buf_size, const char* fmt, va_list args) {
  if (buf == nullptr || buf_size == 0 || fmt == nullptr) return -1;
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(buf, buf_size, fmt, copy);
  va_end(copy);
  if (needed < 0 || static_cast<size_t>(needed) >= buf_size) {
    buf[0] = '\0';
    return -1;
  }
  return needed;
}

// ---- Text --------------------------------------------------------------------------------

std::string LocaleToUtf8(const std::string& text) {
  if (text.empty()) return std::string();
  const char* codeset = nl_langinfo(CODESET);
  // A service gets the plain C locale, whose character set is ASCII; the programs it runs
  // write UTF-8 all the same, so that is what their bytes are taken as.
  if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
    codeset = "UTF-8";
  }
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string result;
  result.reserve(text.size());
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buf[4096];
  while (in_left > 0) {
    char* out_ptr = buf;
    size_t out_left = sizeof(buf);
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    result.append(buf, sizeof(buf) - out_left);
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // A byte that does not belong to the character set (or a character cut off at the end of
    // the text) becomes U+FFFD; the rest of the text is kept.
    result += "\xEF\xBF\xBD";
    ++in_ptr;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return result;
}

// ---- Files and paths ---------------------------------------------------------------------

namespace {

std::string ErrnoText(const std::string& what, int err) {
  return what + " failed, " + std::strerror(err);
}

// Writes all of content, going on after short writes and interrupted calls.
int WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Opens path as a regular file (see OpenRegularFile); the descriptor, or -1 with err.
int OpenRegularFd(const std::string& path, FileAccess access, uint32_t perms, std::string& err) {
  err.clear();
  // Non-blocking only for the open itself: a FIFO would otherwise wait for a peer for ever.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  switch (access) {
    case FileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case FileAccess::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perms));
  if (fd < 0) {
    int open_err = errno;
    struct stat link_info;
    if (open_err == ENOENT && access == FileAccess::kRead) return -1;
    if (::lstat(path.c_str(), &link_info) == 0 && !S_ISREG(link_info.st_mode)) {
      err = "open file " + path + " failed, it is not a regular file";
    } else {
      err = ErrnoText("open file " + path, open_err);
    }
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    err = "open file " + path + " failed, it is not a regular file";
    return -1;
  }
  int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    err = ErrnoText("set blocking mode of " + path, errno);
    ::close(fd);
    return -1;
  }
  // Also for a file that existed: its bits may have been widened meanwhile.
  if (access != FileAccess::kRead) ::fchmod(fd, static_cast<mode_t>(perms));
  return fd;
}

}  // namespace

int OpenRegularFile(const std::string& path, FileAccess access, uint32_t perms,
                    apr_pool_t* pool, apr_file_t** file, std::string& err) {
  int fd = OpenRegularFd(path, access, perms, err);
  if (fd < 0) return -1;
  apr_int32_t apr_flags = APR_FOPEN_READ;
  if (access == FileAccess::kWrite) apr_flags = APR_FOPEN_READ | APR_FOPEN_WRITE;
  if (access == FileAccess::kAppend) apr_flags = APR_FOPEN_WRITE | APR_FOPEN_APPEND;
  apr_os_file_t os_file = fd;
  if (apr_os_file_put(file, &os_file, apr_flags, pool) != APR_SUCCESS) {
    ::close(fd);
    err = "open file " + path + " failed, no memory";
    return -1;
  }
  return 0;
}

int ReadRegularFile(const std::string& path, std::string& content, std::string& err) {
  int fd = OpenRegularFd(path, FileAccess::kRead, 0, err);
  if (fd < 0) return -1;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoText("read file " + path, errno);
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  content = std::move(text);
  return 0;
}

int ReplaceFile(const std::string& path, const std::string& content, uint32_t mode,
                std::string& err) {
  size_t sep = path.find_last_of('/');
  std::string dir = sep == std::string::npos ? std::string(".") : path.substr(0, sep + 1);
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  // Hidden, in the same directory: rename only replaces atomically within one file system.
  std::string tmp = (sep == std::string::npos ? std::string() : dir) + "." + name + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  // Close-on-exec: a child started by another thread meanwhile must not hold it open.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    err = ErrnoText("create temporary file " + tmp, errno);
    return -1;
  }
  tmp.assign(tmpl.data());
  int rc = WriteAll(fd, content);
  std::string step = "write file " + tmp;
  if (rc == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    rc = errno;
    step = "set permissions of " + tmp;
  }
  // The data must be on disk before the name points at it, or a power loss could leave an
  // empty file under the old name.
  if (rc == 0 && ::fsync(fd) != 0) {
    rc = errno;
    step = "sync file " + tmp;
  }
  if (::close(fd) != 0 && rc == 0) {
    rc = errno;
    step = "close file " + tmp;
  }
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
    rc = errno;
    step = "rename " + tmp + " to " + path;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    err = ErrnoText(step, rc);
    return -1;
  }
  // Makes the rename itself durable; the new file is already in place if this fails.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

// ---- Processes ---------------------------------------------------------------------------

namespace {

// Texts that the interpreter takes literally when they stand bare.
bool IsPlainWord(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    if (!std::isalnum(c) && std::strchr("_@%+=:,./-", c) == nullptr) return false;
  }
  return true;
}

// A redirection or list operator given as an argument of its own ("2>&1", ">>", "|", "&&"):
// command lines of the programs use them on purpose.
bool IsOperator(const std::string& arg) {
  static const std::regex kOperator(R"(^([0-9]?(>|>>|<)(&[0-9])?|\||\|\||&|&&)$)");
  return std::regex_match(arg, kOperator);
}

}  // namespace

std::string ShellCommandLine(const char* const* argv) {
  std::string line;
  // One program by its path and no list or pipe operator: the interpreter hands its process
  // over to the program, so the child's pid is the program's and a signal sent to the child
  // (an operator's kill, the service's stop) reaches the program itself.
  bool single_program = argv != nullptr && argv[0] != nullptr && argv[0][0] == '/';
  for (size_t i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    std::string arg = argv[i];
    if (i > 0) line += ' ';
    if (IsPlainWord(arg)) {
      line += arg;
      continue;
    }
    if (IsOperator(arg)) {
      if (arg.find_first_of("&|") != std::string::npos && arg.find('>') == std::string::npos) {
        single_program = false;
      }
      line += arg;
      continue;
    }
    // Everything else is quoted, so that the interpreter neither splits nor expands it (blanks,
    // "*", "~", "$", "#", backslashes): the program receives exactly this argument. Inside
    // single quotes every character is literal; a quote itself is closed, escaped, reopened.
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return single_program ? "exec " + line : line;
}

std::vector<std::string> CommandChainTexts() {
  // Under /bin/sh a command substitution, a line end, a pipe, a list or background operator
  // and a redirection each run or redirect something the first word does not name.
  return {"$(", "\n", "|", "&", "<", ">"};
}

int PrepareChildForExec() {
  // Ignored dispositions survive exec; the program expects the default ones.
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return errno;
  // Whatever another thread opened meanwhile, close-on-exec or not (libraries open some that
  // are not), stays with this process.
  if (::close_range(3, ~0U, 0) == 0) return 0;
  struct rlimit limit;
  int last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < (1U << 20)) {
    last = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < last; ++fd) ::close(fd);
  return 0;
}

int MakeProcessGroupLeader(int pid) { return ::setpgid(pid, pid) == 0 ? 0 : errno; }

int SignalProcessGroup(int pid, int sig) {
  // Zero or a negative id would reach our own group or every process we may signal.
  if (pid <= 0) return EINVAL;
  return ::kill(-pid, sig) == 0 ? 0 : errno;
}

namespace {
// The most an unprivileged pipe may grow to; the kernel's own default when it cannot be read.
int64_t PipeMaxSize() {
  int64_t size = 1048576;
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  int64_t value = 0;
  if (in >> value && value > 0) size = value;
  return size;
}

}  // namespace

int64_t GrowPipe(apr_file_t* pipe, int64_t bytes) {
  apr_os_file_t fd = -1;
  if (pipe == nullptr || apr_os_file_get(&fd, pipe) != APR_SUCCESS) return -1;
  int current = ::fcntl(fd, F_GETPIPE_SZ);
  if (current < 0) return -1;
  int64_t want = std::min(bytes, PipeMaxSize());
  if (want <= current || want > INT32_MAX) return current;
  // Refused (the user's pipe allowance is spent, for instance): the pipe keeps its size.
  int grown = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
  return grown < 0 ? current : grown;
}

namespace {
// Starts args[0] with args, the signals of kDefaultSignals at their default action, no signal
// blocked and no descriptor beyond the standard streams; own_session: in a session of its own,
// its streams on the null device; stdout_fd (when not -1) becomes its standard output. Gives
// its id in pid. 0 or the error number. Defined with the service's helpers.
int Spawn(const std::vector<std::string>& args, bool own_session, pid_t& pid,
          int stdout_fd = -1);

// The children of the open command pipes, to be collected when their pipe closes.
std::mutex g_pipe_mutex;
std::map<std::FILE*, pid_t> g_pipe_children;  // guarded by g_pipe_mutex

}  // namespace

std::FILE* OpenCommandPipe(const std::string& cmd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = -1;
  int rc = Spawn({"/bin/sh", "-c", cmd}, false, pid, fds[1]);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return nullptr;
  }
  std::FILE* pipe = ::fdopen(fds[0], "r");
  if (pipe == nullptr) {
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_pipe_mutex);
  g_pipe_children[pipe] = pid;
  return pipe;
}

int CloseCommandPipe(std::FILE* pipe) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> guard(g_pipe_mutex);
    auto it = g_pipe_children.find(pipe);
    if (it != g_pipe_children.end()) {
      pid = it->second;
      g_pipe_children.erase(it);
    }
  }
  if (pipe != nullptr) std::fclose(pipe);
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---- Host facts --------------------------------------------------------------------------

namespace {

// The value of a "key<tabs>: value" line of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return std::string();
  size_t start = line.find_first_not_of(" \t", colon + 1);
  return start == std::string::npos ? std::string() : line.substr(start);
}

bool LineHasKey(const std::string& line, const char* key) {
  size_t len = std::strlen(key);
  return line.compare(0, len, key) == 0 &&
         line.find_first_not_of(" \t", len) == line.find(':');
}

}  // namespace

std::string CpuInfoText() {
  std::string content;
  std::string err;
  if (ReadRegularFile("/proc/cpuinfo", content, err) != 0) return std::string();
  std::istringstream in(content);
  int processors = 0;
  std::string model;
  bool have_model = false;
  std::string line;
  while (std::getline(in, line)) {
    if (LineHasKey(line, "processor")) {
      ++processors;
    } else if (!have_model && LineHasKey(line, "model name")) {
      model = CpuInfoValue(line);
      have_model = true;
    }
  }
  std::string text = "\r\nNumberOfLogicalProcessors=" + std::to_string(processors) + "\r\n";
  if (have_model) text += "Name=" + model + "\r\n";
  return text;
}

std::string OsInfoText() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  return std::string("\r\nVersion=") + names.release + "\r\n";
}

std::string AddressWidthText() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  return std::strstr(names.machine, "64") != nullptr ? "64" : "32";
}

std::string OsName() { return "Linux"; }

uint64_t TotalMemoryBytes() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

// ---- Process resources (working set, CPU share) ------------------------------------------

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

int32_t OnlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<int32_t>(count);
}

bool ProcessWorkingSetBytes(int32_t pid, uint64_t& bytes) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
      bytes = static_cast<uint64_t>(kb) * 1024;
      found = true;
      break;
    }
  }
  std::fclose(file);
  return found;
}

bool ProcessCpuTime100ns(int32_t pid, uint64_t& time) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, file);
  std::fclose(file);
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and parentheses: count fields after the
  // last ')'. Field 3 (state) follows it; utime and stime are fields 14 and 15.
  const char* rest = std::strrchr(buf, ')');
  if (rest == nullptr) return false;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  int matched = std::sscanf(rest + 1,
                            " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                            &stime);
  if (matched != 2) return false;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  time = (utime + stime) * 10000000ULL / static_cast<unsigned long long>(ticks);
  return true;
}

uint64_t SystemTime100ns() {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kEpochOffsetSec = 11644473600ULL;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kEpochOffsetSec) * 10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// ---- Job scripts ---------------------------------------------------------------------------

namespace {

struct NamedScriptType {
  const char* name;
  JobScriptType type;
};

// VBS has no interpreter here and is refused; BAT jobs are this system's shell scripts.
constexpr NamedScriptType kJobScriptTypes[] = {
    {"PYTHON", {".py", "python3 "}},
    {"BAT", {".sh", ""}},
    {"POWER_SHELL", {".ps1", "pwsh -File "}},
};

}  // namespace

const JobScriptType* FindJobScriptType(const std::string& script_type) {
  for (const NamedScriptType& entry : kJobScriptTypes) {
    if (script_type == entry.name) return &entry.type;
  }
  return nullptr;
}

const char* JobSystemName() { return "linux"; }


// ---- Upgrade and uninstall -----------------------------------------------------------------

const char* PackagePlatformTag() { return "linux-x86_64"; }

std::vector<std::string> RemoveDirArgv(const std::string& dir) {
  return {"rm", "-rf", "--", dir};
}

std::vector<std::string> RemoveTmpFilesArgv(const std::string& dir) {
  return {"find", dir, "-type", "f", "-name", "tmp_*", "-delete"};
}

int RunShellLine(const std::string& line) {
  // The command pipe's child starts clean (default signal actions, no inherited descriptors);
  // what it prints is read and dropped so that it never waits on a full pipe.
  std::FILE* pipe = OpenCommandPipe(line);
  if (pipe == nullptr) return -1;
  char buf[4096];
  while (std::fread(buf, 1, sizeof(buf), pipe) > 0) {
  }
  return CloseCommandPipe(pipe);
}

// ---- Signals and process life --------------------------------------------------------------

namespace {

// Open-file-description locks: unlike classic record locks they conflict between two opens
// in one process and survive the closing of another descriptor of the same file.
int SetFileLock(apr_file_t* file, short type) {
  apr_os_file_t fd = -1;
  if (apr_os_file_get(&fd, file) != APR_SUCCESS || fd < 0) return APR_EBADF;
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return APR_FROM_OS_ERROR(errno);
  }
  return APR_SUCCESS;
}

// Written by the SIGTERM handler, read by the thread that runs the callback.
int g_sigterm_pipe[2] = {-1, -1};

extern "C" void OnSigtermSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(g_sigterm_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

int TryLockFile(apr_file_t* file) { return SetFileLock(file, F_WRLCK); }

void UnlockFile(apr_file_t* file) { SetFileLock(file, F_UNLCK); }

int ExitOnSigterm(void (*on_sigterm)()) {
  if (g_sigterm_pipe[0] >= 0) return 0;
  if (pipe2(g_sigterm_pipe, O_CLOEXEC) != 0) return -1;
  std::thread([on_sigterm] {
    char byte = 0;
    while (read(g_sigterm_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (on_sigterm != nullptr) on_sigterm();
    // Other threads may still be using the process's objects: leave without running the
    // exit handlers and destructors.
    _exit(0);
  }).detach();
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnSigtermSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGTERM, &action, nullptr) == 0 ? 0 : -1;
}

void IgnoreBrokenPipe() {
  // Ignored dispositions survive exec, so children that rely on the default need it reset;
  // PrepareChildForExec and the command pipe do that in the child.
  signal(SIGPIPE, SIG_IGN);
}

void EndWithParent(int32_t parent_pid) {
  pid_t expected = parent_pid > 0 ? static_cast<pid_t>(parent_pid) : getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that ended before the signal was set sends nothing: this process has been handed
  // to another one already.
  if (getppid() != expected) _exit(0);
}

// ---- Network -----------------------------------------------------------------------------

int OpenSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void MarkDescriptorsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(dir);
}

bool SocketPeerClosed(intptr_t socket) {
  char byte = 0;
  ssize_t n = recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  return errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN;
}

// ---- Trust store ---------------------------------------------------------------------------

std::string CaBundlePath(const std::string& path) {
  if (path.empty()) return std::string();
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// ---- Service -----------------------------------------------------------------------------

namespace {

// Process descriptors through the system calls themselves: the C library's declarations of
// these lack C linkage here.
int OpenProcessFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int SignalProcessFd(int process_fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, process_fd, sig, nullptr, 0));
}

// A descriptor closed by its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&&) = delete;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when process pid runs (is no zombie) under the command name name.
bool IsLiveProcessNamed(pid_t pid, const std::string& name) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  std::string text(buf, static_cast<size_t>(n));
  // The name sits in parentheses and may itself hold blanks and parentheses.
  size_t open_paren = text.find('(');
  size_t close_paren = text.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren || close_paren + 2 >= text.size()) {
    return false;
  }
  char state = text[close_paren + 2];
  return text.compare(open_paren + 1, close_paren - open_paren - 1, name) == 0 &&
         state != 'Z' && state != 'X';
}

// The ids of the live processes named name, ascending, without the calling process.
bool ListProcessesNamed(const std::string& name, std::vector<pid_t>& pids) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return false;
  const pid_t self = getpid();
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const char* id = entry->d_name;
    if (*id == '\0' || std::strspn(id, "0123456789") != std::strlen(id)) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(id, nullptr, 10));
    if (pid != self && IsLiveProcessNamed(pid, name)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return true;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int PollTimeout(int64_t ms) { return static_cast<int>(std::min<int64_t>(ms, INT_MAX)); }

// Waits until every descriptor of the processes is readable (the process ended) or until
// deadline_ms of the monotonic clock.
void WaitForEnds(std::vector<pollfd>& ends, int64_t deadline_ms) {
  while (!ends.empty()) {
    int64_t left = deadline_ms - MonotonicMs();
    if (left <= 0) return;
    int ready = ::poll(ends.data(), ends.size(), PollTimeout(left));
    if (ready < 0 && errno != EINTR) return;
    ends.erase(std::remove_if(ends.begin(), ends.end(),
                              [](const pollfd& p) { return p.revents != 0; }),
               ends.end());
  }
}

// Ignored dispositions survive a program start; these must reach a started program as they
// are by default.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGTERM, SIGINT, SIGCHLD, SIGHUP};

int Spawn(const std::vector<std::string>& args, bool own_session, pid_t& pid, int stdout_fd) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // Nothing of this process beyond the standard streams reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (own_session) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Stop requests and ended children arrive here instead of at handlers.
int g_signal_fd = -1;
bool g_stop_requested = false;

void CollectEndedChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Takes in the signals that arrived; notes a stop request among them.
void ReadSignals() {
  if (g_signal_fd < 0) return;
  struct signalfd_siginfo info;
  while (::read(g_signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) g_stop_requested = true;
  }
}

constexpr const char* kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};

std::string SystemctlPath() {
  for (const char* path : kSystemctlPaths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::string();
}

// Runs the service manager's control program with args; 0 when it succeeded, 0 too where
// there is none.
int RunSystemctl(const std::vector<std::string>& args, std::string& err) {
  std::string program = SystemctlPath();
  if (program.empty()) return 0;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  pid_t pid = 0;
  int rc = Spawn(argv, false, pid);
  if (rc != 0) {
    err = ErrnoText(line, rc);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      err = ErrnoText("wait for " + line, errno);
      return -1;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    err = line + " failed";
    return -1;
  }
  return 0;
}

// The service manager runs (the system was booted with it), so it can start, stop and reload.
bool ServiceManagerRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

// Stops and disables the service name when its unit file is in the manager's directory.
int DisableInstalledService(const std::string& dir, const std::string& name,
                            const std::string& unit_path, std::string& err) {
  if (dir != ServiceUnitDir() || ::access(unit_path.c_str(), F_OK) != 0) return 0;
  std::vector<std::string> args{"disable"};
  if (ServiceManagerRuns()) args.push_back("--now");
  args.push_back(name + ".service");
  return RunSystemctl(args, err);
}

int ReloadServiceManager(const std::string& dir, std::string& err) {
  if (dir != ServiceUnitDir() || !ServiceManagerRuns()) return 0;
  return RunSystemctl({"daemon-reload"}, err);
}

}  // namespace

int CountProcessesNamed(const std::string& name) {
  std::vector<pid_t> pids;
  if (!ListProcessesNamed(name, pids)) return -1;
  return static_cast<int>(pids.size());
}

void EndProcessesNamed(const std::string& name, int wait_ms) {
  std::vector<pid_t> pids;
  if (!ListProcessesNamed(name, pids)) return;
  // A process descriptor keeps naming the process found, even if its id passes to another.
  std::vector<OwnedFd> found;
  for (pid_t pid : pids) {
    OwnedFd process(OpenProcessFd(pid));
    if (process.get() < 0) continue;
    // The id may have passed to another process between the list and the open.
    if (!IsLiveProcessNamed(pid, name)) continue;
    found.push_back(std::move(process));
  }
  std::vector<pollfd> ends;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (SignalProcessFd(it->get(), SIGTERM) == 0) {
      ends.push_back(pollfd{it->get(), POLLIN, 0});
    }
  }
  WaitForEnds(ends, MonotonicMs() + wait_ms);
}

int StartDetached(const std::string& program) {
  pid_t pid = 0;
  return Spawn({program}, true, pid);
}

int CatchStopRequests() {
  if (g_signal_fd >= 0) return 0;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, sig);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  g_signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return g_signal_fd >= 0 ? 0 : -1;
}

bool WaitForStopRequest(int64_t wait_ms) {
  const int64_t deadline = MonotonicMs() + wait_ms;
  for (;;) {
    ReadSignals();
    CollectEndedChildren();
    if (g_stop_requested) return true;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd signals{g_signal_fd, POLLIN, 0};
    ::poll(&signals, g_signal_fd >= 0 ? 1 : 0, PollTimeout(left));
  }
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string ServiceUnitDir() { return "/etc/systemd/system/"; }

int InstallService(const std::string& dir, const std::string& name, const std::string& text,
                   std::string& err) {
  const std::string unit_path = dir + name + ".service";
  if (DisableInstalledService(dir, name, unit_path, err) != 0) return -1;
  if (ReplaceFile(unit_path, text, 0644, err) != 0) return -1;
  if (ReloadServiceManager(dir, err) != 0) return -1;
  if (dir != ServiceUnitDir()) return 0;
  return RunSystemctl({"enable", name + ".service"}, err);
}

int RemoveService(const std::string& dir, const std::string& name, std::string& err) {
  const std::string unit_path = dir + name + ".service";
  if (DisableInstalledService(dir, name, unit_path, err) != 0) return -1;
  if (::unlink(unit_path.c_str()) != 0 && errno != ENOENT) {
    err = ErrnoText("remove " + unit_path, errno);
    return -1;
  }
  return ReloadServiceManager(dir, err);
}

}  // namespace platform

// Linux implementation of the platform seam.
#include "platform/platform.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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
  if (codeset == nullptr || *codeset == '\0') codeset = "ANSI_X3.4-1968";
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::vector<char> out(text.size() * 4 + 16);
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::string();
  return std::string(out.data(), out.size() - out_left);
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

}  // namespace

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

std::string ShellCommandLine(const char* const* argv) {
  std::string line;
  for (size_t i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    std::string arg = argv[i];
    if (i > 0) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\r\v\f\\'\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Inside single quotes the shell takes every character literally; a quote itself is
    // closed, escaped and reopened.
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
  return line;
}

int MakeProcessGroupLeader(int pid) { return ::setpgid(pid, pid) == 0 ? 0 : errno; }

int SignalProcessGroup(int pid, int sig) {
  // Zero or a negative id would reach our own group or every process we may signal.
  if (pid <= 0) return EINVAL;
  return ::kill(-pid, sig) == 0 ? 0 : errno;
}

std::FILE* OpenCommandPipe(const std::string& cmd) { return ::popen(cmd.c_str(), "r"); }

int CloseCommandPipe(std::FILE* pipe) {
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---- Host facts --------------------------------------------------------------------------

// ---- Process resources (working set, CPU share) ------------------------------------------

// ---- Job scripts ---------------------------------------------------------------------------

// ---- Signals and process life --------------------------------------------------------------

// ---- Network -----------------------------------------------------------------------------

// ---- Trust store ---------------------------------------------------------------------------

// ---- Service -----------------------------------------------------------------------------

}  // namespace platform

// Linux implementation of the platform seam.
#include "platform/platform.h"

#include <iconv.h>
#include <langinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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

// ---- Processes ---------------------------------------------------------------------------

// ---- Host facts --------------------------------------------------------------------------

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

// ---- Signals and process life --------------------------------------------------------------

// ---- Network -----------------------------------------------------------------------------

// ---- Trust store ---------------------------------------------------------------------------

// ---- Service -----------------------------------------------------------------------------

}  // namespace platform

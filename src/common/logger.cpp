/*
 * Writes log lines to one size-limited file, or to stdout while no file is open. Print drops lines
 * above the current level, formats the rest outside the lock, then writes and checks the size
 * under mutex_. Open and the rotation share OpenFile, which sets file_; a failed open leaves it
 * null, and this is what sends later lines to stdout. APR objects come from pool_, which lives as
 * long as the logger.
 */
#include "common/logger.h"

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>

#include "common/constants.h"
#include "common/safecopy.h"
#include "common/startup.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr size_t kLineBufSize = 8192;
constexpr size_t kRotateNameSize = 1024;
constexpr int kMaxRotateTries = 22;
constexpr uint32_t kLogPerms = 0600;

// One level in its three forms: the number compared in Print, the name SetLevel accepts, and the
// word that starts a line.
struct LevelEntry {
  int32_t level;
  const char* name;
  const char* word;
};

constexpr LevelEntry kLevels[] = {
    {LOG_ZERO, "zero", "UNKNOWN"}, {LOG_ERROR, "error", "ERROR"}, {LOG_WARN, "warn", "WARN"},
    {LOG_INFO, "info", "INFO"},    {LOG_DEBUG, "debug", "DEBUG"},
};

// Cuts after the last backslash too: source paths of some build systems use them.
const char* AfterBackslash(const char* name) {
  const char* cut = std::strrchr(name, '\\');
  return cut != nullptr ? cut + 1 : name;
}

}  // namespace

// "src/common/logger.cpp" gives "logger.cpp"; a path without a slash comes back whole, and null
// stays null, which Print then ignores.
const char* FileBaseName(const char* path) {
  if (path == nullptr) return nullptr;
  const char* cut = std::strrchr(path, '/');
  return cut != nullptr ? cut + 1 : path;
}

Logger::Logger()
    : pool_(nullptr), level_(LOG_DEBUG), max_size_(33554432), file_(nullptr), rotating_(false) {
  pool_ = CreatePool();
}

Logger::~Logger() {
  if (pool_ != nullptr) apr_pool_destroy(pool_);
}

// Both callers hold mutex_, so a failure is reported by printf instead of through the logger.
bool Logger::OpenFile(const std::string& path) {
  apr_file_t* file = nullptr;
  // Preset for a null pool_, where OpenRegularFile is not called and cannot fill in a reason.
  std::string err = "open file " + path + " failed, no memory";
  // Log lines go only into a regular file of our own: never through a link into another
  // file, never into a FIFO that would hold the process in its open.
  if (pool_ == nullptr || platform::OpenRegularFile(path, platform::FileAccess::kAppend,
                                                    kLogPerms, pool_, &file, err) != 0) {
    std::printf("%s\ncan not open logfile:%s\n", err.c_str(), path.c_str());
    std::fflush(stdout);
    file_ = nullptr;
    return false;
  }
  file_ = file;
  return true;
}

bool Logger::Open(const std::string& path) {
  MutexGuard guard(mutex_);
  if (file_ != nullptr) {
    apr_file_close(file_);
    file_ = nullptr;
  }
  if (!OpenFile(path)) return false;
  // Kept only after a successful open, since rotation renames and reopens path_.
  path_ = path;
  return true;
}

// The match is exact and case-sensitive; an unknown name leaves the level as it was.
void Logger::SetLevel(const std::string& name) {
  for (const LevelEntry& entry : kLevels) {
    if (name == entry.name) {
      level_ = entry.level;
      LOG_PRINT(LOG_INFO, "Log level is %s now", name.c_str());
      return;
    }
  }
}

int32_t Logger::GetLevel(std::string& name) const {
  // Read once, so that the name and the returned number agree even if the level changes meanwhile.
  // A level outside the table leaves name untouched.
  int32_t level = level_;
  for (const LevelEntry& entry : kLevels) {
    if (level == entry.level) name = entry.name;
  }
  return level;
}

const char* Logger::LevelName(int32_t level) {
  for (const LevelEntry& entry : kLevels) {
    if (level == entry.level) return entry.word;
  }
  return "UNKNOWN";
}

void Logger::Print(int32_t level, const char* file, int line, const char* fmt, ...) {
  if (level > level_ || file == nullptr) return;
  apr_time_exp_t tm;
  if (apr_time_exp_lt(&tm, apr_time_now()) != APR_SUCCESS) return;

  char message[kLineBufSize];
  std::memset(message, 0, sizeof(message));
  va_list args;
  va_start(args, fmt);
  // A message past the bound is cut to it, and that is all: the call reports the cut as a
  // failure, but it is the bound doing its work, not a fault worth an ERROR line.
  platform::vsnprintf_s(message, sizeof(message), kLogMessageChars, fmt, args);
  va_end(args);

  char head[256];
  int head_len = std::snprintf(head, sizeof(head), "%s %04d-%02d-%02d %02d:%02d:%02d.%d %s(line:%d):",
                               LevelName(level), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                               tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_usec,
                               AfterBackslash(file), line);
  if (head_len < 0) return;
  // snprintf returns the length it wanted, not what it stored: for a head of 300 characters only
  // the 255 in the buffer are taken.
  std::string text(head, std::min<size_t>(static_cast<size_t>(head_len), sizeof(head) - 1));
  text += message;
  text += CRLF;

  MutexGuard guard(mutex_);
  if (file_ == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  apr_size_t written = text.size();
  apr_file_write_full(file_, text.data(), text.size(), &written);
  apr_file_flush(file_);
  RotateIfNeeded();
}

void Logger::RotateIfNeeded() {
  if (file_ == nullptr || rotating_) return;
  rotating_ = true;
  RotateFile();
  rotating_ = false;
}

// Runs with mutex_ held, through Print. Each early return leaves the current file open, so logging
// goes on there and the next line tries again.
void Logger::RotateFile() {
  apr_finfo_t info;
  if (apr_file_info_get(&info, APR_FINFO_SIZE, file_) != APR_SUCCESS) return;
  // A file of exactly max_size_ bytes stays; one byte more rotates it.
  if (info.size <= static_cast<apr_off_t>(max_size_.load())) return;

  apr_time_exp_t tm;
  if (apr_time_exp_lt(&tm, apr_time_now()) != APR_SUCCESS) return;
  char rotated[kRotateNameSize];
  if (SafeSprintf(rotated, sizeof(rotated), "%s.%04d%02d%02d%02d%02d%02d", path_.c_str(),
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec) < 0) {
    return;
  }
  std::string name = rotated;
  apr_finfo_t existing;
  // A name already taken, such as "a.log.20240305070809" from the same second, gets "-c" appended
  // until it is free, at most 22 times.
  for (int tries = 0; tries < kMaxRotateTries &&
                      apr_stat(&existing, name.c_str(), APR_FINFO_TYPE, pool_) == APR_SUCCESS;
       ++tries) {
    name += "-c";
  }

  apr_file_close(file_);
  file_ = nullptr;
  apr_file_rename(path_.c_str(), name.c_str(), pool_);
  OpenFile(path_);
  apr_file_remove(name.c_str(), pool_);
}

}  // namespace common

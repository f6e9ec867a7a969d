// The process-wide log writer. Every component logs through LOG_PRINT; lines go to the file
// given to Open, or to standard output while no file is open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/mutex.h"
#include "common/singleton.h"

struct apr_pool_t;
struct apr_file_t;

// The levels sit beside LOG_PRINT, outside the namespace, so that log sites name them bare.
enum LOG_LEVEL : int32_t {
  LOG_ZERO = 0,
  LOG_ERROR = 10,
  LOG_WARN = 20,
  LOG_INFO = 30,
  LOG_DEBUG = 40,
};

namespace common {

// The most characters of one line's message (what follows its head); the rest is cut
// without a word.
constexpr size_t kLogMessageChars = 8190;

// The text after the last '/' (the whole text when there is none); null stays null.
const char* FileBaseName(const char* path);

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens (creating, appending) the log file with mode 0600. On failure prints
  // "can not open logfile:<path>" to standard output and returns false.
  bool Open(const std::string& path);

  // "zero", "error", "warn", "info", "debug" set the level; any other text changes nothing.
  void SetLevel(const std::string& name);
  // Returns the level; sets name for the five known levels, leaves it otherwise.
  int32_t GetLevel(std::string& name) const;
  static const char* LevelName(int32_t level);

  // True when a line of level would be written: lets a caller skip building costly text.
  // Any thread.
  bool Logs(int32_t level) const { return level <= level_; }

  // Writes one line when level is at or below the current level. Any thread.
  void Print(int32_t level, const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));

  void SetMaxSize(int32_t bytes) { max_size_ = bytes; }

 private:
  // REQUIRES: mutex_ held.
  void RotateIfNeeded();
  // REQUIRES: mutex_ held, a file open.
  void RotateFile();
  // REQUIRES: mutex_ held. Opens path_ for appending; false (and the message) on failure.
  bool OpenFile(const std::string& path);

  apr_pool_t* pool_;
  // The level is read by every Print without the lock.
  std::atomic<int32_t> level_;
  std::atomic<int32_t> max_size_;
  // mutex_ guards file_ and path_: a line is written, flushed and the file rotated under it,
  // so no line can reach a file that a rotation on another thread is closing.
  Mutex mutex_;
  apr_file_t* file_;
  std::string path_;
  // Set while a rotation runs: a line that the rotation itself logs (a failed call reports
  // through this logger) must not start another rotation.
  bool rotating_;
};

}  // namespace common

#define LOG_PRINT(level, ...)                                                        \
  common::Singleton<common::Logger>::GetInstance()->Print(                           \
      (level), common::FileBaseName(__FILE__), __LINE__, __VA_ARGS__)

// Whether LOG_PRINT at level writes: text built only for a log line is built under it.
#define LOG_ON(level) common::Singleton<common::Logger>::GetInstance()->Logs(level)

/*
 * Wraps APR file and directory calls, string handling, random numbers and time formatting for
 * callers that hold no APR state. The file and directory functions each make a pool of their own,
 * whose destruction on return releases what APR allocated from it. Failures come back as return
 * values, and APR status codes are turned into text by one shared function for error strings and
 * log lines.
 */
#include "common/utils.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "common/logger.h"
#include "common/scoped_handle.h"
#include "common/startup.h"
#include "platform/platform.h"

namespace common {

namespace {

// A private APR pool that lives for one call.
using PoolPtr = ScopedHandle<apr_pool_t, apr_pool_destroy>;

PoolPtr MakePool() { return PoolPtr(CreatePool()); }

// The permission bits of the callers (0x600, 0x755) are APR's own values.
apr_fileperms_t ToAprPerms(int32_t perms) { return static_cast<apr_fileperms_t>(perms); }

// Tests by opening: a path that is missing, is no directory or may not be opened gives false
// alike.
bool IsDirectory(const std::string& path, apr_pool_t* pool) {
  apr_dir_t* dir = nullptr;
  if (apr_dir_open(&dir, path.c_str(), pool) != APR_SUCCESS) return false;
  apr_dir_close(dir);
  return true;
}

std::string FormatLocal(int64_t t, bool with_fraction) {
  apr_time_exp_t tm;
  if (apr_time_exp_lt(&tm, t < 0 ? apr_time_now() : t) != APR_SUCCESS) return std::string();
  char buf[64];
  if (with_fraction) {
    // APR counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 prints as 2024-01.
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_usec);
  } else {
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

}  // namespace

std::string AnsiToUtf8(const std::string& text) { return platform::LocaleToUtf8(text); }

std::string Int64ToString(int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%" PRId64, value);
  return buf;
}

int WriteFile(const std::string& content, const std::string& path, std::string& err,
              const std::string& /*owner*/, int32_t perms) {
  if (path.empty()) {
    err = "filename is empty";
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  // Either separator counts. A bare file name and a path ending in a separator are both refused
  // before anything is created.
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos || sep + 1 == path.size()) {
    err = "filename:" + path + " is wrong";
    LOG_PRINT(LOG_WARN, "%s", err.c_str());
    return -1;
  }
  PoolPtr pool = MakePool();
  if (!pool) {
    err = "create pool failed";
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  std::string dir = path.substr(0, sep);
  // An empty dir means the only separator is the leading one, as in "/x": the root needs no
  // creating.
  if (!dir.empty() && !IsDirectory(dir, pool.get())) {
    apr_status_t rc = apr_dir_make_recursive(dir.c_str(), ToAprPerms(0x755), pool.get());
    if (rc != APR_SUCCESS) {
      err = "create directory " + dir + " failed, " + AprErrorText(rc);
      LOG_PRINT(LOG_WARN, "%s", err.c_str());
      return -1;
    }
  }
  apr_file_t* file = nullptr;
  apr_status_t rc = apr_file_open(&file, path.c_str(),
                                  APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_TRUNCATE,
                                  ToAprPerms(perms), pool.get());
  if (rc != APR_SUCCESS) {
    err = "create file " + path + " failed, " + AprErrorText(rc);
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  apr_size_t written = 0;
  rc = apr_file_write_full(file, content.data(), content.size(), &written);
  if (rc != APR_SUCCESS) {
    err = "write file " + path + " failed, " + AprErrorText(rc);
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    apr_file_close(file);
    return -1;
  }
  apr_file_close(file);
  // Opening applies perms only to a file it creates, less the process's umask; a file that was
  // there keeps its old bits. Hence the explicit call.
  apr_file_perms_set(path.c_str(), ToAprPerms(perms));
  return 0;
}

// Opens the file for reading, so one that exists but may not be read counts as absent.
bool FileExists(const std::string& path) {
  PoolPtr pool = MakePool();
  if (!pool) return false;
  apr_file_t* file = nullptr;
  if (apr_file_open(&file, path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool.get()) !=
      APR_SUCCESS) {
    return false;
  }
  apr_file_close(file);
  return true;
}

int MakeDirs(const std::string& path, int32_t perms) {
  PoolPtr pool = MakePool();
  if (!pool) return -1;
  // A directory already there is a success and keeps the permissions it has.
  if (IsDirectory(path, pool.get())) return 0;
  apr_status_t rc = apr_dir_make_recursive(path.c_str(), ToAprPerms(perms), pool.get());
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_WARN, "create directory %s failed, %s", path.c_str(), AprErrorText(rc).c_str());
    return -1;
  }
  return 0;
}

int DoubleBackslashes(std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    out += c;
    if (c == '\\') out += c;
  }
  line.swap(out);
  return 0;
}

std::string AprErrorText(int status) {
  char buf[512];
  // Zero, APR's success value, gets the fixed text too; only positive codes reach apr_strerror.
  if (status <= 0) {
    std::snprintf(buf, sizeof(buf), "(%d)%s", status, "not defined error");
    return buf;
  }
  apr_strerror(static_cast<apr_status_t>(status), buf, sizeof(buf));
  return buf;
}

std::string HostOfUrl(const std::string& url) {
  size_t colon = url.find(':');
  std::string rest = (colon == std::string::npos || colon + 3 > url.size())
                         ? std::string()
                         : url.substr(colon + 3);
  size_t cut = rest.find(':');
  if (cut == std::string::npos) cut = rest.find('/');
  return cut == std::string::npos ? rest : rest.substr(0, cut);
}

int32_t RandomInRange(int32_t low, int32_t high) {
  if (low >= high) return low;
  InitApr();
  int32_t r = 0;
  apr_status_t rc = apr_generate_random_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "generate random value error...%s", AprErrorText(rc).c_str());
    return 0;
  }
  // 64-bit arithmetic: |INT32_MIN| and high - low do not fit in 32 bits.
  int64_t magnitude = r < 0 ? -static_cast<int64_t>(r) : r;
  int64_t span = static_cast<int64_t>(high) - low;
  // With low 5, high 8 and r -7, magnitude is 7, span is 3 and the result is 5 + 1 = 6.
  return static_cast<int32_t>(low + magnitude % span);
}

std::string FormatTimeUs(int64_t t) { return FormatLocal(t, true); }

std::string FormatTime(int64_t t) { return FormatLocal(t, false); }

std::vector<std::string> Split(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> tokens;
  if (text.empty() || delimiters.empty()) return tokens;
  size_t pos = text.find_first_not_of(delimiters);
  while (pos != std::string::npos) {
    size_t end = text.find_first_of(delimiters, pos);
    tokens.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // Skips the whole run of delimiters: for "a,,b" split at ",", the first token ends at 1 and
    // the next starts at 3. A token that reaches the end of text stops the loop.
    pos = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return tokens;
}

std::vector<std::string> SplitWords(const std::string& text, size_t count) {
  std::vector<std::string> words = Split(text, " ");
  // Gives exactly count entries, so callers may index up to count - 1: missing words become empty
  // strings and surplus ones are dropped.
  words.resize(count);
  return words;
}

void Trim(std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Text of blanks only has no first character to keep; past this check last is always found and
  // is at least first.
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(blanks);
  text = text.substr(first, last - first + 1);
}

}  // namespace common

// Linux implementation of the platform seam.
#include "platform/platform.h"

#include <iconv.h>
#include <langinfo.h>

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

// ---- Processes ---------------------------------------------------------------------------

// ---- Host facts --------------------------------------------------------------------------

// ---- Process resources (working set, CPU share) ------------------------------------------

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


// ---- Signals and process life --------------------------------------------------------------

// ---- Network -----------------------------------------------------------------------------

// ---- Trust store ---------------------------------------------------------------------------

// ---- Service -----------------------------------------------------------------------------

}  // namespace platform

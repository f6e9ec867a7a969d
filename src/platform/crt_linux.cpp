// Bounds-checked C runtime routines of the platform seam.
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {
constexpr int kEinval = 22;
constexpr int kErange = 34;
}  // namespace

int memcpy_s(void* dest, size_t dest_size, const void* src, size_t count) {
  // Checked before the pointers, so copying nothing succeeds even with null ones and leaves dest
  // untouched.
  if (count == 0) return 0;
  if (dest == nullptr) return kEinval;
  if (src == nullptr) {
    std::memset(dest, 0, dest_size);
    return kEinval;
  }
  // Nothing is copied in part: 10 bytes for a dest of 8 zero all 8 and return 34.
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
  // The terminating zero counts: "abc" needs a dest_size of 4; with 3, dest becomes the empty
  // text.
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
  // Formatting uses up a va_list, so it works on a copy and the caller's args stay usable.
  va_list copy;
  va_copy(copy, args);
  // The result is the length the whole text needs, not what was written; a cut shows by it
  // exceeding limit.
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
  // Needing 8 characters in a buffer of 8 already fails, as the zero has no room; the cut text is
  // then dropped.
  if (needed < 0 || static_cast<size_t>(needed) >= buf_size) {
    buf[0] = '\0';
    return -1;
  }
  return needed;
}

}  // namespace platform

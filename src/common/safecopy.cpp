/*
 * Puts logging wrappers around bounds-checked memory and string routines. Copying and formatting
 * go to the platform's versions, while filling is done here with volatile stores. The wrappers
 * change no result, so callers still have to test it.
 */
#include "common/safecopy.h"

#include "common/logger.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr size_t kMaxDestSize = 0x7FFFFFFF;
constexpr int kEinval = 22;
constexpr int kErange = 34;
// 34 | 128 = 162: the range error, marked to tell that the destination was filled all the same.
constexpr int kErangeFilled = kErange | 128;

// Byte stores through a volatile pointer are never dropped as dead stores.
void FillBytes(void* dest, int value, size_t count) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(dest);
  for (size_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(value);
}

int MemsetError(void* dest, size_t dest_size, int value) {
  // The size is tested before the pointer, so a null destination with size 0 gives 34, not 22.
  if (dest_size == 0 || dest_size > kMaxDestSize) return kErange;
  if (dest == nullptr) return kEinval;
  FillBytes(dest, value, dest_size);
  return kErangeFilled;
}

}  // namespace

int memset_s(void* dest, size_t dest_size, int value, size_t count) {
  // A count beyond the destination still overwrites all of it, so no old content survives the
  // error: count 10 with dest_size 8 fills 8 bytes and returns 162.
  if (dest_size > kMaxDestSize || dest == nullptr || count > dest_size) {
    return MemsetError(dest, dest_size, value);
  }
  FillBytes(dest, value, count);
  return 0;
}

int SafeMemcpy(void* dest, size_t dest_size, const void* src, size_t count) {
  int rc = platform::memcpy_s(dest, dest_size, src, count);
  if (rc != 0) LOG_PRINT(LOG_ERROR, "call function:memcpy_s failed, error code: %d", rc);
  return rc;
}

int SafeMemset(void* dest, size_t dest_size, int value, size_t count) {
  int rc = memset_s(dest, dest_size, value, count);
  if (rc != 0) LOG_PRINT(LOG_ERROR, "call function:memset_s failed, error code: %d", rc);
  return rc;
}

int SafeSnprintf(char* buf, size_t buf_size, size_t max_chars, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int rc = platform::vsnprintf_s(buf, buf_size, max_chars, fmt, args);
  va_end(args);
  // Only -1 counts as failure for the formatting calls; any other result is returned without a log
  // line, unlike the copy and fill wrappers, where every non-zero value is an error.
  if (rc == -1) LOG_PRINT(LOG_ERROR, "call function:snprintf_s failed, error code: %d", rc);
  return rc;
}

int SafeSprintf(char* buf, size_t buf_size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int rc = platform::vsprintf_s(buf, buf_size, fmt, args);
  va_end(args);
  if (rc == -1) LOG_PRINT(LOG_ERROR, "call function:sprintf_s failed, error code: %d", rc);
  return rc;
}

int SafeStrcpy(char* dest, size_t dest_size, const char* src) {
  int rc = platform::strcpy_s(dest, dest_size, src);
  if (rc != 0) LOG_PRINT(LOG_ERROR, "call function:strcpy_s failed, error code: %d", rc);
  return rc;
}

int SafeVsnprintf(char* buf, size_t buf_size, size_t max_chars, const char* fmt, va_list args) {
  int rc = platform::vsnprintf_s(buf, buf_size, max_chars, fmt, args);
  if (rc == -1) LOG_PRINT(LOG_ERROR, "call function:vsnprintf_s failed, error code: %d", rc);
  return rc;
}

}  // namespace common

// Bounds-checked copy, fill and format calls. Each wrapper calls its routine, logs one ERROR
// line naming the routine and its result when the routine fails, and passes the result on.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace common {

// The program's own fill: 0; 34 for a zero or oversized destination size; 22 for a null
// destination; 162 (34 | 128) when count exceeds the size, after filling dest_size bytes.
// The fill cannot be optimised away.
int memset_s(void* dest, size_t dest_size, int value, size_t count);

int SafeMemcpy(void* dest, size_t dest_size, const void* src, size_t count);
int SafeMemset(void* dest, size_t dest_size, int value, size_t count);
int SafeSnprintf(char* buf, size_t buf_size, size_t max_chars, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int SafeSprintf(char* buf, size_t buf_size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int SafeStrcpy(char* dest, size_t dest_size, const char* src);
int SafeVsnprintf(char* buf, size_t buf_size, size_t max_chars, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace common

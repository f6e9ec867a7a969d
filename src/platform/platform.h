// The seam between the agent and the operating system. Everything the agent needs from the
// system that is not plain C++ or one of its libraries goes through here; the Linux
// implementation lives in platform_linux.cpp. No system-specific types cross this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// ---- Bounds-checked C runtime routines --------------------------------------------------
// Result codes follow the C runtime's bounds-checking family (22 invalid argument, 34 range).
int memcpy_s(void* dest, size_t dest_size, const void* src, size_t count);
int strcpy_s(char* dest, size_t dest_size, const char* src);
// Formats at most max_chars characters plus a terminating zero; -1 when the text was cut
// (buffer then holds the first max_chars characters) or on a bad argument.
int vsnprintf_s(char* buf, size_t buf_size, size_t max_chars, const char* fmt, va_list args);
// Formats the whole text or nothing: -1 when text and terminating zero do not fit.
int vsprintf_s(char* buf, size_t buf_size, const char* fmt, va_list args);

// ---- Text --------------------------------------------------------------------------------
// Converts text in the locale's character set to UTF-8; empty on a conversion failure.
std::string LocaleToUtf8(const std::string& text);

// ---- Files and paths ---------------------------------------------------------------------
// Path separator of this system, and the texts that end directory constants.
constexpr char kPathSeparator = '/';

// ---- Processes ---------------------------------------------------------------------------

// ---- Host facts --------------------------------------------------------------------------

// ---- Process resources (working set, CPU share) ------------------------------------------
// Id of the calling process.
int32_t CurrentProcessId();
// Number of processors online, at least 1: a CPU share is a percentage of all of them.
int32_t OnlineProcessorCount();
// Working set (resident memory) of process pid in bytes; false when it cannot be read.
bool ProcessWorkingSetBytes(int32_t pid, uint64_t& bytes);
// Kernel plus user CPU time that process pid has used, in 100-ns units; false when it cannot
// be read.
bool ProcessCpuTime100ns(int32_t pid, uint64_t& time);
// The wall-clock time in 100-ns units since 1601-01-01, the scale of process times.
uint64_t SystemTime100ns();

// ---- Job scripts ---------------------------------------------------------------------------

// ---- Signals and process life --------------------------------------------------------------

// ---- Network -----------------------------------------------------------------------------

// ---- Trust store ---------------------------------------------------------------------------

// ---- Service -----------------------------------------------------------------------------

}  // namespace platform

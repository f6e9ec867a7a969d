// The seam between the agent and the operating system. Everything the agent needs from the
// system that is not plain C++ or one of its libraries goes through here; the Linux
// implementation lives in platform_linux.cpp. No system-specific types cross this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct apr_file_t;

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
// The processor facts as "\r\nKey=value" lines, the shape the host information parses:
// one "NumberOfLogicalProcessors=" line with the online processor count and one "Name="
// line with the first processor model. Empty when they cannot be read.
std::string CpuInfoText();
// The OS facts in the same shape: one "Version=" line with the kernel release.
std::string OsInfoText();
// The processor's address width as text ("64" on a 64-bit machine, "32" otherwise).
std::string AddressWidthText();
// The OS name reported to the masters ("Linux").
std::string OsName();
// Total physical memory in bytes; 0 when unknown.
uint64_t TotalMemoryBytes();

// ---- Process resources (working set, CPU share) ------------------------------------------

// ---- Job scripts ---------------------------------------------------------------------------
// How a job script of a given type runs on this system: the script file's extension and the
// program put in front of the script path on the command line (empty: the script runs itself).
struct JobScriptType {
  const char* extension;
  const char* launcher;
};
// The entry for a job's scriptType (exact, case-sensitive match); null for a type this system
// does not run.
const JobScriptType* FindJobScriptType(const std::string& script_type);
// The word naming this system in the refusal of a script type it does not run.
const char* JobSystemName();


// ---- Signals and process life --------------------------------------------------------------
// Takes an exclusive lock on the whole open file without waiting: 0, or the APR status of
// the failure (the lock is held elsewhere, also by another open of the file in this
// process). The lock belongs to this open file: closing other descriptors of the file does
// not release it, and programs this process starts do not inherit it.
int TryLockFile(apr_file_t* file);
// Releases the lock that TryLockFile took; closing the file releases it too.
void UnlockFile(apr_file_t* file);
// Makes SIGTERM end the process with exit code 0 after on_sigterm has run (on a thread of
// its own, not in signal context, so it may log). Call once, early in the process; 0, or -1
// when the handler could not be set up. Programs the process starts get the default action.
int ExitOnSigterm(void (*on_sigterm)());

// ---- Network -----------------------------------------------------------------------------

// ---- Trust store ---------------------------------------------------------------------------
// The CA bundle that TLS clients verify servers against: base_dir + "pki/ca.pem" when the
// installation has that file, else the empty text, meaning the system's trust store.
std::string CaBundlePath(const std::string& base_dir);

// ---- Service -----------------------------------------------------------------------------

}  // namespace platform

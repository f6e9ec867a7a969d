// A process's working set and CPU time, read from /proc, and how its own memory goes back to
// the system.
#include "platform/platform.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/linux_internal.h"

namespace platform {

namespace {

// The status file is a few KiB; its memory lines come early.
constexpr size_t kStatusBytes = 65536;

}  // namespace

bool ProcessWorkingSetBytes(int32_t pid, uint64_t& bytes) {
  std::string text;
  if (!ReadSystemFile("/proc/" + std::to_string(pid) + "/status", kStatusBytes, text)) {
    return false;
  }
  // A line "VmRSS:<blanks><kB> kB", never the first one (the name comes first).
  const std::string key = "\nVmRSS:";
  size_t at = text.find(key);
  if (at == std::string::npos) return false;
  unsigned long long kb = 0;
  if (std::sscanf(text.c_str() + at + key.size(), "%llu kB", &kb) != 1) return false;
  bytes = static_cast<uint64_t>(kb) * 1024;
  return true;
}

bool ProcessCpuTime100ns(int32_t pid, uint64_t& time) {
  ProcessStat stat;
  if (!ProcessStatOf(pid, stat)) return false;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  time = (stat.utime + stat.stime) * 10000000ULL / static_cast<unsigned long long>(ticks);
  return true;
}

void ReturnLargeBlocksWhenFreed(size_t bytes) {
  // A fixed threshold also stops the allocator from raising it after each large block freed,
  // which would let the next ones stay in its heaps.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace platform

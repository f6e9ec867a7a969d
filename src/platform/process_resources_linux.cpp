// A process's working set and CPU time, read from /proc, and how its own memory goes back to
// the system.
#include "platform/platform.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

bool ProcessWorkingSetBytes(int32_t pid, uint64_t& bytes) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
      bytes = static_cast<uint64_t>(kb) * 1024;
      found = true;
      break;
    }
  }
  std::fclose(file);
  return found;
}

bool ProcessCpuTime100ns(int32_t pid, uint64_t& time) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, file);
  std::fclose(file);
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and parentheses: count fields after the
  // last ')'. Field 3 (state) follows it; utime and stime are fields 14 and 15.
  const char* rest = std::strrchr(buf, ')');
  if (rest == nullptr) return false;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  int matched = std::sscanf(rest + 1,
                            " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                            &stime);
  if (matched != 2) return false;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  time = (utime + stime) * 10000000ULL / static_cast<unsigned long long>(ticks);
  return true;
}

void ReturnLargeBlocksWhenFreed(size_t bytes) {
  // A fixed threshold also stops the allocator from raising it after each large block freed,
  // which would let the next ones stay in its heaps.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace platform

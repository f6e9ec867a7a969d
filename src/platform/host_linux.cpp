// Host facts: processors, OS version, address width, memory.
#include "platform/platform.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace platform {

namespace {

// About 1.5 KiB per processor: room for thousands of them.
constexpr size_t kMaxCpuInfoBytes = 8 * 1024 * 1024;

// The value of a "key<tabs>: value" line of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& line) {
  // The first colon ends the key, so a value may hold further colons; a missing colon or a blank
  // value gives the empty text.
  size_t colon = line.find(':');
  if (colon == std::string::npos) return std::string();
  size_t start = line.find_first_not_of(" \t", colon + 1);
  return start == std::string::npos ? std::string() : line.substr(start);
}

// Only blanks may stand between key and first colon: "model" does not match "model name : X",
// because the first non-blank after it is the "n" of "name", not the colon.
bool LineHasKey(const std::string& line, const char* key) {
  size_t len = std::strlen(key);
  return line.compare(0, len, key) == 0 &&
         line.find_first_not_of(" \t", len) == line.find(':');
}

}  // namespace

std::string CpuInfoText() {
  std::string content;
  std::string err;
  if (ReadRegularFile("/proc/cpuinfo", kMaxCpuInfoBytes, content, err) != 0) {
    return std::string();
  }
  std::istringstream in(content);
  int processors = 0;
  std::string model;
  // Kept apart from the text, so that a first model with an empty value still counts as found and
  // later ones are ignored.
  bool have_model = false;
  std::string line;
  while (std::getline(in, line)) {
    if (LineHasKey(line, "processor")) {
      ++processors;
    } else if (!have_model && LineHasKey(line, "model name")) {
      model = CpuInfoValue(line);
      have_model = true;
    }
  }
  // A readable file without processor lines still reports 0; only a failed read gives the empty
  // text.
  std::string text = "\r\nNumberOfLogicalProcessors=" + std::to_string(processors) + "\r\n";
  if (have_model) text += "Name=" + model + "\r\n";
  return text;
}

std::string OsInfoText() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  return std::string("\r\nVersion=") + names.release + "\r\n";
}

std::string AddressWidthText() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  // Matches names such as x86_64 and aarch64, which uname takes from the kernel, not from how this
  // program was built.
  return std::strstr(names.machine, "64") != nullptr ? "64" : "32";
}

std::string OsName() { return "Linux"; }

uint64_t TotalMemoryBytes() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 are 16 GiB. Widening first
  // keeps the product in 64 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

int32_t OnlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which becomes 1 here, so callers may divide by the count.
  return count < 1 ? 1 : static_cast<int32_t>(count);
}

}  // namespace platform

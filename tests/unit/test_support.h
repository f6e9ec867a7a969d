// What several unit tests share: a fresh directory under /tmp for one test, removed with
// everything in it afterwards, small file helpers, and a look at whether a process has ended.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessera_test.XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing slash.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How many entries a directory holds.
inline size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir), end; it != end; ++it) ++n;
  return n;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes text to path, creating missing parent directories; mode applied when not 0.
inline void PutFile(const std::string& path, const std::string& text, mode_t mode = 0) {
  // Any directory name, blanks and quotes included.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mode != 0) chmod(path.c_str(), mode);
}

// True when the process has ended, whether or not its parent has collected it yet.
inline bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits up to 120 s (a busy machine may be slow) for every one of pids to end; false when one
// still runs then.
template <typename... Pids>
bool WaitUntilGone(Pids... pids) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(ProcessGone(pids) && ...)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True when the SigIgn line of a /proc/<pid>/status text shows a broken pipe ignored.
inline bool BrokenPipeIgnored(const std::string& status) {
  size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGPIPE - 1)) & 1ULL;
}

}  // namespace testing_support

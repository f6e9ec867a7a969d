// A fresh directory under /tmp for one test, removed with everything in it afterwards, and
// small file helpers that tests share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes text to path, creating missing parent directories; mode applied when not 0.
inline void PutFile(const std::string& path, const std::string& text, mode_t mode = 0) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  std::system(("mkdir -p '" + dir + "'").c_str());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mode != 0) chmod(path.c_str(), mode);
}

}  // namespace testing_support

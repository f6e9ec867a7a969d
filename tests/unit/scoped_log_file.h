// Sends the process-wide log into a fresh temporary file for the life of a test, so that the
// test can read the lines that the code under test wrote.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/logger.h"

class ScopedLogFile {
 public:
  explicit ScopedLogFile(const char* level = "debug") {
    char dir[] = "/tmp/unit_log.XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/test.log";
    common::Logger* logger = common::Singleton<common::Logger>::GetInstance();
    logger->SetLevel(level);  // before Open, so that the file starts empty
    logger->Open(path_);
  }
  ~ScopedLogFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  ScopedLogFile(const ScopedLogFile&) = delete;
  ScopedLogFile& operator=(const ScopedLogFile&) = delete;

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Has(const std::string& fragment) const {
    return Text().find(fragment) != std::string::npos;
  }

 private:
  std::string dir_;
  std::string path_;
};

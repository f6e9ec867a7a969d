// An exclusive, non-blocking lock on a file, held until Unlock or the end of the process.
// The watchdog holds one on bin/tesserad.lock so that one watchdog runs per installation.
// Used by one thread; the lock excludes other processes and other opens of the same file.
#pragma once

#include <memory>
#include <string>

struct apr_file_t;
struct apr_pool_t;

namespace common {

class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // 0 when the lock is now held by this object. -1 for an empty path or a lock this object
  // already holds (no log line), and when the file cannot be opened or someone else holds
  // the lock (logged at ERROR).
  int Lock();
  // Releases a held lock and closes the file; always 0.
  int Unlock();

 private:
  struct PoolDeleter {
    void operator()(apr_pool_t* pool) const;
  };

  apr_file_t* file_;  // open while the lock is held, else null; lives in pool_
  std::unique_ptr<apr_pool_t, PoolDeleter> pool_;
  const std::string path_;
};

}  // namespace common

#include "common/file_lock.h"

#include <apr_file_io.h>
#include <apr_pools.h>

#include "common/logger.h"
#include "common/startup.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr uint32_t kLockFilePerms = 0600;

}  // namespace

void FileLock::PoolDeleter::operator()(apr_pool_t* pool) const { apr_pool_destroy(pool); }

FileLock::FileLock(const std::string& path) : file_(nullptr), path_(path) {
  pool_.reset(CreatePool());
}

FileLock::~FileLock() { Unlock(); }

int FileLock::Lock() {
  if (path_.empty() || file_ != nullptr) return -1;
  if (!pool_) {
    LOG_PRINT(LOG_ERROR, "open file %s failed", path_.c_str());
    return -1;
  }
  apr_file_t* file = nullptr;
  std::string err;
  // Only a regular file of its own: a link to another file must not lose that file's content.
  if (platform::OpenRegularFile(path_, platform::FileAccess::kWrite, kLockFilePerms,
                                pool_.get(), &file, err) != 0) {
    LOG_PRINT(LOG_ERROR, "open file %s failed", path_.c_str());
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  // The file carries no content: every opener cuts it to zero length.
  apr_file_trunc(file, 0);
  apr_status_t rc = platform::TryLockFile(file);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "Error to lock file %s: %s", path_.c_str(), AprErrorText(rc).c_str());
    apr_file_close(file);
    return -1;
  }
  file_ = file;
  return 0;
}

int FileLock::Unlock() {
  if (file_ == nullptr) return 0;
  platform::UnlockFile(file_);
  apr_file_close(file_);
  file_ = nullptr;
  apr_pool_clear(pool_.get());
  return 0;
}

}  // namespace common

// Files: opening only regular files, private directories, atomic replacement, directory
// listings, file system space, locks on open files.
#include "platform/platform.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux_internal.h"

namespace platform {

std::string ErrnoText(const std::string& what, int err) {
  return what + " failed, " + std::strerror(err);
}

namespace {

// Writes all of content, going on after short writes and interrupted calls.
int WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Why an open of path (a "file" or "directory", what) failed: something of another kind than
// wanted (S_IFREG, S_IFDIR) is there, say a symbolic link, or the system's reason open_err.
std::string OpenFailureText(const std::string& what, const std::string& path, int open_err,
                            mode_t kind, const std::string& kind_name) {
  struct stat link_info;
  if (::lstat(path.c_str(), &link_info) == 0 && (link_info.st_mode & S_IFMT) != kind) {
    return "open " + what + " " + path + " failed, it is not a " + kind_name;
  }
  return ErrnoText("open " + what + " " + path, open_err);
}

// Opens path as a regular file (see OpenRegularFile); the descriptor, or -1 with err.
int OpenRegularFd(const std::string& path, FileAccess access, uint32_t perms, std::string& err) {
  err.clear();
  // Non-blocking only for the open itself: a FIFO would otherwise wait for a peer for ever.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  switch (access) {
    case FileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case FileAccess::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perms));
  if (fd < 0) {
    int open_err = errno;
    if (open_err == ENOENT && access == FileAccess::kRead) return -1;
    err = OpenFailureText("file", path, open_err, S_IFREG, "regular file");
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    err = "open file " + path + " failed, it is not a regular file";
    return -1;
  }
  int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    err = ErrnoText("set blocking mode of " + path, errno);
    ::close(fd);
    return -1;
  }
  // Also for a file that existed: its bits may have been widened meanwhile.
  if (access != FileAccess::kRead && ::fchmod(fd, static_cast<mode_t>(perms)) != 0) {
    err = ErrnoText("set permissions of " + path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenRegularFile(const std::string& path, FileAccess access, uint32_t perms,
                    apr_pool_t* pool, apr_file_t** file, std::string& err) {
  int fd = OpenRegularFd(path, access, perms, err);
  if (fd < 0) return -1;
  apr_int32_t apr_flags = APR_FOPEN_READ;
  if (access == FileAccess::kWrite) apr_flags = APR_FOPEN_READ | APR_FOPEN_WRITE;
  if (access == FileAccess::kAppend) apr_flags = APR_FOPEN_WRITE | APR_FOPEN_APPEND;
  apr_os_file_t os_file = fd;
  if (apr_os_file_put(file, &os_file, apr_flags, pool) != APR_SUCCESS) {
    ::close(fd);
    err = "open file " + path + " failed, no memory";
    return -1;
  }
  return 0;
}

int ReadRegularFile(const std::string& path, size_t max_bytes, std::string& content,
                    std::string& err) {
  int fd = OpenRegularFd(path, FileAccess::kRead, 0, err);
  if (fd < 0) return -1;
  const std::string too_large =
      "read file " + path + " failed, it is larger than " + std::to_string(max_bytes) + " bytes";
  // The size refuses a large (or sparse) file before any of it is read; the count while
  // reading covers files that grow meanwhile and those that report no size, as /proc does.
  struct stat info;
  if (::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    err = too_large;
    return -1;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoText("read file " + path, errno);
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - text.size()) {
      ::close(fd);
      err = too_large;
      return -1;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  content = std::move(text);
  return 0;
}

int MakePrivateDirectory(const std::string& path, std::string& err) {
  err.clear();
  // A trailing slash would make the open below follow a symbolic link after all.
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = ErrnoText("create directory " + dir, errno);
    return -1;
  }
  // The bits are set through the open directory, so that a name swapped meanwhile cannot
  // turn the change onto another file.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = OpenFailureText("directory", dir, errno, S_IFDIR, "directory");
    return -1;
  }
  struct stat info;
  int rc = 0;
  if (::fstat(fd, &info) != 0) {
    err = ErrnoText("read the state of " + dir, errno);
    rc = -1;
  } else if (info.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    err = ErrnoText("take over directory " + dir, errno);
    rc = -1;
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    err = ErrnoText("set permissions of " + dir, errno);
    rc = -1;
  }
  ::close(fd);
  return rc;
}

namespace {

int WriteFileAndRename(const std::string& path, const std::string& content, uint32_t mode,
                       bool sync, std::string& err) {
  size_t sep = path.find_last_of('/');
  std::string dir = sep == std::string::npos ? std::string(".") : path.substr(0, sep + 1);
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  // Hidden, in the same directory: rename only replaces atomically within one file system.
  std::string tmp = (sep == std::string::npos ? std::string() : dir) + "." + name + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  // Close-on-exec: a child started by another thread meanwhile must not hold it open.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    err = ErrnoText("create temporary file " + tmp, errno);
    return -1;
  }
  tmp.assign(tmpl.data());
  int rc = WriteAll(fd, content);
  std::string step = "write file " + tmp;
  if (rc == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    rc = errno;
    step = "set permissions of " + tmp;
  }
  // The data must be on disk before the name points at it, or a power loss could leave an
  // empty file under the old name.
  if (rc == 0 && sync && ::fsync(fd) != 0) {
    rc = errno;
    step = "sync file " + tmp;
  }
  if (::close(fd) != 0 && rc == 0) {
    rc = errno;
    step = "close file " + tmp;
  }
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
    rc = errno;
    step = "rename " + tmp + " to " + path;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    err = ErrnoText(step, rc);
    return -1;
  }
  if (!sync) return 0;
  // Makes the rename itself durable; the new file is already in place if this fails.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

}  // namespace

int ReplaceFile(const std::string& path, const std::string& content, uint32_t mode,
                std::string& err) {
  return WriteFileAndRename(path, content, mode, /*sync=*/true, err);
}

int ReplaceFileUnsynced(const std::string& path, const std::string& content, uint32_t mode,
                        std::string& err) {
  return WriteFileAndRename(path, content, mode, /*sync=*/false, err);
}

DirectoryListing::~DirectoryListing() { Close(); }

int DirectoryListing::Open(const std::string& path, std::string& err) {
  Close();
  dir_ = ::opendir(path.c_str());
  if (dir_ == nullptr) {
    err = ErrnoText("open directory " + path, errno);
    return -1;
  }
  return 0;
}

size_t DirectoryListing::Next(size_t max_names,
                              const std::function<void(std::string_view name)>& visit) {
  size_t handed = 0;
  while (dir_ != nullptr && handed < max_names) {
    const struct dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      Close();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name);
    ++handed;
  }
  return handed;
}

void DirectoryListing::Close() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
}

int64_t RegularFileSize(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

int RemoveFile(const std::string& path, std::string& err) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    err = ErrnoText("remove " + path, errno);
    return -1;
  }
  return 0;
}

int FileSystemSpace(const std::string& path, FileSystemRoom& room) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return -1;
  room.available_bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  room.total_bytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  room.available_files = info.f_favail;
  room.total_files = info.f_files;
  room.block_size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  return 0;
}

namespace {

// Open-file-description locks: unlike classic record locks they conflict between two opens
// in one process and survive the closing of another descriptor of the same file.
int SetFileLock(apr_file_t* file, short type) {
  apr_os_file_t fd = -1;
  if (apr_os_file_get(&fd, file) != APR_SUCCESS || fd < 0) return APR_EBADF;
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return APR_FROM_OS_ERROR(errno);
  }
  return APR_SUCCESS;
}

}  // namespace

int TryLockFile(apr_file_t* file) { return SetFileLock(file, F_WRLCK); }

void UnlockFile(apr_file_t* file) { SetFileLock(file, F_UNLCK); }

}  // namespace platform

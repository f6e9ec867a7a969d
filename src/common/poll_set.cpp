#include "common/poll_set.h"

#include <apr_poll.h>
#include <apr_pools.h>

#include <cstdlib>

#include "common/logger.h"
#include "common/startup.h"
#include "common/utils.h"

namespace common {

namespace {

constexpr apr_uint32_t kPollsetSize = 1000;
constexpr apr_interval_time_t kPollTimeoutUs = 30000;
constexpr apr_int16_t kEvents = APR_POLLIN | APR_POLLERR;

apr_pollfd_t SocketDescriptor(apr_socket_t* socket) {
  apr_pollfd_t fd{};
  fd.desc_type = APR_POLL_SOCKET;
  fd.reqevents = kEvents;
  fd.desc.s = socket;
  fd.client_data = socket;
  return fd;
}

apr_pollfd_t FileDescriptor(apr_file_t* file) {
  apr_pollfd_t fd{};
  fd.desc_type = APR_POLL_FILE;
  fd.reqevents = kEvents;
  fd.desc.f = file;
  fd.client_data = file;
  return fd;
}

// Texts of one table's log lines.
struct Texts {
  const char* already;
  const char* added;
  const char* add_error;
  const char* missing;
  const char* deleted;
  const char* delete_error;
};

constexpr Texts kSocketTexts = {
    "socket already in poolset",         "add tcp connection to pollset ok, left:%d",
    "add tcp connection to pollset error.", "no socket to delete in poolset",
    "delete tcp connection from pollset ok, left:%d", "delete tcp connection from pollset error."};
constexpr Texts kFileTexts = {"fd already in poolset",        "add fd to pollset ok, left:%d",
                              "add fd to pollset error.",     "no fd to delete in poolset",
                              "delete fd from pollset ok, left:%d", "delete fd from pollset error."};

template <typename Key>
int32_t AddEntry(apr_pollset_t* pollset, std::map<Key*, PollEventBase*>& table, Key* key,
                 PollEventBase* handler, const apr_pollfd_t& fd, const Texts& texts) {
  if (table.count(key) != 0) {
    LOG_PRINT(LOG_WARN, "%s", texts.already);
    return -1;
  }
  apr_status_t rc = apr_pollset_add(pollset, &fd);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_WARN, "Error info : %s", AprErrorText(rc).c_str());
    LOG_PRINT(LOG_ERROR, "%s", texts.add_error);
    return -1;
  }
  table[key] = handler;
  LOG_PRINT(LOG_DEBUG, texts.added, static_cast<int>(table.size()));
  return 0;
}

template <typename Key>
int32_t DelEntry(apr_pollset_t* pollset, std::map<Key*, PollEventBase*>& table, Key* key,
                 const apr_pollfd_t& fd, const Texts& texts) {
  auto found = table.find(key);
  if (found == table.end()) {
    LOG_PRINT(LOG_WARN, "%s", texts.missing);
    return -1;
  }
  apr_status_t rc = apr_pollset_remove(pollset, &fd);
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_WARN, "Error info : %s", AprErrorText(rc).c_str());
    LOG_PRINT(LOG_ERROR, "%s", texts.delete_error);
    return -1;
  }
  table.erase(found);
  LOG_PRINT(LOG_DEBUG, texts.deleted, static_cast<int>(table.size()));
  return 0;
}

}  // namespace

PollSet::PollSet() : pool_(nullptr), pollset_(nullptr) {
  pool_ = CreatePool();
  // Other threads may be running: end without running exit handlers under their feet.
  if (CreatePollset() != 0) std::_Exit(1);
}

PollSet::~PollSet() {
  if (pollset_ != nullptr) apr_pollset_destroy(pollset_);
  if (pool_ != nullptr) apr_pool_destroy(pool_);
  pollset_ = nullptr;
  pool_ = nullptr;
}

int32_t PollSet::CreatePollset() {
  apr_status_t rc =
      pool_ != nullptr ? apr_pollset_create(&pollset_, kPollsetSize, pool_, 0) : APR_ENOPOOL;
  if (rc != APR_SUCCESS) {
    pollset_ = nullptr;
    LOG_PRINT(LOG_WARN, "Error info : %s", AprErrorText(rc).c_str());
    LOG_PRINT(LOG_ERROR, "create pollset error.");
    return -1;
  }
  return 0;
}

int32_t PollSet::AddSocket(apr_socket_t* socket, PollEventBase* handler) {
  return AddEntry(pollset_, sockets_, socket, handler, SocketDescriptor(socket), kSocketTexts);
}

int32_t PollSet::DelSocket(apr_socket_t* socket) {
  return DelEntry(pollset_, sockets_, socket, SocketDescriptor(socket), kSocketTexts);
}

int32_t PollSet::AddFile(apr_file_t* file, PollEventBase* handler) {
  return AddEntry(pollset_, files_, file, handler, FileDescriptor(file), kFileTexts);
}

int32_t PollSet::DelFile(apr_file_t* file) {
  return DelEntry(pollset_, files_, file, FileDescriptor(file), kFileTexts);
}

int32_t PollSet::Poll() {
  apr_int32_t num = 0;
  const apr_pollfd_t* ready = nullptr;
  apr_status_t rc = apr_pollset_poll(pollset_, kPollTimeoutUs, &num, &ready);
  if (rc != APR_SUCCESS) {
    if (!APR_STATUS_IS_TIMEUP(rc) && !APR_STATUS_IS_EINTR(rc)) {
      LOG_PRINT(LOG_ERROR, "Poll error ...");
    }
    return 0;
  }
  for (apr_int32_t i = 0; i < num; ++i) {
    void* key = ready[i].client_data;
    // A handler may remove its own entry: look each key up afresh.
    auto socket = sockets_.find(static_cast<apr_socket_t*>(key));
    if (socket != sockets_.end()) {
      socket->second->OnEvent();
      continue;
    }
    auto file = files_.find(static_cast<apr_file_t*>(key));
    if (file != files_.end()) file->second->OnEvent();
  }
  return num;
}

}  // namespace common

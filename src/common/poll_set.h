// The worker's readiness loop: an APR pollset and the handlers of its sockets and files.
// One instance per process (Singleton<PollSet>), used on the worker's main thread only.
#pragma once

#include <cstdint>
#include <map>

struct apr_pool_t;
struct apr_pollset_t;
struct apr_socket_t;
struct apr_file_t;

namespace common {

// A handler of a registered socket or file; it knows its own descriptor.
class PollEventBase {
 public:
  virtual ~PollEventBase() = default;
  // Called on the polling thread when the descriptor is readable or in error. The result is
  // ignored by the pollset.
  virtual int32_t OnEvent() = 0;
};

class PollSet {
 public:
  // Ends the process with exit code 1 when the pollset cannot be created: the worker is of
  // no use without it, and the watchdog starts a new one.
  PollSet();
  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // Registers a socket for readability and errors. The handler must stay alive and remove
  // the socket before it goes away. 0, or -1 (already registered, APR failure).
  int32_t AddSocket(apr_socket_t* socket, PollEventBase* handler);
  // 0, or -1 (not registered, APR failure; the entry then stays).
  int32_t DelSocket(apr_socket_t* socket);
  int32_t AddFile(apr_file_t* file, PollEventBase* handler);
  int32_t DelFile(apr_file_t* file);

  // Waits at most 30 ms and runs the handlers of what became ready, on the calling thread.
  // Returns the number of ready descriptors (0 after a time-out or an error).
  int32_t Poll();

 private:
  int32_t CreatePollset();

  apr_pool_t* pool_;
  apr_pollset_t* pollset_;
  std::map<apr_socket_t*, PollEventBase*> sockets_;
  std::map<apr_file_t*, PollEventBase*> files_;
};

}  // namespace common

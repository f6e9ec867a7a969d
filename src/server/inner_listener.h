// The worker's local control endpoint: a TCP listener on the loopback address, served on the
// main thread through the pollset. Each connection carries one control request frame and gets
// at most one reply; every refusal just closes the connection. Nothing here waits on a client:
// connections are accepted, read and answered as the pollset finds them ready, at most
// kMaxConnections are held at once, together they hold at most about kMaxHeldBytes, and one
// that has not got its request in (or its reply out) within 3 s is closed. One instance per
// worker (Singleton<InnerListener>), main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net_worker.h"
#include "common/poll_set.h"
#include "common/tlv_package.h"
#include "server/control_commands.h"
#include "server/control_connection.h"

namespace server {

class InnerListener : public common::PollEventBase {
 public:
  // Connections held at once; beyond it the oldest is closed.
  static constexpr size_t kMaxConnections = 256;
  // Bytes held by all connections together, requests so far and replies not yet taken;
  // beyond it the oldest connection holding any is closed. Well under the worker's default
  // memory limit, so that no crowd of clients can make the worker end itself.
  static constexpr size_t kMaxHeldBytes = 16 * 1024 * 1024;

  // Microseconds since the epoch.
  using Clock = std::function<int64_t()>;

  // The system clock and kMaxHeldBytes.
  InnerListener();
  // For tests: another clock (read for each connection's deadlines), another byte bound and
  // other functions.
  InnerListener(Clock clock, size_t max_held_bytes,
                const std::vector<std::pair<const char*, CmdFunc>>& functions =
                    ControlFunctions());
  // Closes every connection and removes the listening socket from the pollset.
  ~InnerListener() override;
  InnerListener(const InnerListener&) = delete;
  InnerListener& operator=(const InnerListener&) = delete;

  // Listens on ip:port (backlog kMaxConnections, never waiting) and registers with the pollset. 0, or -1 (logged) with no
  // socket left open, so that Init can be called again.
  int32_t Init(const std::string& ip, uint16_t port);

  // The listening socket is readable: accepts what is waiting (without waiting itself) and
  // reads the requests that are already there. 0, or -1 when an accept failed. Called by
  // PollSet::Poll.
  int32_t OnEvent() override;

  // Once per main-loop pass, after the poll: continues replies, closes connections past their
  // deadline and frees the ones that ended.
  void CheckConnections();

  // Runs one complete request frame: fills reply and returns true when a function was found;
  // false (logged) on a refusal, which is answered by closing the connection.
  bool Serve(const common::TLVPackage& request, ControlReply& reply);

  // Connections held now, ended ones not counted.
  size_t OpenConnections() const;

  // Called by a connection whose held bytes went from before to after. When the sum grew
  // past the bound, closes the oldest connections holding bytes (WARN each) until it fits
  // again; the caller may be among them.
  void HeldChanged(size_t before, size_t after);
  // Sum of what the connections hold.
  size_t HeldBytes() const { return held_bytes_; }

  // The listener's clock, for the connections' deadlines.
  int64_t Now() const { return clock_(); }

 private:
  Clock clock_;
  size_t max_held_bytes_;
  size_t held_bytes_ = 0;
  common::NetWorker listener_;
  // Filled by the constructor, only read afterwards.
  std::map<std::string, CmdFunc> commands_;
  // Oldest first. Ended connections stay until CheckConnections, so that no socket is freed
  // while the pollset may still hold it among its ready ones.
  std::list<std::unique_ptr<ControlConnection>> connections_;
};

}  // namespace server

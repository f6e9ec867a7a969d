// The control tool's client of the daemon's local control listener: one connection, one
// request, one reply, printed on standard output. One instance per process, main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net_worker.h"

namespace common {
class JsonValue;
}  // namespace common

namespace agent {

class InnerClient : public common::NetWorker {
 public:
  // Prints the part of a reply that belongs to one function; always 0.
  using PrintFunc = int (*)(const common::JsonValue& reply);

  // Fills the printer table with the seven functions the daemon serves.
  InnerClient();
  InnerClient(const InnerClient&) = delete;
  InnerClient& operator=(const InnerClient&) = delete;

  // Opens a TCP connection to host:port; the exchange that follows (the request sent, the
  // reply received) must end within timeout_sec of it, however the peer paces its bytes.
  // 0, or -1 with the reason printed and no socket left open.
  int Connect(const std::string& host, uint16_t port, int32_t timeout_sec);

  // Sends the request for func with args, receives the reply and prints it (peer text with
  // its control characters escaped). Closes the connection in every case. 0, or -1 with the
  // reason printed; a reply not complete by the deadline is a receive error.
  int Call(const std::string& func, const std::string& args);

  // The printers, one per function.
  static int PrintSetLogLevel(const common::JsonValue& reply);
  static int PrintLogLevel(const common::JsonValue& reply);
  static int PrintConfig(const common::JsonValue& reply);
  static int PrintStatus(const common::JsonValue& reply);
  static int PrintAgentInfo(const common::JsonValue& reply);
  static int PrintJobs(const common::JsonValue& reply);
  static int PrintProcessInfo(const common::JsonValue& reply);

 private:
  // The socket's time-out becomes what is left until deadline_: 0, or -1 once none is left.
  int32_t LimitToDeadline();

  // Filled by the constructor, read-only afterwards.
  std::map<std::string, PrintFunc> printers;
  int64_t deadline_ = 0;  // microseconds since the epoch; set by Connect
};

}  // namespace agent

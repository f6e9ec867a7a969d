// The worker's local control endpoint: a TCP listener on the loopback address, served on the
// main thread through the pollset. Each connection carries one control request frame; the
// named control function writes the one reply, and every refusal just closes the connection.
// One instance per worker (Singleton<InnerListener>), main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net_worker.h"
#include "common/poll_set.h"

namespace server {

class InnerListener : public common::PollEventBase {
 public:
  // A control function: builds its reply document from args, sends it on conn and returns
  // 0, or -1 when sending failed.
  using CmdFunc = int32_t (*)(common::NetWorker* conn, const std::string& args);

  InnerListener();
  // Removes the listening socket from the pollset when it is open.
  ~InnerListener() override;

  // Listens on ip:port (backlog 10, 3 s time-out) and registers with the pollset. 0, or -1
  // (logged) with no socket left open, so that Init can be called again.
  int32_t Init(const std::string& ip, uint16_t port);

  // Serves one connection: accepts it, reads one request frame and runs its function.
  // 0 when a function was looked up, -1 on an earlier refusal. Called by PollSet::Poll.
  int32_t OnEvent() override;

 private:
  // Runs the request in payload on conn; -1 when the request is refused before the lookup.
  int32_t Dispatch(common::NetWorker* conn, const std::string& payload);

  common::NetWorker listener_;
  // Filled by the constructor, only read afterwards.
  std::map<std::string, CmdFunc> commands_;
};

}  // namespace server

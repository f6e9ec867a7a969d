// States of a websocket link to a job server: the daemon's link and the control tool's
// progress sender share them, and GetStatus shows them as ConnectState.
#pragma once

#include <cstdint>

namespace common {

enum CONNECT_STATE : int32_t {
  STATE_IDLE = 0,        // no connection; also after every destruction of the connection
  STATE_CONNECTING = 1,  // a client connection to a candidate was started
  STATE_CONNECTED = 2,   // the websocket handshake has completed
};

}  // namespace common

/*
 * Builds a stream position from two platform counts: 500 bytes taken and 20 unacked give written
 * 520 and acked 500.
 */
#include "common/wire_state.h"

#include "platform/platform.h"

namespace common {

WireState SocketWire(intptr_t socket) {
  WireState state;
  state.unacked = platform::SocketBytesUnacked(socket);
  if (state.unacked < 0) return state;
  const int64_t taken = platform::SocketBytesTaken(socket);
  if (taken < 0) return state;
  state.written = taken + state.unacked;
  state.acked = taken;
  return state;
}

}  // namespace common

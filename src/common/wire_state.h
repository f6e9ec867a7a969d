// Where a connection's outgoing stream stands in the system: what was handed to it, and what
// the peer's side has acknowledged of that.
#pragma once

#include <cstdint>

namespace common {

// written: the bytes handed to the system on this connection so far; acked: of them, those
// the job server's side has acknowledged (through a relay: acknowledged on the relay's
// connection to the proxy). Both on one counter whose origin means nothing: only differences
// and comparisons do. unacked: bytes handed to the system and not acknowledged yet (through a
// relay, written less acked). -1 each where unknown (no connection, or a kernel without the
// count: through a relay, all of them); with acked unknown, unacked 0 still says that
// everything written is acknowledged.
struct WireState {
  int64_t written = -1;
  int64_t acked = -1;
  int64_t unacked = -1;
};

// The outgoing stream of the connected TCP socket (the system's handle), acknowledged by its
// direct peer. A few system calls. Any thread; the counts stand still only while no other
// thread writes to the socket.
WireState SocketWire(intptr_t socket);

}  // namespace common

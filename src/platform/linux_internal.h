// Helpers that several Linux sources of the platform seam share. Private to src/platform:
// nothing above the seam includes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// "<what> failed, <the system's text for err>".
std::string ErrnoText(const std::string& what, int err);

// Starts args[0] with args, the usual signals (kDefaultSignals) at their default action,
// no signal blocked and no descriptor beyond the standard streams; own_session: in a session
// of its own, its streams on the null device; stdout_fd (when not -1) becomes its standard
// output. Gives its id in pid. 0 or the error number.
int Spawn(const std::vector<std::string>& args, bool own_session, pid_t& pid,
          int stdout_fd = -1);

// The monotonic clock in milliseconds.
int64_t MonotonicMs();
// ms as a time-out that poll takes (capped at the largest int).
int PollTimeout(int64_t ms);

}  // namespace platform

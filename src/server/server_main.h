// The worker role of the daemon.
#pragma once

#include <cstdint>

namespace server {

// Runs the worker; returns -1 when its start fails, otherwise runs until the process ends.
// watchdog_pid: the watchdog that started this process, which the worker ends with (0: none
// known, then whichever process is its parent).
int ServerMain(int argc, const char* const* argv, int32_t watchdog_pid);

}  // namespace server

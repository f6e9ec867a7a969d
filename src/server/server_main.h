// The worker role of the daemon.
#pragma once

namespace server {

// Runs the worker; returns -1 when its start fails, otherwise runs until the process ends.
int ServerMain(int argc, const char* const* argv);

}  // namespace server

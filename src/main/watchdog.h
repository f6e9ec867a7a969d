// The watchdog role of the daemon: registers the machine and keeps the worker child running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the watchdog with the daemon's own arguments; returns the process's exit code.
int RunWatchdog(int argc, const char* const* argv);

// The child loop: keeps one child per agent name running, each started as argv (argv[0] the
// program, null-terminated) with agent_mode set to its name, copies the children's output
// into the log and restarts a child that ends abnormally. Returns when every child has ended
// normally (at once for no agents). Main thread of the watchdog.
void KeepAgentsRunning(const char* const* argv, const std::vector<std::string>& agents);

// The worker's side of the watchdog's watch: the id of the watchdog that started this process,
// taken out of the environment (so that nothing the worker starts sees it); 0 when the process
// was not started by a watchdog. The daemon entry reads it and hands it to the worker.
int32_t TakeWatchdogPid();

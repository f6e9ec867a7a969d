// The watchdog role of the daemon: registers the machine and keeps the worker child running.
#pragma once

// Runs the watchdog with the daemon's own arguments; returns the process's exit code.
int RunWatchdog(int argc, const char* const* argv);

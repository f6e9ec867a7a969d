#include "main/watchdog.h"

// Placeholder until the watchdog lands.
int RunWatchdog(int /*argc*/, const char* const* /*argv*/) { return 0; }

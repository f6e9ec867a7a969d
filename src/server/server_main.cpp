#include "server/server_main.h"

namespace server {

// Placeholder until the worker lands.
int ServerMain(int /*argc*/, const char* const* /*argv*/) { return -1; }

}  // namespace server

// Process start-up shared by the programs: APR initialisation and the build's version.
#pragma once

#include <string>

struct apr_pool_t;

namespace common {

// Initialises APR once per process and registers its termination at exit. 0 on success,
// -1 on failure (a later call tries again). Call on the main thread before other threads exist.
int InitApr();

// A new APR pool without parent, APR set up first; null when it cannot be made, which the
// caller reports in the failure of what needed the pool. The caller destroys it. Logs
// nothing, so that the logger itself can use it. Any thread once APR is set up.
apr_pool_t* CreatePool();

// The version of this build, "1.0.2".
std::string GetVersion();

// "Agent version:" followed by GetVersion(); printed for -v and parsed by the control tool.
std::string GetVersionText();

}  // namespace common

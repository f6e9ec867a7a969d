// Process start-up shared by the programs: APR initialisation and the build's version.
#pragma once

#include <string>

namespace common {

// Initialises APR once per process and registers its termination at exit. 0 on success,
// -1 on failure (a later call tries again). Call on the main thread before other threads exist.
int InitApr();

// The version of this build, "1.0.2".
std::string GetVersion();

// "Agent version:" followed by GetVersion(); printed for -v and parsed by the control tool.
std::string GetVersionText();

}  // namespace common

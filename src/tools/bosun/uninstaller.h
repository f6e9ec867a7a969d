// Action 2 of the control tool: runs the installation's bin/uninstall_tessera.sh with its
// error output joined to its output, for at most 60 s, and reports the course as progress
// lines. One instance per process (Singleton<Uninstaller>); main thread only.
#pragma once

namespace agent {

class Uninstaller {
 public:
  // 0 when the script ran and ended with exit code 0; -1 when it could not be started, ended
  // with another code or was ended at the deadline.
  int Run();
};

}  // namespace agent

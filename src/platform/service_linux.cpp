// The service's unit file and the service manager.
#include "platform/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux_internal.h"

namespace platform {

namespace {

constexpr const char* kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};

std::string SystemctlPath() {
  for (const char* path : kSystemctlPaths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::string();
}

// Runs the service manager's control program with args; 0 when it succeeded, 0 too where
// there is none.
int RunSystemctl(const std::vector<std::string>& args, std::string& err) {
  std::string program = SystemctlPath();
  if (program.empty()) return 0;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  pid_t pid = 0;
  int rc = Spawn(argv, false, pid);
  if (rc != 0) {
    err = ErrnoText(line, rc);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      err = ErrnoText("wait for " + line, errno);
      return -1;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    err = line + " failed";
    return -1;
  }
  return 0;
}

// The service manager runs (the system was booted with it), so it can start, stop and reload.
bool ServiceManagerRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

// Stops and disables the service name when its unit file is in the manager's directory.
int DisableInstalledService(const std::string& dir, const std::string& name,
                            const std::string& unit_path, std::string& err) {
  if (dir != ServiceUnitDir() || ::access(unit_path.c_str(), F_OK) != 0) return 0;
  std::vector<std::string> args{"disable"};
  if (ServiceManagerRuns()) args.push_back("--now");
  args.push_back(name + ".service");
  return RunSystemctl(args, err);
}

int ReloadServiceManager(const std::string& dir, std::string& err) {
  if (dir != ServiceUnitDir() || !ServiceManagerRuns()) return 0;
  return RunSystemctl({"daemon-reload"}, err);
}

}  // namespace

std::string ServiceUnitDir() { return "/etc/systemd/system/"; }

int InstallService(const std::string& dir, const std::string& name, const std::string& text,
                   std::string& err) {
  const std::string unit_path = dir + name + ".service";
  if (DisableInstalledService(dir, name, unit_path, err) != 0) return -1;
  if (ReplaceFile(unit_path, text, 0644, err) != 0) return -1;
  if (ReloadServiceManager(dir, err) != 0) return -1;
  if (dir != ServiceUnitDir()) return 0;
  return RunSystemctl({"enable", name + ".service"}, err);
}

int RemoveService(const std::string& dir, const std::string& name, std::string& err) {
  const std::string unit_path = dir + name + ".service";
  if (DisableInstalledService(dir, name, unit_path, err) != 0) return -1;
  if (::unlink(unit_path.c_str()) != 0 && errno != ENOENT) {
    err = ErrnoText("remove " + unit_path, errno);
    return -1;
  }
  return ReloadServiceManager(dir, err);
}

}  // namespace platform

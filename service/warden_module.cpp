#include "warden_module.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "unit_template.h"

namespace {

constexpr const char* kServiceName = "tesseradservice";
constexpr int64_t kWatchIntervalMs = 30000;
// How long the start and the stop wait for ended daemons to let go of their lock and port.
constexpr int kEndWaitMs = 10000;
constexpr const char* kProgramPlaceholder = "@WARDEN_PROGRAM@";

// Overrides that only tests set: the daemon's directory, the watch interval, the directory
// that the unit file goes to.
constexpr const char* kBinDirVariable = "TESSERA_WARDEN_BIN_DIR";
constexpr const char* kWatchMsVariable = "TESSERA_WARDEN_WATCH_MS";
constexpr const char* kUnitDirVariable = "TESSERA_WARDEN_UNIT_DIR";

std::string Setting(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string WithSeparator(std::string dir) {
  if (dir.empty() || dir.back() != platform::kPathSeparator) dir += platform::kPathSeparator;
  return dir;
}

std::string AgentBinDir() { return WithSeparator(Setting(kBinDirVariable, kAgentBinDir)); }

int64_t WatchIntervalMs() {
  int64_t ms = std::strtoll(Setting(kWatchMsVariable, "").c_str(), nullptr, 10);
  return ms > 0 ? ms : kWatchIntervalMs;
}

enum class Switch { kNone, kService, kRegServer, kUnregServer };

bool SameWordIgnoringCase(const char* word, const char* name) {
  for (; *word != '\0' && *name != '\0'; ++word, ++name) {
    if (std::tolower(static_cast<unsigned char>(*word)) !=
        std::tolower(static_cast<unsigned char>(*name))) {
      return false;
    }
  }
  return *word == '\0' && *name == '\0';
}

// The name of a switch argument, or null for an argument that is no switch.
const char* SwitchName(const char* arg) {
  return arg != nullptr && (arg[0] == '-' || arg[0] == '/') ? arg + 1 : nullptr;
}

// The registration switches come first, whatever their place; then the service switch.
Switch FindSwitch(int argc, const char* const* argv) {
  struct Named {
    const char* name;
    Switch what;
  };
  static constexpr Named kRegistration[] = {{"UnregServer", Switch::kUnregServer},
                                            {"RegServer", Switch::kRegServer},
                                            {"UnregServerPerUser", Switch::kUnregServer},
                                            {"RegServerPerUser", Switch::kRegServer}};
  for (int i = 1; i < argc; ++i) {
    const char* name = SwitchName(argv[i]);
    if (name == nullptr) continue;
    for (const Named& known : kRegistration) {
      if (SameWordIgnoringCase(name, known.name)) return known.what;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* name = SwitchName(argv[i]);
    if (name != nullptr && SameWordIgnoringCase(name, "Service")) return Switch::kService;
  }
  return Switch::kNone;
}

// The program's path as the unit's command line quotes it.
std::string QuotedProgram(const std::string& program) {
  std::string quoted;
  for (char c : program) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted;
}

std::string UnitText(const std::string& program) {
  std::string text = kUnitTemplate;
  size_t at = text.find(kProgramPlaceholder);
  if (at != std::string::npos) {
    text.replace(at, std::string(kProgramPlaceholder).size(), QuotedProgram(program));
  }
  return text;
}

}  // namespace

CwardenModule::CwardenModule()
    : unit_dir_(WithSeparator(Setting(kUnitDirVariable, platform::ServiceUnitDir()))),
      watch_interval_ms_(WatchIntervalMs()),
      watch_on_(false) {}

int CwardenModule::WinMain(int argc, const char* const* argv) {
  switch (FindSwitch(argc, argv)) {
    case Switch::kService:
      return RegisterAppId(true) == 0 ? 0 : 1;
    case Switch::kRegServer:
    case Switch::kUnregServer:
      return RegisterAppId(false) == 0 ? 0 : 1;
    case Switch::kNone:
      break;
  }
  // Before anything starts: a stop request from here on is handled by the loop.
  platform::CatchStopRequests();
  PreMessageLoop();
  RunMessageLoop();
  return 0;
}

int CwardenModule::RegisterAppId(bool service) {
  std::string err;
  if (!service) {
    if (platform::RemoveService(unit_dir_, kServiceName, err) == 0) return 0;
    std::fprintf(stderr, "remove service %s failed: %s\n", kServiceName, err.c_str());
    return -1;
  }
  std::string program = platform::ProgramPath();
  if (program.empty()) {
    std::fprintf(stderr, "install service %s failed: program path unknown\n", kServiceName);
    return -1;
  }
  if (platform::InstallService(unit_dir_, kServiceName, UnitText(program), err) == 0) return 0;
  std::fprintf(stderr, "install service %s failed: %s\n", kServiceName, err.c_str());
  return -1;
}

void CwardenModule::PreMessageLoop() {
  KillAgentProcesses();
  StartAgentProcess();
  watch_on_ = true;
}

void CwardenModule::RunMessageLoop() {
  // The stop request and the ticks come through this one thread, so no tick runs once the
  // stop has begun.
  while (!platform::WaitForStopRequest(watch_interval_ms_)) {
    if (watch_on_) AgentWatchTimerProc();
  }
  OnStop();
}

void CwardenModule::OnStop() {
  watch_on_ = false;
  KillAgentProcesses();
}

void CwardenModule::KillAgentProcesses() {
  platform::EndProcessesNamed(kAgentImageName, kEndWaitMs);
}

bool StartAgentProcess() {
  return platform::StartDetached(AgentBinDir() + kAgentImageName) == 0;
}

void AgentWatchTimerProc() {
  // A running watchdog keeps its worker itself; -1 (no process list) starts nothing either.
  if (platform::CountProcessesNamed(kAgentImageName) == 0) StartAgentProcess();
}

// How job scripts of each type run here.
#include "platform/platform.h"

#include <string>

namespace platform {

namespace {

struct NamedScriptType {
  const char* name;
  JobScriptType type;
};

// VBS has no interpreter here and is refused; BAT jobs are this system's shell scripts.
constexpr NamedScriptType kJobScriptTypes[] = {
    {"PYTHON", {".py", "python3 "}},
    {"BAT", {".sh", ""}},
    {"POWER_SHELL", {".ps1", "pwsh -File "}},
};

}  // namespace

const JobScriptType* FindJobScriptType(const std::string& script_type) {
  for (const NamedScriptType& entry : kJobScriptTypes) {
    if (script_type == entry.name) return &entry.type;
  }
  return nullptr;
}

const char* JobSystemName() { return "linux"; }

}  // namespace platform

// The permission check in front of every fixed command line that the daemon and the control
// tool run, and the shell-metacharacter check of job arguments. One instance per process
// (Singleton<CmdGuard>); its sets never change after construction, so any thread may ask.
#pragma once

#include <set>
#include <string>

namespace common {

class CmdGuard {
 public:
  // Allows commands under the configuration's base directory as it is at this moment: the
  // configuration must be initialised before the first command runs.
  CmdGuard();
  // Allows commands under base_dir (an empty one allows none by path).
  explicit CmdGuard(const std::string& base_dir);

  // False when cmd holds ";", "`", ".." or one of the system's command chaining texts
  // (platform::CommandChainTexts) anywhere, or when its first word (up to the first
  // blank, after trimming) is neither under the base directory nor, after its last "/", one
  // of the allowed command names. Only the first word is judged.
  bool IsAllowed(const std::string& cmd) const;
  // False when text holds any of | ; < > & ` $ ( ) ^ !
  bool HasNoShellMeta(const std::string& text) const;
  // False when text holds "..".
  bool HasNoDotDot(const std::string& text) const;

 private:
  static std::set<std::string> ForbiddenParts();
  static bool ContainsAny(const std::string& text, const std::set<std::string>& parts);

  const std::set<std::string> allowed_names_;
  const std::set<std::string> forbidden_parts_;
  const std::set<std::string> allowed_prefixes_;
  const std::set<std::string> shell_metas_;
};

}  // namespace common

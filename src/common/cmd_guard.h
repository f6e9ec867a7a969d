// The permission check in front of every fixed command line that the daemon and the control
// tool run, and the shell-metacharacter check of job arguments. One instance per process
// (Singleton<CmdGuard>); its sets never change after construction, so any thread may ask.
#pragma once

#include <set>
#include <string>
#include <vector>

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
  // The same rule for a command given as its arguments, each of which reaches the program
  // whole (quoted, so that chaining texts inside an argument stay plain text, and operators
  // given as arguments of their own are the caller's): false when any argument holds ";",
  // "`" or "..", or when the first (the program) is neither under the base directory nor one
  // of the allowed command names.
  bool IsAllowed(const std::vector<std::string>& argv) const;
  // False when text holds any of | ; < > & ` $ ( ) ^ ! or a NUL.
  bool HasNoShellMeta(const std::string& text) const;
  // False when text holds "..".
  bool HasNoDotDot(const std::string& text) const;

 private:
  // The program word: under the base directory, or an allowed name after its last "/".
  bool IsAllowedProgram(std::string word) const;
  static std::set<std::string> ForbiddenParts();
  static bool ContainsAny(const std::string& text, const std::set<std::string>& parts);

  const std::set<std::string> allowed_names_;
  const std::set<std::string> forbidden_parts_;
  const std::set<std::string> argument_parts_;  // forbidden inside an argument
  const std::set<std::string> allowed_prefixes_;
  const std::set<std::string> shell_metas_;
};

}  // namespace common

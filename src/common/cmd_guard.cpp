/*
 * Commands are judged by plain text search first and by their program word second. Both IsAllowed
 * forms end in IsAllowedProgram but search with different sets, since only the line form also
 * refuses the platform's chaining texts. HasNoShellMeta and HasNoDotDot are separate checks that
 * IsAllowed does not call.
 */
#include "common/cmd_guard.h"

#include "common/config.h"
#include "common/singleton.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

CmdGuard::CmdGuard() : CmdGuard(Singleton<Config>::GetInstance()->GetBaseDir()) {}

CmdGuard::CmdGuard(const std::string& base_dir)
    : allowed_names_{"ps",   "cd",        "wmic",       "uname", "cat", "head",     "find",
                     "sleep", "dmidecode", "powershell", "sc",    "for", "tasklist"},
      forbidden_parts_(ForbiddenParts()),
      argument_parts_{";", "`", ".."},
      allowed_prefixes_{base_dir},
      shell_metas_{"|", ";", "<", ">", "&", "`", "$", "(", ")", "^", "!"} {}

std::set<std::string> CmdGuard::ForbiddenParts() {
  std::set<std::string> parts{";", "`", ".."};
  for (const std::string& text : platform::CommandChainTexts()) parts.insert(text);
  return parts;
}

bool CmdGuard::ContainsAny(const std::string& text, const std::set<std::string>& parts) {
  for (const std::string& part : parts) {
    // An empty part is found in every text, so one in a set would refuse everything.
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

bool CmdGuard::IsAllowed(const std::string& cmd) const {
  if (ContainsAny(cmd, forbidden_parts_)) return false;
  std::string word = cmd;
  Trim(word);
  // Without a blank the whole text is the word. A tab inside does not end it, so "ps", a tab and
  // "-e" do not count as "ps".
  return IsAllowedProgram(word.substr(0, word.find(' ')));
}

bool CmdGuard::IsAllowed(const std::vector<std::string>& argv) const {
  // Must come before front(), which is undefined on an empty vector.
  if (argv.empty()) return false;
  for (const std::string& arg : argv) {
    if (ContainsAny(arg, argument_parts_)) return false;
  }
  return IsAllowedProgram(argv.front());
}

bool CmdGuard::IsAllowedProgram(std::string word) const {
  for (const std::string& prefix : allowed_prefixes_) {
    // An empty prefix would match every word, so it is skipped.
    if (!prefix.empty() && word.compare(0, prefix.size(), prefix) == 0) return true;
  }
  size_t slash = word.rfind('/');
  if (slash != std::string::npos) word = word.substr(slash + 1);
  // "/usr/bin/ps" is looked up as "ps", case-sensitively; a word ending in "/" becomes empty and
  // is refused.
  return allowed_names_.count(word) > 0;
}

bool CmdGuard::HasNoShellMeta(const std::string& text) const {
  // A NUL would silently end the argument where the command line is handed on.
  if (text.find('\0') != std::string::npos) return false;
  return !ContainsAny(text, shell_metas_);
}

bool CmdGuard::HasNoDotDot(const std::string& text) const {
  return text.find("..") == std::string::npos;
}

}  // namespace common

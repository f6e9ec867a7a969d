// The command interpreter: command lines, command pipes, shell lines.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/linux_internal.h"

namespace platform {

namespace {

// Texts that the interpreter takes literally when they stand bare.
bool IsPlainWord(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    if (!std::isalnum(c) && std::strchr("_@%+=:,./-", c) == nullptr) return false;
  }
  return true;
}

// A redirection or list operator given as an argument of its own ("2>&1", ">>", "|", "&&"):
// command lines of the programs use them on purpose.
bool IsOperator(const std::string& arg) {
  static const std::regex kOperator(R"(^([0-9]?(>|>>|<)(&[0-9])?|\||\|\||&|&&)$)");
  return std::regex_match(arg, kOperator);
}

}  // namespace

std::string ShellCommandLine(const char* const* argv) {
  std::string line;
  // One program by its path and no list or pipe operator: the interpreter hands its process
  // over to the program, so the child's pid is the program's and a signal sent to the child
  // (an operator's kill, the service's stop) reaches the program itself.
  bool single_program = argv != nullptr && argv[0] != nullptr && argv[0][0] == '/';
  for (size_t i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    std::string arg = argv[i];
    if (i > 0) line += ' ';
    if (IsPlainWord(arg)) {
      line += arg;
      continue;
    }
    if (IsOperator(arg)) {
      if (arg.find_first_of("&|") != std::string::npos && arg.find('>') == std::string::npos) {
        single_program = false;
      }
      line += arg;
      continue;
    }
    // Everything else is quoted, so that the interpreter neither splits nor expands it (blanks,
    // "*", "~", "$", "#", backslashes): the program receives exactly this argument. Inside
    // single quotes every character is literal; a quote itself is closed, escaped, reopened.
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return single_program ? "exec " + line : line;
}

std::vector<std::string> CommandChainTexts() {
  // Under /bin/sh a command substitution, a line end, a pipe, a list or background operator
  // and a redirection each run or redirect something the first word does not name.
  return {"$(", "\n", "|", "&", "<", ">"};
}

namespace {

// The children of the open command pipes, to be collected when their pipe closes.
std::mutex g_pipe_mutex;
std::map<std::FILE*, pid_t> g_pipe_children;  // guarded by g_pipe_mutex

}  // namespace

std::FILE* OpenCommandPipe(const std::string& cmd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = -1;
  int rc = Spawn({"/bin/sh", "-c", cmd}, false, pid, fds[1]);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return nullptr;
  }
  std::FILE* pipe = ::fdopen(fds[0], "r");
  if (pipe == nullptr) {
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_pipe_mutex);
  g_pipe_children[pipe] = pid;
  return pipe;
}

int CloseCommandPipe(std::FILE* pipe) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> guard(g_pipe_mutex);
    auto it = g_pipe_children.find(pipe);
    if (it != g_pipe_children.end()) {
      pid = it->second;
      g_pipe_children.erase(it);
    }
  }
  if (pipe != nullptr) std::fclose(pipe);
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunShellLine(const std::string& line) {
  // The command pipe's child starts clean (default signal actions, no inherited descriptors);
  // what it prints is read and dropped so that it never waits on a full pipe.
  std::FILE* pipe = OpenCommandPipe(line);
  if (pipe == nullptr) return -1;
  char buf[4096];
  while (std::fread(buf, 1, sizeof(buf), pipe) > 0) {
  }
  return CloseCommandPipe(pipe);
}

}  // namespace platform

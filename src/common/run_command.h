// The two runners of the programs' fixed command lines. Both ask the permission check first
// (CmdGuard) and give out "not permit" with -1 when it refuses. They block the calling thread.
#pragma once

#include <string>

namespace common {

// Runs cmd as a child process for at most timeout seconds, collecting at most 65536 bytes of
// its standard output (its standard error is read and dropped); a child past either limit is killed with its whole process group. 0
// with the trimmed output in out; -1 on refusal, start failure, non-zero exit code, too much
// output or time-out, with out then unchanged (but for refusal) and the reason in the log.
int RunCommand(const std::string& cmd, std::string& out, int timeout);

// Runs cmd through the command pipe and waits for it to end, without a time-out. 0 with the
// trimmed first 8192 bytes of its output (up to a zero byte) in out, whatever its exit code;
// -1 when refused or when it cannot be started (out then unchanged).
int RunSimple(const std::string& cmd, std::string& out);

}  // namespace common

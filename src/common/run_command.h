// The two runners of the programs' fixed command lines. Both ask the permission check first
// (CmdGuard) and give out "not permit" with -1 when it refuses. They block the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace common {

class ProcessWorker;

// Runs cmd as a child process for at most timeout seconds, collecting at most 65536 bytes of
// its standard output (its standard error is read and dropped); a child past either limit is killed with its whole process group. 0
// with the trimmed output in out; -1 on refusal, start failure, non-zero exit code, too much
// output or time-out, with out then unchanged (but for refusal) and the reason in the log.
int RunCommand(const std::string& cmd, std::string& out, int timeout);

// The child run under RunCommand, without the permission check: start starts the child in the
// given worker (0 or an APR status). Polls it every 10 ms, collecting its output, for at most
// timeout_us; a child past the deadline, or past max_output bytes (0: no cap), is killed with
// its process group. command names it in the log lines. 0 with the whole output, untrimmed,
// when it ended with exit code 0; -1 otherwise (out unchanged).
int RunChild(const std::function<int(ProcessWorker&)>& start, const std::string& command,
             int64_t timeout_us, size_t max_output, std::string& out);

// Runs cmd through the command pipe and waits for it to end, without a time-out. 0 with the
// trimmed first 8192 bytes of its output (up to a zero byte) in out, whatever its exit code;
// the rest of its output is read and dropped, so the command runs to its end. -1 when refused
// or when it cannot be started (out then unchanged).
int RunSimple(const std::string& cmd, std::string& out);
// The same for a command given as its arguments: each reaches the program as one argument,
// unexpanded, whatever blanks or shell characters it holds (operators such as "&&" given as
// arguments of their own stay operators). The permission check judges the arguments.
int RunSimple(const std::vector<std::string>& argv, std::string& out);

// The command interpreter's line for argv, every argument kept whole (see above).
std::string CommandLineOf(const std::vector<std::string>& argv);

}  // namespace common

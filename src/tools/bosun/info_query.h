// Action 3: asks the masters whether they know this agent and prints their verdict, "true" or
// "false". Main thread only; every failure goes to the tool's log only.
#pragma once

#include <string>
#include <vector>

namespace common {
class SockAddress;
}

namespace agent {

class InfoQuery {
 public:
  // Up to three passes over the masters, 3 s apart, until one gives a verdict.
  void Run();
  // One pass: each master in configured order, through each configured proxy in order (or
  // directly when none is configured), until one answers exactly "true" or "false". 0 when a
  // verdict was printed, -1 otherwise.
  int CheckOnce();
  // The request body: agent id, crc, inner IP, proxy region, project and instance uuid as
  // compact JSON. Always 0.
  int BuildBody(std::string& body);
  // Logs and prints a verdict and returns 0; -1, printing nothing, for any other text.
  int HandleResponse(const std::string& verdict);

  // True for exactly "true" or "false".
  static bool IsVerdict(const std::string& text);

 private:
  // The steps of one pass. Each master in configured order until one answers a verdict:
  // 0 with it, or -1 (each failure logged).
  int AskMasters(const std::string& body, std::string& verdict);
  // One transfer to master, directly or through each proxy in turn until one completes: 0
  // with the answer's text, or -1 (logged).
  int PostToMaster(const std::string& master, const std::string& body,
                   const std::vector<common::SockAddress>& proxies, std::string& answer);
  // Prints and logs the verdict: 0, or -1 (logged) for a text that is none.
  int ReportVerdict(const std::string& verdict);
};

}  // namespace agent

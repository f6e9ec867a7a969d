// Action 0: one call of a function of the running daemon, named by option -e, with its reply
// printed on standard output. Main thread only.
#pragma once

#include <string>

namespace agent {

class FuncCaller {
 public:
  // Calls the function of the options on 127.0.0.1 at the options' port. 0 when the answer
  // was printed, -1 (the reason printed) otherwise.
  int Run();

  // Splits "name args" at its first blank: the name before it, everything after it as the
  // arguments (further blanks kept). Without a blank the whole text is the name.
  static void SplitFunction(const std::string& text, std::string& name, std::string& args);
};

}  // namespace agent

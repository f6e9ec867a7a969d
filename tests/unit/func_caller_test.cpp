/*
 * Checks that a command text is cut at its first blank, with every later blank kept in the
 * arguments.
 */
#include "tools/bosun/func_caller.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FuncCallerTest, SplitsAtTheFirstBlankOnly) {
  struct Case {
    const char* text;
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"GetStatus", "GetStatus", ""},
      {"SetLogLevel debug", "SetLogLevel", "debug"},
      {"SetLogLevel  debug", "SetLogLevel", " debug"},
      {"GetJobs a b ", "GetJobs", "a b "},
      {" GetStatus", "", "GetStatus"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand, so a result that should be empty must really be cleared.
    std::string name = "x";
    std::string args = "y";
    agent::FuncCaller::SplitFunction(c.text, name, args);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(args, c.args);
  }
}

}  // namespace

/*
 * Checks how the bosun command line is turned into CtlOptions: defaults, both ways to write an
 * option, number ranges, required pairs and the base directory taken from the program path. Nearly
 * all tests go through ParseArgs, which builds an argv, calls Parse and returns its result with
 * what it printed. Parse answers 0 or -1, except for -h, which ends the process. Each case uses
 * new options, because Parse stores its findings in the object.
 */
#include "tools/bosun/ctl_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/singleton.h"

namespace {

// What one Parse call returned and what it wrote to standard output, where its error messages go.
struct Parsed {
  int rc;
  std::string out;
};

// Parses args (the program path first) into options, with what Parse printed.
Parsed ParseArgs(agent::CtlOptions& options, const std::vector<const char*>& args) {
  // Copied so that the null pointer that ends an argv can be added; the count passed to Parse
  // leaves it out.
  std::vector<const char*> argv(args);
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  int rc = options.Parse(static_cast<int>(args.size()), argv.data());
  return {rc, ::testing::internal::GetCapturedStdout()};
}

constexpr const char* kProgram = "/opt/tesserad/bin/bosun";

TEST(CtlOptionsTest, DefaultsBeforeAnyOption) {
  agent::CtlOptions options;
  EXPECT_EQ(options.action(), 0);
  EXPECT_EQ(options.wait_sec(), 60);
  EXPECT_EQ(options.app_id(), "tessera_console");
  // The default port comes from the shared Config and not from a number of its own, so the two are
  // compared with each other.
  EXPECT_EQ(options.port(),
            common::Singleton<common::Config>::GetInstance()->GetLocalListenPort());
  EXPECT_EQ(options.root_dir(), "");
  EXPECT_EQ(options.function(), "");
}

TEST(CtlOptionsTest, ReadsEveryOptionInEitherForm) {
  agent::CtlOptions options;
  // Mixes joined forms (-a1, -p40000) with separate ones. Action 1 is an upgrade, which is
  // accepted here because both -v and -r are present.
  Parsed p = ParseArgs(options, {kProgram, "-a1", "-v", "2.0.1", "-r", "https://repo/x", "-w",
                                 "15", "-p40000", "-e", "SetLogLevel debug", "-s", "app-7",
                                 "-j", "job-9"});
  ASSERT_EQ(p.rc, 0) << p.out;
  EXPECT_EQ(options.action(), 1);
  EXPECT_EQ(options.version(), "2.0.1");
  EXPECT_EQ(options.repo_url(), "https://repo/x");
  EXPECT_EQ(options.wait_sec(), 15);
  EXPECT_EQ(options.port(), 40000);
  EXPECT_EQ(options.function(), "SetLogLevel debug");
  EXPECT_EQ(options.app_id(), "app-7");
  EXPECT_EQ(options.job_id(), "job-9");
  EXPECT_EQ(options.root_dir(), "/opt/tesserad/");
}

TEST(CtlOptionsTest, ParsingStopsAtTheFirstWordThatIsNoOption) {
  agent::CtlOptions options;
  // The word "debug" belongs to no option and ends the parsing, so -p is never read and the port
  // keeps its default. A function with arguments therefore has to be one quoted word.
  Parsed p = ParseArgs(options, {kProgram, "-e", "SetLogLevel", "debug", "-p", "40000"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(options.function(), "SetLogLevel");
  EXPECT_NE(options.port(), 40000);
}

TEST(CtlOptionsTest, NumbersReadLikeAtoi) {
  struct Case {
    std::vector<const char*> args;
    int32_t action;
    int32_t wait_sec;
  };
  // Text without a number gives 0 and trailing letters are dropped. A negative wait becomes 0, and
  // 99999999999 is held at INT32_MAX instead of wrapping around.
  const Case cases[] = {
      {{kProgram, "-a", "x"}, 0, 60},
      {{kProgram, "-a", "3junk"}, 3, 60},
      {{kProgram, "-w", "-5"}, 0, 0},
      {{kProgram, "-w", "1"}, 0, 1},
      {{kProgram, "-a", "99999999999", "-w", "99999999999"}, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + std::string(" ") + c.args[2]);
    agent::CtlOptions options;
    ASSERT_EQ(ParseArgs(options, c.args).rc, 0);
    EXPECT_EQ(options.action(), c.action);
    EXPECT_EQ(options.wait_sec(), c.wait_sec);
  }
}

TEST(CtlOptionsTest, RefusesUnknownLettersAndMissingArguments) {
  // In the last case the unknown -q must stop the parsing before -h is reached, as -h would end
  // the test program.
  const std::vector<std::vector<const char*>> cases = {
      {kProgram, "-x"}, {kProgram, "-e"}, {kProgram, "-a", "0", "-p"}, {kProgram, "-q", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    agent::CtlOptions options;
    EXPECT_EQ(ParseArgs(options, args).rc, -1);
  }
}

TEST(CtlOptionsTest, PortIsANumberFrom1To65535) {
  struct Case {
    const char* text;
    int32_t port;  // 0: refused
  };
  // Unlike the other numbers, a port must consist of digits from end to end. 70000 would become
  // 4464 if it were cut to 16 bits, so the range is checked on the full value. A leading zero does
  // not mean octal: 040000 is 40000.
  const Case cases[] = {
      {"1", 1},       {"65535", 65535}, {"040000", 40000}, {"0", 0},     {"65536", 0},
      {"70000", 0},   {"-1", 0},        {"99999999999", 0}, {"abc", 0},  {"", 0},
      {"4464junk", 0}, {" 80", 0},      {"+80", 0},         {"0x50", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-p '") + c.text + "'");
    agent::CtlOptions options;
    Parsed p = ParseArgs(options, {kProgram, "-p", c.text, "-e", "GetLogLevel"});
    if (c.port != 0) {
      EXPECT_EQ(p.rc, 0);
      EXPECT_EQ(options.port(), c.port);
      EXPECT_EQ(p.out, "");
    } else {
      EXPECT_EQ(p.rc, -1);
      EXPECT_EQ(p.out, "error: port must be a number from 1 to 65535\n");
    }
  }
}

TEST(CtlOptionsTest, UpgradeNeedsVersionAndRepository) {
  // Each case gives one half of the pair and lacks the other.
  const std::vector<std::vector<const char*>> cases = {
      {kProgram, "-a", "1", "-v", "2.0"}, {kProgram, "-a", "1", "-r", "https://r"}};
  for (const auto& args : cases) {
    agent::CtlOptions options;
    Parsed p = ParseArgs(options, args);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.out, "error: version or repo_url can not empty\n");
  }
}

TEST(CtlOptionsTest, BaseDirectoryIsBeforeTheLastBin) {
  struct Case {
    const char* program;
    const char* action;
    int rc;
    const char* root_dir;
    const char* out;
  };
  // The cut is made at the last "bin/" in the path, not at a whole directory name:
  // /opt/tesserad/xbin/bosun gives /opt/tesserad/x/. An earlier /srv/bin-x is passed over, and a
  // relative bin/bosun gives an empty base, which is no error. A path without "bin/" is refused
  // for action 0, but accepted for -1, which needs no base.
  const Case cases[] = {
      {"/opt/tesserad/bin/bosun", "0", 0, "/opt/tesserad/", ""},
      {"/srv/cabinet/tesserad/bin/bosun", "3", 0, "/srv/cabinet/tesserad/", ""},
      {"/srv/bin-x/a/bin/bosun", "2", 0, "/srv/bin-x/a/", ""},
      {"/opt/tesserad/xbin/bosun", "0", 0, "/opt/tesserad/x/", ""},
      {"bin/bosun", "0", 0, "", ""},
      {"/opt/tesserad/bosun", "0", -1, "", "wrong program:/opt/tesserad/bosun\n"},
      // Actions outside 0 to 3 take no base directory at all.
      {"/opt/tesserad/bin/bosun", "7", 0, "", ""},
      {"/opt/tesserad/bosun", "-1", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " -a " + c.action);
    agent::CtlOptions options;
    Parsed p = ParseArgs(options, {c.program, "-a", c.action});
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(options.root_dir(), c.root_dir);
    EXPECT_EQ(p.out, c.out);
  }
}

TEST(CtlOptionsTest, HelpPrintsUsageAndEndsWithZero) {
  const char* argv[] = {kProgram, "-h", nullptr};
  // Parse ends the process on -h, so it runs in a child that EXPECT_EXIT starts and watches.
  EXPECT_EXIT(
      {
        agent::CtlOptions options;
        options.Parse(2, argv);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CtlOptionsTest, UsageNamesTheProgram) {
  const char* argv[] = {"/x/bin/bosun", nullptr};
  ::testing::internal::CaptureStdout();
  agent::CtlOptions::Usage(argv);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the very start of the text.
  EXPECT_EQ(out.rfind("Usage: /x/bin/bosun\n", 0), 0u);
  EXPECT_NE(out.find("\nEx: /x/bin/bosun -e GetLogLevel\n\nFuncs: \n"), std::string::npos);
  EXPECT_EQ(out.find("-p"), std::string::npos);
  // Pins the length of the help: adding or removing a line means changing this number, and -p is
  // deliberately not among the options shown.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 19);
}

}  // namespace

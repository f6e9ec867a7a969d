/*
 * Exercises the shared helpers for files, text, random numbers, time and error texts, mostly at
 * their edges: empty input, reversed ranges, the smallest and largest integers, bad bytes. File
 * tests work on real paths below a temporary directory and read the result back. The random tests
 * check ranges and rough frequencies rather than exact draws, so they do not depend on one
 * generator's sequence.
 */
#include "common/utils.h"

#include <apr_time.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// A path needs a slash with a name after it; otherwise the call returns -1 and the error text
// quotes the path, or says that it is empty.
TEST(WriteFile, RefusesPathsWithoutFileName) {
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {"", "filename is empty"},
      {"plainname", "filename:plainname is wrong"},
      {"/tmp/dir/", "filename:/tmp/dir/ is wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    EXPECT_EQ(common::WriteFile("x", c.path, err, "root", 0x600), -1);
    EXPECT_EQ(err, c.err);
  }
}

TEST(WriteFile, CreatesMissingParentsAndReplacesContent) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/file.txt";
  std::string err;
  ASSERT_EQ(common::WriteFile("a much longer first content", path, err, "root", 0x600), 0);
  // The second text is shorter on purpose: if the old content were not cut off, its tail would
  // still follow "short".
  ASSERT_EQ(common::WriteFile("short", path, err, "root", 0x600), 0);
  EXPECT_EQ(ReadFile(path), "short");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is passed in hex, as APR's permission flags are, one hex digit for each octal one:
  // 0x600 comes out as octal 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(common::FileExists(path));
  EXPECT_FALSE(common::FileExists(dir.path() + "/nothing"));
  EXPECT_EQ(common::MakeDirs(dir.path() + "/x/y", 0x755), 0);
  // A directory that already exists counts as success, so callers may repeat the call.
  EXPECT_EQ(common::MakeDirs(dir.path() + "/x/y", 0x755), 0);
}

TEST(Text, SplitTrimAndBackslashes) {
  using V = std::vector<std::string>;
  // Empty pieces are dropped, and in the next check each character of the second argument
  // separates on its own. With no separators the result is empty, not the whole text.
  EXPECT_EQ(common::Split(",a,,b,", ","), (V{"a", "b"}));
  EXPECT_EQ(common::Split("a:b", ",:"), (V{"a", "b"}));
  EXPECT_EQ(common::Split("", ","), V{});
  EXPECT_EQ(common::Split("abc", ""), V{});
  // The result is filled up with empty strings to the count asked for, so all three places can be
  // read.
  EXPECT_EQ(common::SplitWords("one  two", 3), (V{"one", "two", ""}));

  const struct {
    std::string in;
    std::string out;
  } trims[] = {{" \t \t", ""}, {" a b\r\n", "a b"}, {"", ""}, {"x", "x"}};
  for (const auto& c : trims) {
    std::string s = c.in;
    common::Trim(s);
    EXPECT_EQ(s, c.out);
  }
  std::string line = "C:\\a\\b";
  EXPECT_EQ(common::DoubleBackslashes(line), 0);
  EXPECT_EQ(line, "C:\\\\a\\\\b");
}

TEST(Text, HostOfUrl) {
  EXPECT_EQ(common::HostOfUrl("https://h:8443/v1/x"), "h");
  EXPECT_EQ(common::HostOfUrl("https://h/v1/x"), "h");
  EXPECT_EQ(common::HostOfUrl("https://h"), "h");
}

// The upper bound is excluded. An empty or reversed range gives the lower bound back.
TEST(Random, InRange) {
  for (int i = 0; i < 2000; ++i) {
    int32_t v = common::RandomInRange(60, 120);
    ASSERT_GE(v, 60);
    ASSERT_LT(v, 120);
  }
  EXPECT_EQ(common::RandomInRange(5, 5), 5);
  EXPECT_EQ(common::RandomInRange(7, 3), 7);
  for (int i = 0; i < 200; ++i) {
    // The width of this range, 4294967295, does not fit in 32 signed bits, so the computation has
    // to be wider.
    int32_t v = common::RandomInRange(INT_MIN, INT_MAX);
    ASSERT_LT(v, INT_MAX);
  }
}

// Every order of three items comes up, each item kept once, and the empty and one-item lists
// stay as they are.
TEST(Random, ShuffleDrawsEveryOrder) {
  // A fixed seed makes the counts below repeatable on a given C library.
  std::srand(7);
  std::map<std::vector<int>, int> seen;
  for (int i = 0; i < 600; ++i) {
    std::vector<int> items{1, 2, 3};
    common::ShuffleWithRand(items);
    ++seen[items];
  }
  EXPECT_EQ(seen.size(), 6u);
  // 600 shuffles over 6 orders average 100 each; more than 50 leaves room for chance but catches a
  // strong bias.
  for (const auto& order : seen) EXPECT_GT(order.second, 50) << order.first[0];
  std::vector<int> none;
  common::ShuffleWithRand(none);
  EXPECT_TRUE(none.empty());
  std::vector<int> one{4};
  common::ShuffleWithRand(one);
  EXPECT_EQ(one, std::vector<int>{4});
}

TEST(Time, LocalTimeTexts) {
  std::tm tm = {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // Lets mktime decide whether daylight saving applies, so the test holds in any local time zone.
  tm.tm_isdst = -1;
  int64_t t = static_cast<int64_t>(std::mktime(&tm)) * 1000000;
  // The digits after the dot are the plain count of microseconds without leading zeros: 1500 gives
  // .1500 and 5 gives .5.
  EXPECT_EQ(common::FormatTimeUs(t + 1500), "2024-03-05 07:08:09.1500");
  EXPECT_EQ(common::FormatTimeUs(t + 5), "2024-03-05 07:08:09.5");
  EXPECT_EQ(common::FormatTime(t + 1500), "2024-03-05 07:08:09");
  EXPECT_FALSE(common::FormatTimeUs(-1).empty());
}

TEST(Text, ErrorTextsAndNumbers) {
  EXPECT_EQ(common::AprErrorText(-5), "(-5)not defined error");
  EXPECT_EQ(common::AprErrorText(0), "(0)not defined error");
  EXPECT_FALSE(common::AprErrorText(2).empty());
  // The smallest value is written as a subtraction because its positive counterpart does not fit
  // in a long long literal.
  EXPECT_EQ(common::Int64ToString(-9223372036854775807LL - 1), "-9223372036854775808");
}

// Job output: under the C locale a service runs with, UTF-8 passes unchanged, and a stray or
// cut-off byte costs one replacement character, never the whole text.
TEST(Text, AnsiToUtf8KeepsTextAroundBadBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"caf\xC3", "caf\xEF\xBF\xBD"},
      {std::string(10000, 'x') + "\xFE" + std::string(10000, 'y'),
       std::string(10000, 'x') + "\xEF\xBF\xBD" + std::string(10000, 'y')},
  };
  for (const auto& c : cases) {
    // Only the first 16 bytes go into the trace, since one input is over 20000 bytes long.
    SCOPED_TRACE(c.in.substr(0, 16));
    EXPECT_EQ(common::AnsiToUtf8(c.in), c.out);
  }
}

}  // namespace

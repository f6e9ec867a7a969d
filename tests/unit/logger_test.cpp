/*
 * Runs the logger against real files and checks the line format, the level filter, the message
 * bound, rotation and the fallback to stdout. The fixture gives each test a fresh directory. Some
 * tests work on the process-wide logger, whose level and size limit outlast a test, so they open
 * their own path first, and the one that lowers the limit puts it back. The tests for rotation by
 * size and for stdout use a local Logger instead.
 */
#include "common/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using testing_support::ReadFile;

class LoggerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: path_ is built from dir_ and dir_ from
  // temp_, so this order must stay.
  testing_support::TempDir temp_;
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/agent.log";
};

const std::regex kLine(
    R"(^(ERROR|WARN|INFO|DEBUG|UNKNOWN) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,5}) \w+\.cpp\(line:\d+\):(.*)\r$)");

// SetLevel reports through the process-wide logger, so these tests use that one.
TEST_F(LoggerTest, WritesFormattedLinesAtOrBelowLevel) {
  common::Logger& logger = *common::Singleton<common::Logger>::GetInstance();
  ASSERT_TRUE(logger.Open(path_));
  // SetLevel logs its own "now" line at info, which is the first of the three messages counted
  // below; the debug line after it is filtered out.
  logger.SetLevel("info");
  logger.Print(LOG_DEBUG, "logger_test.cpp", 1, "hidden %d", 1);
  logger.Print(LOG_ERROR, "logger_test.cpp", 2, "shown %s", "error");
  // The directory part is cut at both kinds of slash: kLine allows just word characters before
  // ".cpp", so a leftover "/a/b\" would fail the match.
  logger.Print(LOG_INFO, "/a/b\\logger_test.cpp", 3, "%s", "info");
  // Without a file name the call writes no line, which is why three messages are expected and not
  // four.
  logger.Print(LOG_INFO, nullptr, 4, "%s", "no file name");

  std::istringstream lines(ReadFile(path_));
  std::string line;
  std::vector<std::string> messages;
  std::vector<std::string> words;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    words.push_back(m[1]);
    messages.push_back(m[3]);
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Log level is info now");
  EXPECT_EQ(messages[1], "shown error");
  EXPECT_EQ(words[1], "ERROR");
  EXPECT_EQ(messages[2], "info");

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, LevelNamesAreExactAndQuietBelowInfo) {
  common::Logger& logger = *common::Singleton<common::Logger>::GetInstance();
  ASSERT_TRUE(logger.Open(path_));
  std::string name = "unchanged";
  logger.SetLevel("debug");
  EXPECT_EQ(logger.GetLevel(name), 40);
  EXPECT_EQ(name, "debug");
  logger.SetLevel("Info");  // case matters: nothing changes
  EXPECT_EQ(logger.GetLevel(name), 40);
  logger.SetLevel("warn");  // the "now" line is at info, so it is not written
  EXPECT_EQ(logger.GetLevel(name), 20);
  EXPECT_EQ(name, "warn");
  std::string text = ReadFile(path_);
  EXPECT_NE(text.find("Log level is debug now"), std::string::npos);
  EXPECT_EQ(text.find("Log level is warn now"), std::string::npos);
  EXPECT_STREQ(common::Logger::LevelName(0), "UNKNOWN");
  // 25 lies between warn (20) and debug (40): a number that is not exactly a level gets no
  // neighbour's name.
  EXPECT_STREQ(common::Logger::LevelName(25), "UNKNOWN");
}

// A message is cut at its bound, and nothing else is written: a cut is no error.
TEST_F(LoggerTest, LongMessageIsCutToOneLineAndNoOther) {
  common::Logger& logger = *common::Singleton<common::Logger>::GetInstance();
  const std::string head = "logger_test.cpp(line:1):";
  for (size_t length : {common::kLogMessageChars, common::kLogMessageChars + 1, size_t{9000},
                        size_t{100000}}) {
    SCOPED_TRACE(length);
    // Starts each length on a new file, since the count of line ends below takes in the whole
    // file.
    std::remove(path_.c_str());
    ASSERT_TRUE(logger.Open(path_));
    logger.Print(LOG_ERROR, "logger_test.cpp", 1, "%s", std::string(length, 'x').c_str());
    const std::string text = ReadFile(path_);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text.substr(0, 300);
    EXPECT_EQ(text.rfind("ERROR ", 0), 0u);
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    // The bound applies to the message alone: the prefix comes on top of it, and the line end is
    // still written after the cut.
    EXPECT_EQ(text.substr(at + head.size()), std::string(common::kLogMessageChars, 'x') + "\r\n");
  }
}

TEST_F(LoggerTest, RotatesBeyondMaxSizeAndRemovesRotatedFile) {
  {
    // The inner block closes the stream, so the bytes are on disk before the logger opens the
    // file.
    std::ofstream pre(path_, std::ios::binary);
    pre << std::string(33554300, 'a');
  }
  common::Logger logger;
  ASSERT_TRUE(logger.Open(path_));
  logger.Print(LOG_ERROR, "logger_test.cpp", 1, "%s", "small");  // still <= 33554432 bytes
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 33554300);
  // The first line takes at most 64 bytes, which leaves the file at 33554364 or less. This one
  // takes at least 118 and passes 33554432. The live file is empty afterwards, so the line that
  // crosses the limit is not carried over into it.
  logger.Print(LOG_ERROR, "logger_test.cpp", 2, "%s", std::string(64, 'y').c_str());
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  logger.Print(LOG_ERROR, "logger_test.cpp", 3, "%s", "after");
  EXPECT_NE(ReadFile(path_).find("after"), std::string::npos);
  // Only the live log is left in the directory.
  FILE* ls = popen(("ls " + dir_).c_str(), "r");
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof(buf) - 1, ls);
  pclose(ls);
  EXPECT_EQ(std::string(buf, n), "agent.log\n");
}

TEST_F(LoggerTest, WritesToStdoutWhileNoFileIsOpen) {
  common::Logger logger;
  EXPECT_FALSE([&] {
    ::testing::internal::CaptureStdout();
    bool ok = logger.Open(dir_ + "/missing/dir/agent.log");
    // The reason first, then the line that names the log file.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "open file " + dir_ + "/missing/dir/agent.log failed, No such file or directory\n"
              "can not open logfile:" + dir_ + "/missing/dir/agent.log\n");
    return ok;
  }());
  ::testing::internal::CaptureStdout();
  logger.Print(LOG_WARN, "logger_test.cpp", 7, "to %s", "stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::smatch m;
  // Drops the final line feed, as getline does for a file; kLine ends at the carriage return and
  // must match the whole text.
  std::string line = out.substr(0, out.size() - 1);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << out;
  EXPECT_EQ(m[3], "to stdout");
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace

namespace {

// The rotated name does not fit its buffer: the failure is logged through the same logger,
// which must not try to rotate again from inside the rotation.
TEST_F(LoggerTest, FailedRotationNameDoesNotRecurse) {
  // Five names of 200 characters, because one file name may not exceed 255 on Linux while the
  // whole path has to be long.
  std::string deep = dir_ + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                     std::string(200, 'f') + "/" + std::string(200, 'g') + "/" +
                     std::string(200, 'h');
  ASSERT_EQ(std::system(("mkdir -p " + deep).c_str()), 0);
  common::Logger* logger = common::Singleton<common::Logger>::GetInstance();
  ASSERT_TRUE(logger->Open(deep + "/agent.log"));
  // Any line is longer than 10 bytes, so the first LOG_PRINT already asks for a rotation.
  logger->SetMaxSize(10);
  LOG_PRINT(LOG_ERROR, "%s", "beyond the limit");
  LOG_PRINT(LOG_ERROR, "%s", "still alive");
  // The logger is shared by the process: a limit of 10 would make later tests rotate at every
  // line.
  logger->SetMaxSize(33554432);
  std::string text = ReadFile(deep + "/agent.log");
  EXPECT_NE(text.find("still alive"), std::string::npos);
  EXPECT_NE(text.find("call function:sprintf_s failed"), std::string::npos);
}

}  // namespace

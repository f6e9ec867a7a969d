/*
 * Pins HandleResponse to the exact bodies true and false, which return 0 and are printed and
 * logged, while near misses in case, spacing or quoting return -1 and print nothing.
 */
#include "tools/bosun/info_query.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_log_file.h"

namespace {

TEST(InfoQueryTest, OnlyTheTwoExactTextsAreAVerdict) {
  ScopedLogFile log;
  for (const char* text : {"true", "false"}) {
    agent::InfoQuery query;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(query.HandleResponse(text), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(text) + "\n");
    // The colon and CR LF pin the verdict to the end of its log line.
    EXPECT_TRUE(log.Has(std::string(":") + text + "\r\n"));
  }
  for (const char* text : {"True", "FALSE", "true\n", "true ", " false", "\"true\"", "", "1",
                           "{\"result\":true}", "truefalse"}) {
    SCOPED_TRACE(text);
    agent::InfoQuery query;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(query.HandleResponse(text), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace

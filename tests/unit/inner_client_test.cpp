/*
 * Checks the exact terminal text InnerClient produces for control replies. Table cases pair a
 * print function with a reply, and Printed parses that reply, calls the function and returns the
 * captured stdout. Levels and messages come out as one line of text, the other members as indented
 * JSON.
 */
#include "tools/bosun/inner_client.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_value.h"

namespace {

using agent::InnerClient;

std::string Printed(InnerClient::PrintFunc print, const std::string& reply_text) {
  common::JsonValue reply;
  // ASSERT_TRUE cannot be used in a function that returns a value, so an unparsable reply fails
  // the test but is still printed.
  EXPECT_TRUE(reply.Parse(reply_text)) << reply_text;
  ::testing::internal::CaptureStdout();
  print(reply);
  return ::testing::internal::GetCapturedStdout();
}

TEST(InnerClientTest, PrintsTheFunctionsMember) {
  struct Case {
    InnerClient::PrintFunc print;
    const char* reply;
    const char* out;
  };
  const Case cases[] = {
      {&InnerClient::PrintSetLogLevel, R"({"msg":"SetLogLevel [info->debug] ok"})",
       "SetLogLevel [info->debug] ok\n"},
      {&InnerClient::PrintSetLogLevel, R"({"other":1})", "\n"},
      {&InnerClient::PrintLogLevel, R"({"level":"warn"})", "LogLevel:warn\n"},
      {&InnerClient::PrintLogLevel, R"({})", "LogLevel:\n"},
      {&InnerClient::PrintLogLevel, R"({"level":7})", "LogLevel:7\n"},
      {&InnerClient::PrintStatus,
       R"({"Status":{"ServerHost":"[127.0.0.1:33554]","ConnectState":2,"MasterHost":"[]"}})",
       "{\n\t\"ConnectState\" : 2,\n\t\"MasterHost\" : \"[]\",\n"
       "\t\"ServerHost\" : \"[127.0.0.1:33554]\"\n}\n"},
      {&InnerClient::PrintConfig, R"({"config":{"option":{"maxCpuUse":50}}})",
       "{\n\t\"option\" : \n\t{\n\t\t\"maxCpuUse\" : 50\n\t}\n}\n"},
      {&InnerClient::PrintJobs, R"({"Status":{}})", "null\n"},
      {&InnerClient::PrintAgentInfo, R"({"AgentInfo":{"AgentId":"a"}})",
       "{\n\t\"AgentId\" : \"a\"\n}\n"},
      {&InnerClient::PrintProcessInfo, R"({"ProcessInfo":{"HB":{"count":1}}})",
       "{\n\t\"HB\" : \n\t{\n\t\t\"count\" : 1\n\t}\n}\n"},
      // What the peer sent reaches the terminal without its control characters.
      {&InnerClient::PrintSetLogLevel, R"({"msg":"a\u001b[2Jb\r\n[ERROR] x\u0007"})",
       "a\\x1b[2Jb\\r\\n[ERROR] x\\x07\n"},
      {&InnerClient::PrintLogLevel, R"({"level":"\u001b]0;title\u0007"})",
       "LogLevel:\\x1b]0;title\\x07\n"},
      {&InnerClient::PrintStatus, R"({"Status":{"a":"\u001b[2J"}})",
       "{\n\t\"a\" : \"\\u001b[2J\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(Printed(c.print, c.reply), c.out);
  }
}

TEST(InnerClientTest, ReplyThatIsNoObjectPrintsAsAbsent) {
  // These replies all parse, so Printed itself reports no failure; having no members, they must
  // print just as an object without the wanted member does.
  for (const char* reply : {"[1,2]", "\"text\"", "5", "null"}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(Printed(&InnerClient::PrintStatus, reply), "null\n");
    EXPECT_EQ(Printed(&InnerClient::PrintLogLevel, reply), "LogLevel:\n");
    EXPECT_EQ(Printed(&InnerClient::PrintSetLogLevel, reply), "\n");
  }
}

}  // namespace

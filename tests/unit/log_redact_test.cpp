#include "common/log_redact.h"

#include <gtest/gtest.h>

namespace {

TEST(BodyForLog, DropsKeyPairAndCrcAtAnyDepth) {
  struct Case {
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {R"({"ak":"AK1","sk":"SK1","crc":"C1","host_name":"h","proxy_region_id":0})",
       R"({"host_name":"h","proxy_region_id":0})"},
      {R"({"agent_id":"a","crc":"0123456789abcdef0123456789abcdef"})", R"({"agent_id":"a"})"},
      {R"({"data":{"crc":"C","list":[{"sk":"S","keep":1}]}})",
       R"({"data":{"list":[{"keep":1}]}})"},
      {R"({"errorCode":"E1","errorMsg":"bad"})", R"({"errorCode":"E1","errorMsg":"bad"})"},
      {"<html>oops crc=C</html>", "(23 bytes)"},
      {"", "(0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(common::BodyForLog(c.body), c.shown);
  }
}

TEST(BodyLengthForLog, ShowsOnlyTheLength) {
  EXPECT_EQ(common::BodyLengthForLog(R"({"crc":"C"})"), "(11 bytes)");
}

}  // namespace

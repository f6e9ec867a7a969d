/*
 * Pins down what may reach a log: BodyForLog writes a JSON body again without certain members and
 * shows text that is no JSON as its byte count, BodyLengthForLog shows the count even for JSON,
 * and EscapeForLog turns line breaks, control characters and malformed UTF-8 into visible escapes.
 * Both BodyForLog and EscapeForLog stop at kLogTextChars, unless EscapeForLog is given another
 * bound.
 */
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

TEST(BodyForLog, BuildsNoMoreThanALineShows) {
  const std::string body = R"({"text":")" + std::string(3000000, 'x') + R"("})";
  const std::string shown = common::BodyForLog(body);
  EXPECT_EQ(shown.size(), common::kLogTextChars);
  // The body is compact JSON with nothing to drop, so the result must be its plain prefix, cut
  // without a closing quote or brace.
  EXPECT_EQ(shown, body.substr(0, common::kLogTextChars));
}

TEST(EscapeForLog, ControlCharactersAndBytesOfNoCharacterAreEscaped) {
  const struct {
    const char* what;
    // A std::string because the C0 case holds a NUL, which would end a C string; its length 11 is
    // passed for the same reason.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "job-1 app_2", "job-1 app_2"},
      {"CR LF and a forged line", "j\r\nERROR 2024-01-01 forged", "j\\r\\nERROR 2024-01-01 forged"},
      {"C0", std::string("a\0b\x01\t\x1b[31m\x1f", 11), "a\\x00b\\x01\\x09\\x1b[31m\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1: NEL, CSI, the first and last", "a\xc2\x85" "b\xc2\x9b\xc2\x80\xc2\x9f",
       "a\\xc2\\x85b\\xc2\\x9b\\xc2\\x80\\xc2\\x9f"},
      {"U+00A0 and beyond stay", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"bytes of no character", "h\xff\xfe\xc3(", "h\\xff\\xfe\\xc3("},
      {"lone continuation, cut at the end", "\x85x\xe2\x82", "\\x85x\\xe2\\x82"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(common::EscapeForLog(c.text), c.shown);
    // IsPlainText must agree with the escaping: true exactly when EscapeForLog would change
    // nothing.
    EXPECT_EQ(common::IsPlainText(c.text), c.shown == c.text);
  }
}

TEST(EscapeForLog, BuildsAtMostTheBound) {
  const std::string text(1000000, '\n');
  EXPECT_EQ(common::EscapeForLog(text).size(), common::kLogTextChars);
  // The bound counts characters of output and may split an escape: 5 leaves two whole escapes and
  // a lone backslash.
  EXPECT_EQ(common::EscapeForLog(text, 5), "\\n\\n\\");
  EXPECT_EQ(common::EscapeForLog(text, std::string::npos).size(), 2000000u);
}

}  // namespace

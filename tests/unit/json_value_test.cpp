#include "common/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonValue, ParseAcceptsJsonWithCommentsAndRefusesOtherText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {"{\"a\": 1 /* agent */}", true},
      {"// head\n{\"a\": [1, 2]}", true},
      {"42", true},
      {"\"text\"", true},
      {"not json", false},
      {"{\"a\": }", false},
      {"{\"a\": 1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    common::JsonValue doc;
    EXPECT_EQ(doc.Parse(c.text), c.valid);
  }
}

TEST(JsonValue, ParseReplacesTheDocument) {
  common::JsonValue doc;
  doc.GetRoot()["old"] = 1;
  ASSERT_TRUE(doc.Parse("{\"agentId\": \"a-1\", \"n\": 7}"));
  EXPECT_FALSE(doc.GetRoot().isMember("old"));
  EXPECT_EQ(doc.GetRoot()["agentId"].asString(), "a-1");
  EXPECT_EQ(doc.GetRoot()["n"].asInt(), 7);
}

TEST(JsonValue, CompactFormHasNoBlankNorLineFeed) {
  common::JsonValue doc;
  doc.GetRoot()["a"] = 1;
  EXPECT_EQ(doc.ToFastString(), "{\"a\":1}");
}

TEST(JsonValue, StyledFormSpansLinesAndEndsWithTheBrace) {
  common::JsonValue doc;
  doc.GetRoot()["a"] = 1;
  doc.GetRoot()["b"] = "x";
  EXPECT_EQ(doc.ToStyledString(), "{\n   \"a\" : 1,\n   \"b\" : \"x\"\n}");
}

TEST(JsonValue, UnfilledDocumentIsNull) {
  common::JsonValue doc;
  EXPECT_TRUE(doc.GetRoot().isNull());
  EXPECT_EQ(doc.ToFastString(), "null");
  EXPECT_EQ(doc.ToStyledString(), "null");
}

TEST(JsonValue, TextsRoundTripThroughParse) {
  common::JsonValue doc;
  Json::Value& root = doc.GetRoot();
  root["jobId"] = "j \"quoted\"\n";
  root["timeout"] = 3600;
  root["list"].append("x");
  root["list"].append(2);
  for (const std::string& text : {doc.ToFastString(), doc.ToStyledString()}) {
    SCOPED_TRACE(text);
    common::JsonValue back;
    ASSERT_TRUE(back.Parse(text));
    EXPECT_EQ(back.GetRoot(), root);
  }
}

TEST(JsonValue, Utf8TextStaysAsItIsAndStaysValidJson) {
  const struct {
    std::string in;
    std::string written;
  } cases[] = {
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},
      {"q\"b\\n\n\x01\x1F\x7F", "\"q\\\"b\\\\n\\n\\u0001\\u001f\x7F\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    common::JsonValue doc;
    doc.GetRoot()["m"] = c.in;
    doc.GetRoot()["n"] = 1.5e12;
    const std::string text = doc.ToUtf8String();
    EXPECT_EQ(text, "{\"m\":" + c.written + ",\"n\":1500000000000.0}");
    common::JsonValue back;
    ASSERT_TRUE(back.Parse(text));
    if (c.in.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back.GetRoot()["m"].asString(), c.in);
    }
  }
  // Without text beyond ASCII it is the compact text.
  common::JsonValue plain;
  plain.GetRoot()["b"] = "x";
  plain.GetRoot()["a"] = Json::Value(Json::objectValue);
  plain.GetRoot()["c"][0] = 1;
  EXPECT_EQ(plain.ToUtf8String(), plain.ToFastString());
}

TEST(JsonValue, ParsesAPartOfABufferInPlace) {
  const std::string buffer = "head{\"a\":1}tail";
  common::JsonValue doc;
  ASSERT_TRUE(doc.Parse(buffer.data() + 4, buffer.data() + buffer.size() - 4));
  EXPECT_EQ(doc.GetRoot()["a"].asInt(), 1);
}

}  // namespace

// A peer controls these texts: nesting past the reader's limit is refused, never fatal.
TEST(JsonValue, DeeplyNestedTextIsRefusedNotFatal) {
  common::JsonValue document;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(document.Parse(deep));
  EXPECT_TRUE(document.GetRoot().isNull());
  EXPECT_TRUE(document.Parse("{\"a\":1}"));
}

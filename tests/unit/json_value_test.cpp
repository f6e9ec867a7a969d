/*
 * Checks a JSON document wrapper from both ends: text goes through Parse into the tree behind
 * GetRoot, and the tree goes back to text through the compact, styled and UTF-8 writers. Tests
 * also fill that tree directly through GetRoot, so the writers can be checked without a parse. The
 * free member readers take a plain Json::Value and are checked against one table of member kinds.
 * A refused text has to leave a null root, which several tests rely on to tell a cleared document
 * from an untouched one. No document is shared between tests.
 */
#include "common/json_value.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_log_file.h"

namespace {

TEST(JsonValue, ParseAcceptsJsonWithCommentsAndRefusesOtherText) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The bare 42 and "text" rows show that a root need not be an object or an array. The literal
  // null cannot join this table: it would parse and still leave a null root, which the last check
  // takes for a refusal.
  const Case cases[] = {
      {"{}", true},
      {"{\"a\": 1 /* agent */}", true},
      {"// head\n{\"a\": [1, 2]}", true},
      {"42", true},
      {"\"text\"", true},
      {"not json", false},
      {"{\"a\": }", false},
      {"{\"a\": 1", false},
      {"{\"agentId\":\"a\",\"jobId\":\"j\",", false},
      {"[[1, 2], [3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    common::JsonValue doc;
    // Gives the root a value before Parse; on a new document the null check below would pass even
    // if a failed Parse cleared nothing.
    doc.GetRoot()["old"] = 1;
    EXPECT_EQ(doc.Parse(c.text), c.valid);
    // Nothing of a text that failed part-way stays, nor of the document before it.
    EXPECT_EQ(doc.GetRoot().isNull(), !c.valid);
  }
}

// Comments are read past and never kept, wherever they stand: keeping them would cost the
// square of the text's length, and no writer shows them.
TEST(JsonValue, ParseLeavesCommentsOutOfTheDocument) {
  const struct {
    const char* text;
    const char* styled;
  } cases[] = {
      {"// head\n{\"a\": 1}", "{\n   \"a\" : 1\n}"},
      {"{\"a\": 1 /* same line */}", "{\n   \"a\" : 1\n}"},
      {"{\"a\": 1,\n/* before b */ \"b\": [2 /**/ /**/, 3]\n// after\n}",
       "{\n   \"a\" : 1,\n   \"b\" : [ 2, 3 ]\n}"},
      {"[0] /* after the root */", "[ 0 ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    common::JsonValue doc;
    ASSERT_TRUE(doc.Parse(c.text));
    EXPECT_EQ(doc.ToStyledString(), c.styled);
  }
}

// A text of more values than its bound is refused before it is built, whatever it holds.
TEST(JsonValue, ParseRefusesTextsOfMoreValuesThanTheBound) {
  const struct {
    std::string text;
    size_t max_values;
    // An array or object counts as one value, and so does each member name: [0,0,0] makes 1 + 3 =
    // 4 and {"a":1} makes 3. Brackets inside a string add nothing, so the row full of them is also
    // 3 and fits its bound exactly.
    bool parsed;
  } cases[] = {
      {"[0,0,0]", 4, true},
      {"[0,0,0]", 3, false},
      {"[[],[],[]]", 3, false},
      {R"({"a":"[[[[[[[[[["})", 3, true},
      {R"({"a":1})", 2, false},
      {"[0,0,0", 3, false},  // not JSON either: the bound speaks first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " within " + std::to_string(c.max_values));
    ScopedLogFile log("info");
    common::JsonValue doc;
    doc.GetRoot()["old"] = 1;
    EXPECT_EQ(doc.Parse(c.text, c.max_values), c.parsed);
    const std::string warn = "JSON text of " + std::to_string(c.text.size()) +
                             " bytes refused: more than " + std::to_string(c.max_values) +
                             " values";
    // Each refused row is over its bound, so the warning must appear exactly when Parse fails. A
    // row refused for its syntax alone would not fit this check.
    EXPECT_EQ(log.Has(warn), !c.parsed);
    if (!c.parsed) {
      EXPECT_TRUE(doc.GetRoot().isNull());
    }
  }
  // Without a bound of its own, a text from outside is bounded all the same.
  const auto numbers = [](size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  common::JsonValue doc;
  // The array itself is a value, so kDefaultMaxValues - 1 numbers land exactly on the bound and
  // pass; one more number goes over it.
  EXPECT_TRUE(doc.Parse(numbers(common::JsonValue::kDefaultMaxValues - 1)));
  EXPECT_FALSE(doc.Parse(numbers(common::JsonValue::kDefaultMaxValues)));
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
    // JsonCpp's equality compares types as well as contents, so 3600 has to come back as an
    // integer and not as a real.
    EXPECT_EQ(back.GetRoot(), root);
  }
}

// How each member reader reads every kind of member, and what a document that is no object
// gives.
TEST(JsonMembers, EachReaderTakesItsKindsAndReadsTheRestAsAbsent) {
  common::JsonValue doc;
  ASSERT_TRUE(doc.Parse(R"({"s": "text", "i": 7, "r": 2.5, "big": 1e12, "t": true,
                           "n": null, "a": [1, 2], "o": {"k": 1}})"));
  const Json::Value& root = doc.GetRoot();
  const struct {
    const char* name;
    bool has;
    std::string string_member;
    int32_t int_member;
    bool reads_text;
    std::string text;
    bool reads_int;
    // The last five columns belong to ReadTextMember and ReadIntMember, which convert, while
    // StringMember and IntMember take only their own kind: 2.5 reads as 2 through ReadIntMember
    // but as 0 through IntMember. 1e12 does not fit an int32_t, so it is refused. A null member is
    // found, yet HasMember denies it, and both converting readers accept it as "" and 0.
    int32_t value;
  } cases[] = {
      {"s", true, "text", 0, true, "text", false, -5},
      {"i", true, "", 7, true, "7", true, 7},
      {"r", true, "", 0, true, "2.5", true, 2},
      {"big", true, "", 0, true, "1000000000000.0", false, -5},
      {"t", true, "", 0, true, "true", true, 1},
      {"n", false, "", 0, true, "", true, 0},
      {"a", true, "", 0, false, "keep", false, -5},
      {"o", true, "", 0, false, "keep", false, -5},
      {"absent", false, "", 0, false, "keep", false, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::FindMember(root, c.name) != nullptr, std::string(c.name) != "absent");
    EXPECT_EQ(common::HasMember(root, c.name), c.has);
    EXPECT_EQ(common::StringMember(root, c.name), c.string_member);
    EXPECT_EQ(common::IntMember(root, c.name), c.int_member);
    EXPECT_EQ(common::ArrayMember(root, c.name).size(), std::string(c.name) == "a" ? 2u : 0u);
    // "keep" here and -5 below are marks: they must survive when a reader returns false, so a
    // caller can preset its default.
    std::string text = "keep";
    EXPECT_EQ(common::ReadTextMember(root, c.name, text), c.reads_text);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(common::JsonMemberText(root, c.name), c.reads_text ? c.text : "");
    int32_t value = -5;
    EXPECT_EQ(common::ReadIntMember(root, c.name, value), c.reads_int);
    EXPECT_EQ(value, c.value);
  }
  Json::Value array(Json::arrayValue);
  array.append("x");
  // JsonCpp rejects a lookup by name on an array or a string, so the readers have to check the
  // kind first.
  for (const Json::Value& other : {array, Json::Value("text"), Json::Value()}) {
    EXPECT_EQ(common::FindMember(other, "s"), nullptr);
    EXPECT_EQ(common::JsonMemberText(other, "agent_id"), "");
    EXPECT_TRUE(common::ArrayMember(other, "a").isArray());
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
      {"a/b", "\"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    common::JsonValue doc;
    doc.GetRoot()["m"] = c.in;
    doc.GetRoot()["n"] = 1.5e12;
    const std::string text = doc.ToUtf8String();
    EXPECT_EQ(text, "{\"m\":" + c.written + ",\"n\":1500000000000.0}");
    // Measured without writing it, a text never takes more than its bound.
    EXPECT_GE(common::Utf8StringBound(c.in), c.written.size());
    common::JsonValue back;
    ASSERT_TRUE(back.Parse(text));
    // A replaced byte cannot be recovered, so only well-formed input is expected back unchanged.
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

TEST(JsonValue, CompactFormWritesBytesOfNoCharacterAsReplacements) {
  // The library alone reads a lone lead byte with the byte after it as one character.
  common::JsonValue doc;
  // One replacement stands for each bad byte, not for each broken sequence: \xff, \xfe and the
  // lone \xc3 give three and the "(" survives, while the cut-off \xe2\x82 below gives two. Member
  // names are treated like values.
  doc.GetRoot()["name"] = "h\xff\xfe\xc3(";
  doc.GetRoot()["list"][0] = "\xe2\x82";
  doc.GetRoot()["k\xc3"] = "\xc3\xa9";
  EXPECT_EQ(doc.ToFastString(),
            R"({"k\ufffd":"\u00e9","list":["\ufffd\ufffd"],"name":"h\ufffd\ufffd\ufffd("})");
}

TEST(JsonValue, ParsesAPartOfABufferInPlace) {
  const std::string buffer = "head{\"a\":1}tail";
  common::JsonValue doc;
  // The end pointer is one past the closing brace, and "tail" follows it directly; reading on to
  // the buffer's end would not give this document.
  ASSERT_TRUE(doc.Parse(buffer.data() + 4, buffer.data() + buffer.size() - 4));
  EXPECT_EQ(doc.GetRoot()["a"].asInt(), 1);
}

}  // namespace

// A peer controls these texts: nesting past the reader's limit is refused, never fatal.
TEST(JsonValue, DeeplyNestedTextIsRefusedNotFatal) {
  common::JsonValue document;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The text holds 100000 arrays in 200000 bytes, so its size as the bound cannot refuse it and
  // the nesting limit has to. JsonCpp throws there, and Parse must turn that into false.
  EXPECT_FALSE(document.Parse(deep, deep.size()));  // a bound that lets the reader try
  EXPECT_TRUE(document.GetRoot().isNull());
  // The same document must still accept a good text after the refusal.
  EXPECT_TRUE(document.Parse("{\"a\":1}"));
}

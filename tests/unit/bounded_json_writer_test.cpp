/*
 * Checks that the bounded JSON writer yields the text of JsonCpp's own writers, cut at a given
 * length. Documents supplies parsed samples, LibraryIndented and LibraryCompact make the reference
 * texts, and the tests compare the bounded forms with prefixes of these. Further tests cover where
 * the two are meant to differ, such as an escaped DEL, and large documents of which only a small
 * part is wanted.
 */
#include "common/bounded_json_writer.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <string>
#include <vector>

#include "common/json_value.h"

// The library's own writers are what the bounded one must match.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using common::BoundedJsonWriter;

// JsonCpp's writers end their text with a line feed that the bounded writer leaves out, so one is
// taken off before comparing. An empty text is left alone, since back() needs a character.
std::string WithoutLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string LibraryIndented(const Json::Value& value) {
  Json::StyledWriter writer;
  return WithoutLineFeed(writer.write(value));
}

std::string LibraryCompact(const Json::Value& value) {
  Json::FastWriter writer;
  return WithoutLineFeed(writer.write(value));
}

// Comments are dropped by default; a test that wants them attached to the value asks for it. A
// parse failure marks the test failed, but the value is still returned.
Json::Value Parsed(const std::string& text, bool comments = false) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value, comments)) << text;
  return value;
}

std::string Numbers(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + std::to_string(i);
  return text + "]";
}

std::string Nested(int depth, const std::string& inside) {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

std::vector<Json::Value> Documents() {
  std::vector<Json::Value> documents;
  const std::string texts[] = {
      "null", "0", "-12", "18446744073709551615", "-9223372036854775808", "3.25", "1e300",
      "true", R"("text")", "[]", "{}", "[1,2,3]", "[[]]", "[{}]", "[[],{}]", "[1,[2]]",
      R"(["a","b"])", R"({"a":[]})", R"({"a":{}})",
      R"({"md5":"hb-1","process_unit_model":{"process_unit_id":1,"process_unit_name":"unit-1",)"
      R"("server_info_list":[{"outer_ip":"127.0.0.1","outer_port":443}]},)"
      R"("proxy_region_model":{"proxy_region_id":0,"proxy_info_list":[]}})",
      Numbers(24), Numbers(25), Numbers(300),
      // Short arrays on one line until they reach the right margin.
      R"(["0123456789","0123456789","0123456789","0123456789","0123456789","01234"])",
      R"(["0123456789","0123456789","0123456789","0123456789","0123456789","0123"])",
      R"([")" + std::string(200, 'x') + R"("])",
      R"({"q":"\"\\/\b\f\n\r\t\u0001\u001f","u":"\u00e9\u20ac\ud83d\ude00","\u00e9":1})",
      R"([{"a":1,"b":[1,2,{"c":null}]},[true,false],"s",{"d":{"e":{"f":[[1],[2,3]]}}}])",
      R"({"list":[1,2,3],"obj":{"x":[{"y":[]}]},"s":"v","n":-0.5})",
      Nested(40, Numbers(30)), Nested(12, R"({"k":[1,{"m":"v"}]})"),
  };
  for (const std::string& text : texts) documents.push_back(Parsed(text));
  return documents;
}

TEST(BoundedJsonWriter, WholeTextIsTheLibrarysText) {
  for (const Json::Value& document : Documents()) {
    const std::string indented = LibraryIndented(document);
    const std::string compact = LibraryCompact(document);
    SCOPED_TRACE(compact);
    EXPECT_EQ(BoundedJsonWriter::Indented(document, std::string::npos), indented);
    EXPECT_EQ(BoundedJsonWriter::Compact(document, std::string::npos), compact);
    EXPECT_EQ(BoundedJsonWriter::Indented(document, indented.size()), indented);
    EXPECT_EQ(BoundedJsonWriter::Compact(document, compact.size()), compact);
  }
}

TEST(BoundedJsonWriter, EveryBoundGivesThatMuchOfTheText) {
  for (const Json::Value& document : Documents()) {
    const std::string indented = LibraryIndented(document);
    const std::string compact = LibraryCompact(document);
    SCOPED_TRACE(compact);
    // Every cut of the short texts, and a spread of cuts of the long ones.
    const size_t step = indented.size() > 2000 ? 97 : 1;
    // Each bound is a fresh call, so trying every cut costs about the square of the length; an
    // indented text of 2500 characters gets 26 cuts, 0 to 2425. ASSERT ends the test at the first
    // wrong cut rather than report thousands.
    for (size_t max_len = 0; max_len <= indented.size(); max_len += step) {
      ASSERT_EQ(BoundedJsonWriter::Indented(document, max_len), indented.substr(0, max_len))
          << max_len;
    }
    for (size_t max_len = 0; max_len <= compact.size(); max_len += step) {
      ASSERT_EQ(BoundedJsonWriter::Compact(document, max_len), compact.substr(0, max_len))
          << max_len;
    }
  }
}

TEST(BoundedJsonWriter, TextFromOutsideIsShownSafely) {
  // A byte that belongs to no UTF-8 character becomes one U+FFFD: in h, ff, fe, c3, ( the lead
  // byte c3 lacks its continuation, so three marks appear and the parenthesis stays.
  const struct {
    const char* what;
    std::string text;
    bool comments;
    std::string indented;
    std::string compact;
  } cases[] = {
      {"bytes that are no UTF-8", "[\"h\xff\xfe\xc3(\"]", false, R"([ "h\ufffd\ufffd\ufffd(" ])",
       R"(["h\ufffd\ufffd\ufffd("])"},
      {"a name that is no UTF-8", "{\"k\xc3\":1}", false, "{\n   \"k\\ufffd\" : 1\n}",
       R"({"k\ufffd":1})"},
      {"DEL", "{\"d\x7f\":\"a\x7f\"}", false, "{\n   \"d\\u007f\" : \"a\\u007f\"\n}",
       R"({"d\u007f":"a\u007f"})"},
      {"comments", "// before\n{\"a\" : 1 /* after\r\nINFO forged */}", true,
       "{\n   \"a\" : 1\n}", R"({"a":1})"},
      {"a name holding NUL", R"({"a\u0000b":"c\u0000d"})", false,
       "{\n   \"a\\u0000b\" : \"c\\u0000d\"\n}", R"({"a\u0000b":"c\u0000d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the comments case parses with them kept, so that the value carries comments which the
    // expected texts then show to be left out.
    const Json::Value document = Parsed(c.text, c.comments);
    EXPECT_EQ(BoundedJsonWriter::Indented(document, std::string::npos), c.indented);
    EXPECT_EQ(BoundedJsonWriter::Compact(document, std::string::npos), c.compact);
  }
}

// The library lays out DEL as one byte and orders member names that are no UTF-8 by their
// mended text (as the compact form is written): so does the bounded text.
TEST(BoundedJsonWriter, DelAndNamesThatAreNoUtf8AreLaidOutAsTheLibraryDoes) {
  // The first text takes 58 bytes on one line with DEL raw and 98 with it escaped, so the choice
  // of layout has to count the raw byte.
  const std::string texts[] = {
      // On one line as the library writes it, though longer than the margin escaped.
      "[\"ab\x7f\",\"ab\x7f\",\"ab\x7f\",\"ab\x7f\",\"ab\x7f\",\"ab\x7f\",\"ab\x7f\",\"ab\x7f\"]",
      "{\"\xff\":1,\"\xc3\xa9\":2,\"b\":3,\"\xef\xbf\xbd\":[\"\xc3\"]}",
  };
  const auto with_del_escaped = [](std::string text) {
    // The replacement holds no DEL, so searching again from the same place comes to an end.
    for (size_t at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at)) {
      text.replace(at, 1, "\\u007f");
    }
    return text;
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    common::JsonValue document;
    document.GetRoot() = Parsed(text);
    // The compact form mends the text; read back, it is the mended document.
    const std::string compact = document.ToFastString();
    const std::string indented = LibraryIndented(Parsed(compact));
    EXPECT_EQ(BoundedJsonWriter::Indented(document.GetRoot(), std::string::npos),
              with_del_escaped(indented));
    EXPECT_EQ(BoundedJsonWriter::Compact(document.GetRoot(), std::string::npos),
              with_del_escaped(compact));
  }
}

TEST(BoundedJsonWriter, LongStringIsQuotedOnlyAsFarAsTheBound) {
  // Each character here is six bytes quoted; the cut falls inside an escape.
  const Json::Value document(std::string(300000, '\x01'));
  const std::string whole = LibraryIndented(document);
  // The opening quote takes one byte and an escape six: bound 2 stops after the backslash, 7 after
  // the first whole escape and 8191 after 1365 of them. A lone string has the same indented and
  // compact form, so one reference serves both.
  for (size_t max_len : {0, 1, 2, 7, 8191}) {
    SCOPED_TRACE(max_len);
    EXPECT_EQ(BoundedJsonWriter::Indented(document, max_len), whole.substr(0, max_len));
    EXPECT_EQ(BoundedJsonWriter::Compact(document, max_len), whole.substr(0, max_len));
  }
  // A character that the string's cut splits is beyond the text's bound.
  std::string euros(30000, 'a');
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
  const std::string euro_text = LibraryCompact(Json::Value(euros));
  // The quote and the letters fill 30001 bytes, so these bounds run from the last letters into the
  // three-byte euro signs.
  for (size_t max_len = 29999; max_len < 30040; ++max_len) {
    ASSERT_EQ(BoundedJsonWriter::Compact(Json::Value(euros), max_len),
              euro_text.substr(0, max_len))
        << max_len;
  }
}

TEST(BoundedJsonWriter, DeeplyNestedAnswerBuildsOnlyWhatTheBoundHolds) {
  // 392 KiB of text whose indented form is hundreds of MiB: only the bound is built.
  const Json::Value document = Parsed(R"({"md5":"m","deep":)" + Nested(500, Numbers(200000)) + "}");
  const std::string indented = BoundedJsonWriter::Indented(document, 8191);
  EXPECT_EQ(indented.size(), 8191u);
  // JsonCpp keeps members sorted by name, so deep comes before md5 although the input has them the
  // other way round.
  EXPECT_EQ(indented.substr(0, 30), "{\n   \"deep\" : [\n      [\n      ");
  EXPECT_EQ(BoundedJsonWriter::Compact(document, 8191).size(), 8191u);
}

}  // namespace

#include "common/json_value_count.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

// The classic reader is the one whose values are counted.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using common::CountJsonValues;

size_t Count(const std::string& text, size_t stop_after = SIZE_MAX - 1) {
  return CountJsonValues(text.data(), text.data() + text.size(), stop_after);
}

// The values the reader builds of a document: each value, and each member name.
size_t Built(const Json::Value& value) {
  size_t count = 1;
  if (value.isObject()) {
    count += value.size();
    for (const Json::Value& member : value) count += Built(member);
  } else if (value.isArray()) {
    for (const Json::Value& item : value) count += Built(item);
  }
  return count;
}

// The values the reader builds of text, also of one that fails part-way; a root left null is
// the caller's own value, not one built.
size_t Built(const std::string& text) {
  Json::Value built;
  Json::Reader().parse(text, built, false);
  return built.isNull() ? 0 : Built(built);
}

TEST(CountJsonValues, CountsWhatTheReaderBuildsSkippingStringsAndComments) {
  const struct {
    const char* what;
    std::string text;
    size_t count;
  } cases[] = {
      {"nothing", "", 0},
      {"blanks", " \t\r\n", 0},
      {"a number", "-12.5e3", 1},
      {"literals", "[true,false,null]", 4},
      {"a string", R"("text")", 1},
      {"empty containers", "[[],{},[]]", 4},
      {"numbers", "[0,0,0]", 4},
      {"blanks between", "[ 1 ,\n2\t]", 3},
      {"members count their names", R"({"a":1,"b":{"c":[]}})", 7},
      {"brackets in a string", R"(["[[{,", "]]}"])", 3},
      {"escaped quotes", R"(["\"[[[\\", "\\\"]]"])", 3},
      {"a quote in a block comment", R"(/* " */ [0,0,0])", 4},
      {"a quote in a line comment", "// \" [[[\n[0,0]", 3},
      {"a comment after a number", "[1/*[[[*/,2]", 3},
      {"a line comment ended by CR", "[1, // \"\r2]", 3},
      {"an unterminated string", R"(["abc)", 2},
      {"an unterminated comment", "[1 /* [[[", 2},
      // Texts that end, or fail, where the reader has made an empty value to read into.
      {"an array begun", "  [", 2},
      {"an element after a comma", "[1,", 3},
      {"a member's value", R"({"a":)", 3},
      {"arrays begun inside arrays", "[[[[", 5},
      {"a member's array begun", R"({"a":[)", 4},
      {"a comma before the end", "[1,]", 3},
      {"a comment alone in an array", "[/**/]", 2},
      {"blanks alone in an array", "[ \n]", 1},
      {"a comma before the object's end", R"({"a":1,})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Count(c.text), c.count);
    EXPECT_GE(Count(c.text), Built(c.text));
  }
}

TEST(CountJsonValues, StopsOnePastTheBound) {
  const std::string text = "[0,0,0,0,0,0,0,0,0]";  // 10 values
  EXPECT_EQ(Count(text, 10), 10u);
  EXPECT_EQ(Count(text, 9), 10u);
  EXPECT_EQ(Count(text, 3), 4u);
  EXPECT_EQ(Count(text, 0), 1u);
}

}  // namespace

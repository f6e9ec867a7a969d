/*
 * Pins down how UTF-8 is mended, measured and cut, byte by byte. A byte that fits no character is
 * replaced, an unfinished character at the end is reported by its length, and a cut moves back to
 * where a character starts. The tables mix well-formed, broken and unfinished sequences to keep
 * these cases apart.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In the broken sequences here each bad byte costs its own three-byte replacement, so F4 90 80 80
// grows from 4 bytes to 12.
TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                              // cut short at the end
      {"\xC3(", "\xEF\xBF\xBD("},                            // lead without continuation
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // lone continuations
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong "/"
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, three bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string text = c.in;
    common::ReplaceInvalidUtf8(text);
    EXPECT_EQ(text, c.out);
    // The length is worked out from the unmended input: a, FF, b is 3 bytes in and must give 5.
    EXPECT_EQ(common::MendedUtf8Length(c.in), c.out.size());
  }
}

// E2 82 can still become a character, so its tail is 2; E0 80 cannot, as 80 never follows E0, so
// its tail is 0.
TEST(Utf8, IncompleteTailIsTheStartOfACharacterStillToCome) {
  const struct {
    std::string text;
    size_t tail;
  } cases[] = {
      {"", 0},          {"a", 0},          {"a\xC3", 1},         {"a\xC3\xA9", 0},
      {"\xE2\x82", 2},  {"\xE2", 1},       {"\xF0\x9F\x98", 3},  {"\xF0\x9F\x98\x80", 0},
      {"a\xFF", 0},     {"a\x80", 0},      {"\xE0\x80", 0},      {"\x80\x80\x80\x80", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(common::IncompleteUtf8Tail(c.text), c.tail);
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, é, €
  // Indexed by the byte limit: 2 falls inside é and gives 1, 4 and 5 fall inside € and give 3, 7
  // is past the end and gives 6.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (size_t max = 0; max < 8; ++max) {
    SCOPED_TRACE(max);
    EXPECT_EQ(common::Utf8CutLength(text, max), expected[max]);
  }
  EXPECT_EQ(common::Utf8CutLength("\x80\x80\x80\x80\x80", 4), 4u);  // no characters to keep whole
  // Stray continuation bytes before the cut belong to no character: what precedes them stays.
  EXPECT_EQ(common::Utf8CutLength("a\x80\x80", 2), 2u);
  EXPECT_EQ(common::Utf8CutLength("\xC3\xA9\x80\x80", 3), 3u);
  // When the first character is longer than the limit, the result is 0 even for non-empty text.
  EXPECT_EQ(common::Utf8CutLength("\xF0\x9F\x98\x80", 3), 0u);
}

}  // namespace

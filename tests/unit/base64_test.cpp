/*
 * Checks Base64 encoding and decoding with fixed pairs, round trips over the 256 byte values and
 * irregular decoder input. Encode hands a std::string to the pointer-and-length encoder, so the
 * tests compare plain strings in both directions.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The explicit length lets NUL bytes through, which the round trip below needs since its first
// byte is 0.
std::string Encode(const std::string& bytes) {
  return common::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()));
}

TEST(Base64, EncodesStandardVectorsWithFill) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Encode(c.first), c.second);
    EXPECT_EQ(common::Base64Decode(c.second), c.first);
  }
}

TEST(Base64, NonPositiveLengthEncodesToEmptyText) {
  const unsigned char byte = 'x';
  EXPECT_EQ(common::Base64Encode(&byte, 0), "");
  EXPECT_EQ(common::Base64Encode(&byte, -1), "");
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 256, 255, 254 and 253 leave 1, 0, 2 and 1 bytes after whole groups of three, which
  // covers the three fill cases.
  for (size_t cut = 0; cut < 4; ++cut) {
    std::string part = bytes.substr(cut);
    SCOPED_TRACE(part.size());
    std::string text = Encode(part);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(common::Base64Decode(text), part);
  }
}

TEST(Base64, DecodingSkipsLineBreaksAndStopsAtForeignCharacters) {
  // A fifth character as in "Zm9vY" brings six bits, too few for a byte, so only "foo" comes out;
  // a sixth completes the "b".
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm\n9vYm\rFy\n", "foobar"},
      {"Zm9v YmFy", "foo"},
      {"Zm9v*YmFy", "foo"},
      {"Zm9v\xc3YmFy", "foo"},
      {"Zg==Zm9v", "f"},
      {"Zm9vYg", "foob"},
      {"Zm9vY", "foo"},
      {"Z", ""},
      {"=Zm9v", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(common::Base64Decode(c.first), c.second);
  }
}

TEST(Base64, AlphabetCharacters) {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    bool in_alphabet = std::string(common::BASE64_CHARS).find(c) != std::string::npos && i != 0;
    SCOPED_TRACE(i);
    EXPECT_EQ(common::IsBase64Char(c), in_alphabet);
  }
  EXPECT_EQ(std::string(common::BASE64_CHARS).size(), 64u);
}

}  // namespace

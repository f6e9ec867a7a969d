/*
 * Encoding packs three bytes into a 24-bit group and cuts it into four 6-bit values, highest
 * first; decoding shifts four values back into such a group. Encoding reads BASE64_CHARS, while
 * decoding computes the same positions from character ranges, so the table, SextetOf and
 * IsBase64Char must agree.
 */
#include "common/base64.h"

#include <cstdint>

namespace common {

namespace {

// The 6-bit value of an alphabet character (only called for IsBase64Char characters).
uint32_t SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  return c == '+' ? 62 : 63;
}

}  // namespace

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string Base64Encode(const unsigned char* data, int length) {
  std::string out;
  if (data == nullptr || length <= 0) return out;
  size_t size = static_cast<size_t>(length);
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += BASE64_CHARS[(group >> 18) & 0x3F];
    out += BASE64_CHARS[(group >> 12) & 0x3F];
    out += BASE64_CHARS[(group >> 6) & 0x3F];
    out += BASE64_CHARS[group & 0x3F];
  }
  size_t rest = size - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte "M" (0x4D) gives the values 19 and 16, so
    // the text is "TQ==".
    uint32_t group = uint32_t{data[i]} << 16;
    if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
    out += BASE64_CHARS[(group >> 18) & 0x3F];
    out += BASE64_CHARS[(group >> 12) & 0x3F];
    out += rest == 2 ? BASE64_CHARS[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  // The extra 2 covers a leftover group: 7 characters give 3 + 2 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int collected = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=' || !IsBase64Char(c)) break;
    group = (group << 6) | SextetOf(c);
    if (++collected == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      collected = 0;
    }
  }
  // Two leftover characters carry one byte, three carry two.
  if (collected == 2) {
    // Two characters hold 12 bits, of which the low 4 are fill: "TQ" gives 1232, and 1232 >> 4 is
    // 77, "M".
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (collected == 3) {
    // Three characters hold 18 bits: two bytes and 2 fill bits, which are dropped.
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

}  // namespace common

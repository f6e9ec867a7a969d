#include "common/utf8.h"

namespace common {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the sequence that lead begins (2 to 4), or 0 for a byte that begins none.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte of a sequence may take after lead: narrower after E0, ED, F0
// and F4, which keeps out overlong forms, surrogates and code points past U+10FFFF.
bool SecondByteFits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return IsContinuation(second);
}

// Bytes of the well-formed character at pos (available bytes from pos: left), or 0 when the
// bytes there are no whole character. Sets *prefix when they are a character cut short.
size_t CharLength(std::string_view text, size_t pos, bool* prefix) {
  const size_t left = text.size() - pos;
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  *prefix = false;
  if (lead < 0x80) return 1;
  const size_t need = SequenceLength(lead);
  if (need == 0) return 0;
  for (size_t i = 1; i < need; ++i) {
    if (i >= left) {
      *prefix = true;
      return 0;
    }
    const unsigned char c = static_cast<unsigned char>(text[pos + i]);
    if (i == 1 ? !SecondByteFits(lead, c) : !IsContinuation(c)) return 0;
  }
  return need;
}

// Bytes of text before its first byte that begins no well-formed character.
size_t ValidPrefixLength(std::string_view text) {
  size_t pos = 0;
  bool prefix = false;
  size_t n = 0;
  while (pos < text.size() && (n = CharLength(text, pos, &prefix)) != 0) pos += n;
  return pos;
}

}  // namespace

size_t Utf8CharLength(std::string_view text, size_t pos) {
  bool prefix = false;
  return CharLength(text, pos, &prefix);
}

bool IsValidUtf8(std::string_view text) { return ValidPrefixLength(text) == text.size(); }

std::string ValidUtf8(std::string text) {
  ReplaceInvalidUtf8(text);
  return text;
}

void ReplaceInvalidUtf8(std::string& text) {
  // Most text is valid: copy only from the first bad byte on.
  size_t pos = ValidPrefixLength(text);
  if (pos == text.size()) return;
  std::string out = text.substr(0, pos);
  bool prefix = false;
  size_t n = 0;
  while (pos < text.size()) {
    n = CharLength(text, pos, &prefix);
    if (n == 0) {
      out += kReplacement;
      ++pos;
      continue;
    }
    out.append(text, pos, n);
    pos += n;
  }
  text.swap(out);
}

size_t MendedUtf8Length(std::string_view text) {
  size_t length = 0;
  bool prefix = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t n = CharLength(text, pos, &prefix);
    length += n == 0 ? sizeof(kReplacement) - 1 : n;
    pos += n == 0 ? 1 : n;
  }
  return length;
}

size_t IncompleteUtf8Tail(const std::string& text) {
  // A character is at most 4 bytes: its lead byte is among the last 3 when it is cut short.
  const size_t size = text.size();
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const unsigned char c = static_cast<unsigned char>(text[size - back]);
    if (IsContinuation(c)) continue;
    bool prefix = false;
    CharLength(text, size - back, &prefix);
    return prefix ? back : 0;
  }
  return 0;
}

size_t Utf8CutLength(const std::string& text, size_t max_len) {
  if (max_len >= text.size()) return text.size();
  size_t cut = max_len;
  // Step back over continuation bytes to the start of the character the cut falls in.
  for (size_t back = 0; back < 3 && cut > 0 && IsContinuation(static_cast<unsigned char>(text[cut]));
       ++back) {
    --cut;
  }
  if (IsContinuation(static_cast<unsigned char>(text[cut]))) return max_len;  // not UTF-8 here
  // Only a lead byte whose sequence reaches past max_len is split by it; bytes in between
  // that no character claims are no reason to drop the whole character before them.
  const size_t need = SequenceLength(static_cast<unsigned char>(text[cut]));
  return need > max_len - cut ? cut : max_len;
}

}  // namespace common

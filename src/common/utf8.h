// Checks on UTF-8 text that travels to peers: job output split across messages, and result
// documents that must stay valid JSON whatever bytes a job printed. Plain functions; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Replaces every byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF included), and every sequence cut short, with
// U+FFFD. Valid text is left as it is, without a copy.
void ReplaceInvalidUtf8(std::string& text);
// True when ReplaceInvalidUtf8 would leave text as it is.
bool IsValidUtf8(std::string_view text);
// ReplaceInvalidUtf8 on a copy: for a text from a peer that is kept and used.
std::string ValidUtf8(std::string text);

// Bytes of the well-formed character that begins at pos (1 to 4), or 0 when the bytes there
// begin none (the rules of ReplaceInvalidUtf8). REQUIRES: pos < text.size().
size_t Utf8CharLength(std::string_view text, size_t pos);
// The length that ReplaceInvalidUtf8 would give text, without a copy.
size_t MendedUtf8Length(std::string_view text);

// Number of bytes at the end of text that begin a multi-byte character whose remaining bytes
// have not arrived yet (0 to 3); 0 when text ends on a character boundary or in bytes that
// can never become a character.
size_t IncompleteUtf8Tail(const std::string& text);

// The longest length not above max_len at which text can be cut without splitting a
// character: the cut never leaves the first bytes of a sequence behind. max_len at or past
// the end gives text's length.
size_t Utf8CutLength(const std::string& text, size_t max_len);

}  // namespace common

// Base64 in the standard alphabet with "=" fill, without line breaks. No state; any thread.
#pragma once

#include <string>

namespace common {

// The alphabet; a character's position is its 6-bit value. Fixed at compile time.
inline constexpr char BASE64_CHARS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The text of length bytes from data; empty for a length of 0 or below.
std::string Base64Encode(const unsigned char* data, int length);

// Never fails: CR and LF are skipped, and the first "=" or other character outside the
// alphabet ends the input; a single leftover character gives nothing.
std::string Base64Decode(const std::string& text);

// True for an ASCII letter or digit, "+" or "/".
bool IsBase64Char(char c);

}  // namespace common

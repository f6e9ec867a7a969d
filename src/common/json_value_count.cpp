#include "common/json_value_count.h"

#include <cstring>

namespace common {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that end a bare value (a number, true, false, null) as the reader reads them; what
// follows one of them and is none of them starts a value.
bool EndsBareValue(char c) {
  return IsBlank(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"' || c == '/';
}

// True when blanks alone stand between p, just past an array's '[', and a ']'. Of that empty
// array the reader makes no element; of any other it makes one before reading it, also when
// only a comment stands before the ']'.
bool EmptyArrayFollows(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p < end && *p == ']';
}

// The end of the string whose opening quote is at p: just past its closing quote, or end.
const char* SkipString(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      if (++p == end) break;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

// The end of the comment that starts at p ('/' followed by '*' or '/'): just past "*/" or
// past the line, or end. Any other '/' is no comment: p + 1.
const char* SkipComment(const char* p, const char* end) {
  if (p + 1 < end && p[1] == '*') {
    for (p += 2; p + 1 < end; ++p) {
      if (p[0] == '*' && p[1] == '/') return p + 2;
    }
    return end;
  }
  if (p + 1 < end && p[1] == '/') {
    for (p += 2; p < end; ++p) {
      if (*p == '\n' || *p == '\r') return p;
    }
    return end;
  }
  return p + 1;
}

}  // namespace

size_t CountJsonValues(const char* begin, const char* end, size_t stop_after) {
  size_t count = 0;
  // Where the reader makes an element or a member's value before reading it (after '[', ','
  // and ':'), open until a value fills it: one that no value fills is built all the same.
  bool open = false;
  const char* p = begin;
  while (p < end && count <= stop_after) {
    const char c = *p;
    if (c == '"') {
      ++count;
      open = false;
      p = SkipString(p, end);
    } else if (c == '/') {
      p = SkipComment(p, end);
    } else if (c == '[' || c == '{') {
      ++count;
      open = c == '[' && !EmptyArrayFollows(p + 1, end);
      ++p;
    } else if (c == ']' || c == '}' || c == ',' || c == ':') {
      if (open) ++count;
      open = c == ',' || c == ':';
      ++p;
    } else if (IsBlank(c)) {
      ++p;
    } else {
      // A bare value runs up to the next byte that ends one.
      ++count;
      open = false;
      while (p < end && !EndsBareValue(*p)) ++p;
    }
  }
  if (open) ++count;
  return count <= stop_after ? count : stop_after + 1;
}

}  // namespace common

// The text of a JSON document, but only its first bytes: for log lines, which show a few KiB
// of a body of any size. A document nested hundreds deep has indented text hundreds of times
// its own size; this writer stops where the line ends instead of building all of it.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace common {

// The library's own writer, writing into a buffer that keeps the first bytes and stops it
// there: the text of JsonValue's ToStyledString (indented) and ToFastString (compact), with
// three differences that only text from outside can show: comments are left out, DEL is
// escaped like the other control characters, and a member name holding NUL is shown whole.
// Strings are made valid UTF-8 as ToFastString makes them. Plain functions; any thread.
class BoundedJsonWriter {
 public:
  // The first max_len bytes of the text (the whole text when it is shorter). The writer stops
  // at the bound, and quotes no more of a long string than can show.
  static std::string Indented(const Json::Value& root, size_t max_len);
  static std::string Compact(const Json::Value& root, size_t max_len);
};

}  // namespace common

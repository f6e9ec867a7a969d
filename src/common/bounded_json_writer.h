// The text of a JSON document, but only its first bytes: for log lines, which show a few KiB
// of a body of any size. A document nested hundreds deep has indented text hundreds of times
// its own size; this writer stops where the line ends instead of building all of it.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace common {

// Writes documents as JsonValue's ToStyledString (indented) and ToFastString (compact) do,
// with three differences that only text from outside can show: comments are left out, a
// string's bytes that are no valid UTF-8 are written as U+FFFD, and DEL is escaped like the
// other control characters. Plain functions of the document; any thread.
class BoundedJsonWriter {
 public:
  // The first max_len bytes of the text (the whole text when it is shorter); never builds
  // more than that, whatever the document's size or depth.
  static std::string Indented(const Json::Value& root, size_t max_len);
  static std::string Compact(const Json::Value& root, size_t max_len);
};

}  // namespace common

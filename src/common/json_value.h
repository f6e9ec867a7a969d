// The one JSON document type of both programs: every body, package, control message and sn
// file passes through it. Callers build and read the document through GetRoot.
#pragma once

#include <json/value.h>

#include <string>

namespace common {

// One document; belongs to one thread at a time (no locking). Copies copy the document.
class JsonValue {
 public:
  JsonValue() = default;
  ~JsonValue() = default;

  Json::Value& GetRoot() { return root_; }
  const Json::Value& GetRoot() const { return root_; }

  // Replaces the document by the parse of text; comments are allowed and any value may be
  // the root. False when text is not valid JSON (the caller logs it in its own words).
  bool Parse(const std::string& text);
  // The same for the bytes [begin, end), so that a part of a larger buffer parses in place.
  bool Parse(const char* begin, const char* end);

  // Indented, one member per line, without a final line feed: for the sn file and log lines.
  std::string ToStyledString() const;
  // Compact on one line, without a final line feed: the form that goes to peers and files.
  std::string ToFastString() const;
  // Compact like ToFastString, but text outside ASCII stays UTF-8 instead of \uXXXX escapes
  // (control characters, quotes and backslashes are still escaped), so that a peer's text is
  // not multiplied in size. Bytes that are no valid UTF-8 become U+FFFD: the result is always
  // valid JSON.
  std::string ToUtf8String() const;

 private:
  Json::Value root_;
};

}  // namespace common

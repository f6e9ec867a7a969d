// The one JSON document type of both programs: every body, package, control message and sn
// file passes through it. Callers build and read the document through GetRoot.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// One document; belongs to one thread at a time (no locking). Copies copy the document.
class JsonValue {
 public:
  JsonValue() = default;
  ~JsonValue() = default;

  Json::Value& GetRoot() { return root_; }
  const Json::Value& GetRoot() const { return root_; }

  // The most values (CountJsonValues) that a text from outside becomes when its reader names
  // no bound of its own: about 3 MiB of document, for answers of at most 1 MiB that carry
  // lists of some hundred entries.
  static constexpr size_t kDefaultMaxValues = 32768;

  // Replaces the document by the parse of text; comments are allowed (and left out of the
  // document) and any value may be the root. The cost follows the text's length, whatever it
  // holds. False, the document null, when text is not valid JSON (the caller logs it in its
  // own words) or would hold more than max_values values: that is refused before anything is
  // built, with a WARN giving the text's size.
  bool Parse(const std::string& text, size_t max_values = kDefaultMaxValues);
  // The same for the bytes [begin, end), so that a part of a larger buffer parses in place.
  bool Parse(const char* begin, const char* end, size_t max_values = kDefaultMaxValues);

  // Indented, one member per line, without a final line feed: for the sn file and log lines.
  std::string ToStyledString() const;
  // Compact on one line, without a final line feed: the form that goes to peers and files.
  // Characters beyond ASCII are \uXXXX escapes; bytes that are no valid UTF-8 are written
  // as U+FFFD.
  std::string ToFastString() const;
  // Compact like ToFastString, but text outside ASCII stays UTF-8 instead of \uXXXX escapes
  // (control characters, quotes and backslashes are still escaped), so that a peer's text is
  // not multiplied in size. Bytes that are no valid UTF-8 become U+FFFD: the result is always
  // valid JSON.
  std::string ToUtf8String() const;

 private:
  Json::Value root_;
};

// At least the bytes that ToUtf8String writes for text as a string value, its quotes included:
// the text made valid UTF-8, with six bytes for a control character and two for a quote,
// backslash or slash. Copies nothing, so a peer's text of megabytes is measured without being
// written.
size_t Utf8StringBound(std::string_view text);

}  // namespace common

namespace common {

// ---- Members of documents from outside ---------------------------------------------------
// Each reads the member name of object and never fails: when object is no object, or has no
// such member, the member is absent.

// The member, or null when absent.
const Json::Value* FindMember(const Json::Value& object, const char* name);
// True when the member is present and not null.
bool HasMember(const Json::Value& object, const char* name);

// Members of exactly one type: absent or of another type, they read as the empty text, 0 and
// the empty array.
std::string StringMember(const Json::Value& object, const char* name);
int32_t IntMember(const Json::Value& object, const char* name);
const Json::Value& ArrayMember(const Json::Value& object, const char* name);

// Members read as far as they convert. Text: a string as it is, a number in decimal, a
// boolean as "true" or "false", null as the empty text. An integer: a number in the 32-bit
// range (a real cut to its integer part), a boolean as 0 or 1, null as 0. True with the value
// set; false, the value unchanged, when the member is absent or does not convert.
bool ReadTextMember(const Json::Value& object, const char* name, std::string& text);
bool ReadIntMember(const Json::Value& object, const char* name, int32_t& value);
// ReadTextMember's text; the empty text when it gives none.
std::string JsonMemberText(const Json::Value& object, const char* name);

}  // namespace common

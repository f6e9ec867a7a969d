#include "common/json_value.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <exception>
#include <string_view>
#include <memory>
#include <ostream>
#include <streambuf>

#include "common/json_value_count.h"
#include "common/logger.h"
#include "common/utf8.h"

// The classic reader and writers give the exact texts that peers and earlier sn files know;
// jsoncpp marks them deprecated in favour of builders whose output differs in detail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace common {

namespace {

std::string WithoutFinalLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool IsValidString(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  return !value.getString(&begin, &end) ||
         IsValidUtf8(std::string_view(begin, static_cast<size_t>(end - begin)));
}

// True when every string and member name of value is valid UTF-8.
bool HoldsOnlyUtf8(const Json::Value& value) {
  if (value.isString()) return IsValidString(value);
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (!HoldsOnlyUtf8(item)) return false;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsValidUtf8(it.name()) || !HoldsOnlyUtf8(*it)) return false;
    }
  }
  return true;
}

// value with every string and member name made valid UTF-8 (comments are not kept).
Json::Value Utf8Copy(const Json::Value& value) {
  if (value.isString()) {
    return IsValidString(value) ? value : Json::Value(ValidUtf8(value.asString()));
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& item : value) copy.append(Utf8Copy(item));
    return copy;
  }
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      copy[ValidUtf8(it.name())] = Utf8Copy(*it);
    }
    return copy;
  }
  return value;
}

// A stream buffer that appends to a string: a document is written where it is to stay, not
// into a string stream whose text is then copied out once more.
class StringAppender : public std::streambuf {
 public:
  explicit StringAppender(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    out_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::string& out_;
};

// At least the compact text of value, strings measured as Utf8StringBound does: room to
// reserve, so that a document of megabytes is not copied at each doubling of its text.
size_t WrittenBound(const Json::Value& value) {
  constexpr size_t kScalarBytes = 32;  // a number, true, false or null
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return Utf8StringBound(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  if (!value.isObject() && !value.isArray()) return kScalarBytes;
  size_t bound = 2;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.isObject()) bound += Utf8StringBound(it.name()) + 1;
    bound += WrittenBound(*it) + 1;
  }
  return bound;
}

// The reader's parse of [begin, end) into root. Comments are skipped, never kept: keeping one
// that follows a value on its line makes the reader scan back to that value, so that a text
// of many short comments would cost the square of its length.
bool ReadDocument(const char* begin, const char* end, Json::Value& root) {
  Json::Reader reader;
  // The reader throws on nesting beyond its stack limit: a peer's text must never end the
  // process, so that is one more text that does not parse.
  try {
    return reader.parse(begin, end, root, false);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool JsonValue::Parse(const std::string& text, size_t max_values) {
  return Parse(text.data(), text.data() + text.size(), max_values);
}

bool JsonValue::Parse(const char* begin, const char* end, size_t max_values) {
  // Counted first: the parse makes some hundred bytes of each value, a text of megabytes
  // would become hundreds of MiB before anything could look at it.
  if (CountJsonValues(begin, end, max_values) > max_values) {
    LOG_PRINT(LOG_WARN, "JSON text of %zu bytes refused: more than %zu values",
              static_cast<size_t>(end - begin), max_values);
  } else if (ReadDocument(begin, end, root_)) {
    return true;
  }
  // What the reader built before the text failed is no document.
  root_ = Json::Value();
  return false;
}

std::string JsonValue::ToStyledString() const {
  Json::StyledWriter writer;
  return WithoutFinalLineFeed(writer.write(root_));
}

std::string JsonValue::ToFastString() const {
  Json::FastWriter writer;
  // The writer reads bytes that are no UTF-8 as characters of its own making (swallowing
  // the byte after a lone lead byte): a peer's text is made valid first.
  if (!HoldsOnlyUtf8(root_)) return WithoutFinalLineFeed(writer.write(Utf8Copy(root_)));
  return WithoutFinalLineFeed(writer.write(root_));
}

std::string JsonValue::ToUtf8String() const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text;
  text.reserve(WrittenBound(root_));
  {
    StringAppender buffer(text);
    std::ostream out(&buffer);
    std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter())->write(root_, &out);
  }
  // The writer copies string bytes as they are; only string contents can hold bytes above
  // ASCII, so mending the text mends the strings and leaves the syntax alone.
  ReplaceInvalidUtf8(text);
  return text;
}

size_t Utf8StringBound(std::string_view text) {
  size_t bound = 2 + MendedUtf8Length(text);
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      bound += 5;
    } else if (c == '"' || c == '\\' || c == '/') {
      bound += 1;
    }
  }
  return bound;
}

}  // namespace common

#pragma GCC diagnostic pop

namespace common {

const Json::Value* FindMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::strlen(name));
}

bool HasMember(const Json::Value& object, const char* name) {
  const Json::Value* member = FindMember(object, name);
  return member != nullptr && !member->isNull();
}

std::string StringMember(const Json::Value& object, const char* name) {
  const Json::Value* member = FindMember(object, name);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

int32_t IntMember(const Json::Value& object, const char* name) {
  const Json::Value* member = FindMember(object, name);
  return member != nullptr && member->isInt() ? member->asInt() : 0;
}

const Json::Value& ArrayMember(const Json::Value& object, const char* name) {
  static const Json::Value kEmpty(Json::arrayValue);
  const Json::Value* member = FindMember(object, name);
  return member != nullptr && member->isArray() ? *member : kEmpty;
}

bool ReadTextMember(const Json::Value& object, const char* name, std::string& text) {
  const Json::Value* member = FindMember(object, name);
  if (member == nullptr || !member->isConvertibleTo(Json::stringValue)) return false;
  text = member->asString();
  return true;
}

bool ReadIntMember(const Json::Value& object, const char* name, int32_t& value) {
  const Json::Value* member = FindMember(object, name);
  if (member == nullptr || !member->isConvertibleTo(Json::intValue)) return false;
  value = member->asInt();
  return true;
}

std::string JsonMemberText(const Json::Value& object, const char* name) {
  std::string text;
  ReadTextMember(object, name, text);
  return text;
}

}  // namespace common

#include "common/json_value.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <exception>
#include <string_view>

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

}  // namespace

bool JsonValue::Parse(const std::string& text) {
  return Parse(text.data(), text.data() + text.size());
}

bool JsonValue::Parse(const char* begin, const char* end) {
  Json::Reader reader;
  // The reader throws on nesting beyond its stack limit: a peer's text must never end the
  // process, so that is one more text that does not parse.
  try {
    return reader.parse(begin, end, root_, true);
  } catch (const std::exception&) {
    root_ = Json::Value();
    return false;
  }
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
  std::string text = Json::writeString(builder, root_);
  // The writer copies string bytes as they are; only string contents can hold bytes above
  // ASCII, so mending the text mends the strings and leaves the syntax alone.
  ReplaceInvalidUtf8(text);
  return text;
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

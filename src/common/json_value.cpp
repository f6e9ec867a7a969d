#include "common/json_value.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>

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

}  // namespace

bool JsonValue::Parse(const std::string& text) {
  Json::Reader reader;
  // The reader throws on nesting beyond its stack limit: a peer's text must never end the
  // process, so that is one more text that does not parse.
  try {
    return reader.parse(text, root_, true);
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
  return WithoutFinalLineFeed(writer.write(root_));
}

}  // namespace common

#pragma GCC diagnostic pop

#include "common/bounded_json_writer.h"

#include <json/writer.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "common/utf8.h"

namespace common {

namespace {

// The indented form's right margin: an array of scalars whose line would reach it takes a
// line per item.
constexpr size_t kRightMargin = 74;
// Bytes of a string beyond which none can show: a character is at most 4 bytes and each
// byte gives at least one of the quoted text.
constexpr size_t kCharBytes = 4;

// Keeps the first max_len bytes of what the library's writer writes, then refuses the rest,
// which makes the stream bad and ends the writer. DEL is written escaped like the other
// control characters. Indented, it also leaves out the line break (and the indent after it)
// that the stream writer puts between a member's " : " and its opening bracket, where the
// library's document writer keeps the bracket on the member's line.
class FirstBytes : public std::streambuf {
 public:
  FirstBytes(size_t max_len, bool indented) : max_len_(max_len), indented_(indented) {}

  std::string Take() { return std::move(text_); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      if (!Put(s[i])) return i;
    }
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return Put(traits_type::to_char_type(c)) ? c : traits_type::eof();
  }

 private:
  bool Put(char c) {
    if (skipping_indent_) {
      if (c == ' ') return true;
      skipping_indent_ = false;
    }
    if (indented_ && c == '\n' && !text_.empty() && text_.back() == ' ') {
      skipping_indent_ = true;
      return true;
    }
    return c == '\x7f' ? Add("\\u007f") : Add(std::string_view(&c, 1));
  }

  bool Add(std::string_view piece) {
    const size_t room = max_len_ - std::min(max_len_, text_.size());
    text_.append(piece.substr(0, room));
    return piece.size() <= room;
  }

  const size_t max_len_;
  const bool indented_;
  bool skipping_indent_ = false;
  std::string text_;
};

// Whether value holds a string (or member name) that is no valid UTF-8, or a string longer
// than cut bytes.
bool NeedsCopy(const Json::Value& value, size_t cut) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    const std::string_view text(begin, static_cast<size_t>(end - begin));
    return text.size() > cut || !IsValidUtf8(text);
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsValidUtf8(it.name()) || NeedsCopy(*it, cut)) return true;
    }
  } else if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (NeedsCopy(item, cut)) return true;
    }
  }
  return false;
}

// value with its strings and member names made valid UTF-8, as the compact form writes them,
// and each string cut after cut bytes: the writer quotes a whole string at once, and what lies
// beyond the cut never shows.
Json::Value ShownCopy(const Json::Value& value, size_t cut) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return Json::Value(ValidUtf8(
        std::string(begin, std::min(static_cast<size_t>(end - begin), cut))));
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& item : value) copy.append(ShownCopy(item, cut));
    return copy;
  }
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      copy[ValidUtf8(it.name())] = ShownCopy(*it, cut);
    }
    return copy;
  }
  return value;
}

std::string WriteBounded(const Json::Value& root, size_t max_len, bool indented) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indented ? "   " : "";
  builder["commentStyle"] = "None";
  FirstBytes buffer(max_len, indented);
  // A string cut this long is past the margin and past the bound, as the whole one is.
  const size_t shown = std::max(max_len, kRightMargin);
  const size_t cut = shown > SIZE_MAX - kCharBytes ? SIZE_MAX : shown + kCharBytes;
  std::unique_ptr<Json::Value> copy;
  if (NeedsCopy(root, cut)) copy = std::make_unique<Json::Value>(ShownCopy(root, cut));
  {
    std::ostream out(&buffer);
    // The buffer refuses a byte past the bound: the stream throws, and the writer stops.
    out.exceptions(std::ios::badbit);
    try {
      std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter())
          ->write(copy ? *copy : root, &out);
    } catch (const std::ios::failure&) {
    }
  }
  return buffer.Take();
}

}  // namespace

std::string BoundedJsonWriter::Indented(const Json::Value& root, size_t max_len) {
  return WriteBounded(root, max_len, true);
}

std::string BoundedJsonWriter::Compact(const Json::Value& root, size_t max_len) {
  return WriteBounded(root, max_len, false);
}

}  // namespace common

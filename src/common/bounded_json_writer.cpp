#include "common/bounded_json_writer.h"

#include <json/writer.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/utf8.h"

// The classic writers give the texts this one must match; jsoncpp marks them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace common {

namespace {

// The indented form's layout: three spaces a level, and arrays of up to 24 scalars on one
// line while it stays within 74 characters.
constexpr size_t kIndentSize = 3;
constexpr size_t kRightMargin = 74;
// A character is at most 4 bytes, and each byte of a string gives at least one byte of its
// quoted text.
constexpr size_t kMaxCharBytes = 4;

size_t AddBounded(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// A string value quoted and escaped as the library does, at most limit bytes of it: only as
// much of the string is taken as can show within them.
std::string QuotedText(const char* begin, const char* end, size_t limit) {
  const size_t take =
      std::min(static_cast<size_t>(end - begin), AddBounded(limit, kMaxCharBytes));
  // Whole characters up to the cut give more than limit bytes: a character cut there only
  // changes text beyond them.
  std::string text(begin, take);
  ReplaceInvalidUtf8(text);
  Json::FastWriter writer;
  std::string quoted = writer.write(Json::Value(text));
  if (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
  // The library leaves DEL as it is; a log line shows it escaped like the other controls.
  std::string out;
  out.reserve(std::min(quoted.size(), limit));
  for (char c : quoted) {
    if (out.size() >= limit) break;
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The text of a value that is no non-empty container: a scalar, "[]" or "{}"; at most limit
// bytes of it.
std::string ScalarText(const Json::Value& value, size_t limit) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
      return Json::valueToString(value.asLargestInt());
    case Json::uintValue:
      return Json::valueToString(value.asLargestUInt());
    case Json::realValue:
      return Json::valueToString(value.asDouble());
    case Json::booleanValue:
      return Json::valueToString(value.asBool());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) return std::string();
      return QuotedText(begin, end, limit);
    }
    case Json::arrayValue:
      return "[]";
    case Json::objectValue:
      return "{}";
  }
  return std::string();
}

// A member name as the indented form shows it: up to its first NUL, as the library does;
// at most limit bytes of it.
std::string IndentedName(const std::string& name, size_t limit) {
  const size_t nul = name.find('\0');
  const size_t length = nul == std::string::npos ? name.size() : nul;
  return QuotedText(name.data(), name.data() + length, limit);
}

bool IsFilledContainer(const Json::Value& value) {
  return (value.isArray() || value.isObject()) && !value.empty();
}

// The text built so far; appends stop at max_len bytes.
class Sink {
 public:
  explicit Sink(size_t max_len) : max_len_(max_len) {}

  bool Full() const { return text_.size() >= max_len_; }
  size_t Room() const { return max_len_ - std::min(max_len_, text_.size()); }
  bool Empty() const { return text_.empty(); }
  char Last() const { return text_.back(); }

  void Add(std::string_view piece) { text_.append(piece.substr(0, Room())); }
  void Add(char c) {
    if (!Full()) text_ += c;
  }
  void AddSpaces(size_t count) { text_.append(std::min(count, Room()), ' '); }

  std::string Take() { return std::move(text_); }

 private:
  const size_t max_len_;
  std::string text_;
};

// The text of root that a Writer (built on a Sink, writing with WriteValue) gives.
template <typename Writer>
std::string WriteBounded(const Json::Value& root, size_t max_len) {
  Sink sink(max_len);
  Writer(sink).WriteValue(root);
  return sink.Take();
}

// The library's indented form (one member per line, short arrays of scalars on one line).
class IndentedWriter {
 public:
  explicit IndentedWriter(Sink& sink) : sink_(sink) {}

  void WriteValue(const Json::Value& value) {
    if (sink_.Full()) return;
    if (value.isArray()) {
      WriteArray(value);
    } else if (value.isObject() && !value.empty()) {
      WriteObject(value);
    } else {
      sink_.Add(ScalarText(value, sink_.Room()));
    }
  }

 private:
  void WriteObject(const Json::Value& object) {
    WriteWithIndent("{");
    ++depth_;
    for (auto it = object.begin(); it != object.end() && !sink_.Full(); ++it) {
      if (it != object.begin()) sink_.Add(',');
      WriteWithIndent(IndentedName(it.name(), sink_.Room()));
      sink_.Add(" : ");
      WriteValue(*it);
    }
    --depth_;
    WriteWithIndent("}");
  }

  void WriteArray(const Json::Value& array) {
    const Json::ArrayIndex size = array.size();
    if (size == 0) {
      sink_.Add("[]");
      return;
    }
    std::vector<std::string> items;
    if (!IsMultiline(array, items)) {
      sink_.Add("[ ");
      for (size_t i = 0; i < items.size() && !sink_.Full(); ++i) {
        if (i > 0) sink_.Add(", ");
        sink_.Add(items[i]);
      }
      sink_.Add(" ]");
      return;
    }
    WriteWithIndent("[");
    ++depth_;
    for (Json::ArrayIndex i = 0; i < size && !sink_.Full(); ++i) {
      if (i > 0) sink_.Add(',');
      if (!items.empty()) {
        WriteWithIndent(items[i]);
      } else {
        WriteIndent();
        WriteValue(array[i]);
      }
    }
    --depth_;
    WriteWithIndent("]");
  }

  // Whether the array takes a line per item. Fills items with the texts of its items when
  // they are all scalars, each at least as much of it as can show.
  bool IsMultiline(const Json::Value& array, std::vector<std::string>& items) {
    const Json::ArrayIndex size = array.size();
    if (size * 3 >= kRightMargin) return true;
    for (Json::ArrayIndex i = 0; i < size; ++i) {
      if (IsFilledContainer(array[i])) return true;
    }
    // An item cut short is already past the margin, so the choice stays right.
    const size_t limit = AddBounded(std::max(sink_.Room(), kRightMargin), 1);
    size_t line = 4 + (size - 1) * 2;  // "[ " and " ]", ", " between items
    for (Json::ArrayIndex i = 0; i < size; ++i) {
      items.push_back(ScalarText(array[i], limit));
      line += items.back().size();
    }
    return line >= kRightMargin;
  }

  void WriteIndent() {
    if (!sink_.Empty()) {
      if (sink_.Last() == ' ') return;  // already indented
      sink_.Add('\n');
    }
    sink_.AddSpaces(depth_ * kIndentSize);
  }

  void WriteWithIndent(std::string_view text) {
    WriteIndent();
    sink_.Add(text);
  }

  Sink& sink_;
  size_t depth_ = 0;
};

// The library's compact form.
class CompactWriter {
 public:
  explicit CompactWriter(Sink& sink) : sink_(sink) {}

  void WriteValue(const Json::Value& value) {
    if (sink_.Full()) return;
    if (value.isArray()) {
      sink_.Add('[');
      for (Json::ArrayIndex i = 0; i < value.size() && !sink_.Full(); ++i) {
        if (i > 0) sink_.Add(',');
        WriteValue(value[i]);
      }
      sink_.Add(']');
    } else if (value.isObject()) {
      sink_.Add('{');
      for (auto it = value.begin(); it != value.end() && !sink_.Full(); ++it) {
        if (it != value.begin()) sink_.Add(',');
        const std::string name = it.name();
        sink_.Add(QuotedText(name.data(), name.data() + name.size(), sink_.Room()));
        sink_.Add(':');
        WriteValue(*it);
      }
      sink_.Add('}');
    } else {
      sink_.Add(ScalarText(value, sink_.Room()));
    }
  }

 private:
  Sink& sink_;
};

}  // namespace

std::string BoundedJsonWriter::Indented(const Json::Value& root, size_t max_len) {
  return WriteBounded<IndentedWriter>(root, max_len);
}

std::string BoundedJsonWriter::Compact(const Json::Value& root, size_t max_len) {
  return WriteBounded<CompactWriter>(root, max_len);
}

}  // namespace common

#pragma GCC diagnostic pop

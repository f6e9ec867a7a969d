#include "common/log_redact.h"

#include <algorithm>

#include "common/bounded_json_writer.h"
#include "common/json_value.h"
#include "common/utf8.h"

namespace common {

namespace {

const char* const kSecretMembers[] = {"ak", "sk", "crc"};

void RemoveSecrets(Json::Value& value) {
  if (value.isObject()) {
    for (const char* name : kSecretMembers) value.removeMember(name);
    for (const std::string& name : value.getMemberNames()) RemoveSecrets(value[name]);
  } else if (value.isArray()) {
    for (Json::Value& item : value) RemoveSecrets(item);
  }
}

// Bytes of the character at pos that may stand in a log line as they are, or 0 when the
// byte at pos is escaped: a control character, or a byte of no valid UTF-8 character. A C1
// character's lead byte is escaped; its second byte, alone, is then no character either.
size_t PlainLength(std::string_view text, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x20 || c == 0x7f) return 0;
  const size_t length = Utf8CharLength(text, pos);
  if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[pos + 1]) <= 0x9f) return 0;
  return length;
}

}  // namespace

std::string BodyForLog(const std::string& body) {
  JsonValue document;
  if (!document.Parse(body)) return BodyLengthForLog(body);
  RemoveSecrets(document.GetRoot());
  return BoundedJsonWriter::Compact(document.GetRoot(), kLogTextChars);
}

std::string BodyLengthForLog(const std::string& body) {
  return "(" + std::to_string(body.size()) + " bytes)";
}

std::string IndentedForLog(const JsonValue& document) {
  return BoundedJsonWriter::Indented(document.GetRoot(), kLogTextChars);
}

std::string EscapeForLog(std::string_view text, size_t max_len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_len));
  size_t pos = 0;
  while (pos < text.size() && out.size() < max_len) {
    const size_t plain = PlainLength(text, pos);
    if (plain > 0) {
      out.append(text, pos, plain);
      pos += plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[pos++]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (out.size() > max_len) out.resize(max_len);
  return out;
}

bool IsPlainText(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t plain = PlainLength(text, pos);
    if (plain == 0) return false;
    pos += plain;
  }
  return true;
}

}  // namespace common

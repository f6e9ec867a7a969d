#include "common/log_redact.h"

#include "common/json_value.h"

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

}  // namespace

std::string BodyForLog(const std::string& body) {
  JsonValue document;
  if (!document.Parse(body)) return BodyLengthForLog(body);
  RemoveSecrets(document.GetRoot());
  return document.ToFastString();
}

std::string BodyLengthForLog(const std::string& body) {
  return "(" + std::to_string(body.size()) + " bytes)";
}

std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace common

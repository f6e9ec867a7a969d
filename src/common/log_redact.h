// How texts and bodies from outside are shown in log lines: ak, sk and crc never reach a log,
// no sender can start a forged line, and no more of a body is built than a line can show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace common {

class JsonValue;

// The most of one text that goes into a log line: what a line shows, and one byte more, so
// that a line that was cut before is cut the same way.
constexpr size_t kLogTextChars = kLogMessageChars + 1;

// A JSON body without its ak, sk and crc members (at any depth), as compact text (at most
// kLogTextChars of it); a body that is not JSON is shown only by its length, since nothing
// can be cut out of it.
std::string BodyForLog(const std::string& body);

// A body shown only by its length: "(N bytes)". For transfers that failed part way.
std::string BodyLengthForLog(const std::string& body);

// A document in its indented form (JsonValue::ToStyledString), at most kLogTextChars of it.
// Comments are left out, and strings are shown as valid UTF-8.
std::string IndentedForLog(const JsonValue& document);

// A text that came from outside (a control request, a job server, a master) as it may stand
// in a log line: CR and LF become backslash-r and backslash-n; every other control character
// (C0, DEL, and C1 written in UTF-8 as C2 80 to C2 9F) and every byte that is not part of a
// valid UTF-8 character become a backslash, "x" and two hex digits per byte. Valid UTF-8
// text otherwise stays as it is. Only the first max_len bytes of the result are built: by
// default what one log line can show.
std::string EscapeForLog(std::string_view text, size_t max_len = kLogTextChars);

// True when EscapeForLog leaves text as it is: valid UTF-8 without control characters.
bool IsPlainText(std::string_view text);

}  // namespace common

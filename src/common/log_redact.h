// How bodies that may carry the access key pair or the crc are shown in log lines: ak, sk
// and crc never reach a log.
#pragma once

#include <string>

namespace common {

// A JSON body without its ak, sk and crc members (at any depth), as compact text; a body
// that is not JSON is shown only by its length, since nothing can be cut out of it.
std::string BodyForLog(const std::string& body);

// A body shown only by its length: "(N bytes)". For transfers that failed part way.
std::string BodyLengthForLog(const std::string& body);

// A text that came from outside (a control request, a job server, a master) as it may stand
// in a log line: CR and LF become backslash-r and backslash-n, every other control byte a
// backslash, "x" and two hex digits, so that no sender can start a forged line of its own.
std::string EscapeForLog(const std::string& text);

}  // namespace common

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

}  // namespace common

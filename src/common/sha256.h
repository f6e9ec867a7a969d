// SHA-256 digests as 64 lowercase hex digits. No state; any thread.
#pragma once

#include <string>

namespace common {

// Appends the digest of the file's bytes to out (out is not cleared first) and returns 0;
// -1 (logged at ERROR, out untouched) for a null path or a file that cannot be opened.
// Callers: the control tool's check of a downloaded upgrade package.
int Sha256File(const char* path, std::string& out);

// The digest of all bytes of text, zero bytes included. Callers: request signing.
std::string Sha256Hex(const std::string& text);

}  // namespace common

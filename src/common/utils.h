// Stateless helpers shared by both programs: text, files, directories, APR error texts,
// URLs, random numbers and local-time texts. Any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace common {

// Text in the locale's character set to UTF-8; a byte outside that set becomes U+FFFD.
std::string AnsiToUtf8(const std::string& text);
std::string Int64ToString(int64_t value);

// Writes content to path (replacing it) with the given permission bits (e.g. 0x600), creating
// missing directories with 0x755. 0, or -1 with err set and logged. owner is not applied.
int WriteFile(const std::string& content, const std::string& path, std::string& err,
              const std::string& owner, int32_t perms);
bool FileExists(const std::string& path);
// Creates path and its missing parents with perms; 0, or -1 (logged at WARN).
int MakeDirs(const std::string& path, int32_t perms);
// Writes every backslash twice, for APR's argument splitting, which treats it as an escape.
int DoubleBackslashes(std::string& line);
std::string AprErrorText(int status);
// The host of a URL such as "https://h:8443/p" ("h").
std::string HostOfUrl(const std::string& url);
// A value from low to high - 1; low when low >= high; 0 (logged) when no random bytes.
int32_t RandomInRange(int32_t low, int32_t high);
// Puts items in a uniform random order drawn from the C library's generator; callers seed it
// (std::srand) where the order must differ from run to run.
template <typename T>
void ShuffleWithRand(std::vector<T>& items) {
  for (size_t i = items.size(); i > 1; --i) {
    size_t j = static_cast<size_t>(std::rand()) % i;
    std::swap(items[i - 1], items[j]);
  }
}
// Local time of t (microseconds since the epoch; negative = now) as
// "YYYY-MM-DD hh:mm:ss.u" (microseconds unpadded) or, for FormatTime, without the fraction.
std::string FormatTimeUs(int64_t t);
std::string FormatTime(int64_t t);
// Tokens between runs of any of the delimiter characters; never an empty token.
std::vector<std::string> Split(const std::string& text, const std::string& delimiters);
std::vector<std::string> SplitWords(const std::string& text, size_t count);
// Removes blanks, tabs, CR and LF from both ends.
void Trim(std::string& text);

}  // namespace common

// Text conversion from the locale's character set.
#include "platform/platform.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

std::string LocaleToUtf8(const std::string& text) {
  if (text.empty()) return std::string();
  const char* codeset = nl_langinfo(CODESET);
  // A service gets the plain C locale, whose character set is ASCII; the programs it runs
  // write UTF-8 all the same, so that is what their bytes are taken as.
  if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
    codeset = "UTF-8";
  }
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string result;
  result.reserve(text.size());
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buf[4096];
  while (in_left > 0) {
    char* out_ptr = buf;
    size_t out_left = sizeof(buf);
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    result.append(buf, sizeof(buf) - out_left);
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // A byte that does not belong to the character set (or a character cut off at the end of
    // the text) becomes U+FFFD; the rest of the text is kept.
    result += "\xEF\xBF\xBD";
    ++in_ptr;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return result;
}

}  // namespace platform

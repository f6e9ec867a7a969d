/*
 * Computes SHA-256 through OpenSSL's EVP interface, for a file read in pieces or for a string in
 * memory. Both paths take a ready context from StartDigest, feed it bytes and let FinishHex turn
 * the result into text. FinishHex comes last: a finished context takes no more data.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/logger.h"
#include "common/safecopy.h"
#include "common/scoped_handle.h"

namespace common {

namespace {

constexpr size_t kReadPiece = 4096;
constexpr size_t kDigestBytes = 32;

using MdCtxPtr = ScopedHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using FilePtr = ScopedHandle<std::FILE, fclose>;

// An empty handle stands for a failed allocation or a failed init, so callers need one test.
MdCtxPtr StartDigest() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// Finishes the digest into 64 hex digits appended to out; false when the library fails.
bool FinishHex(EVP_MD_CTX* ctx, std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length check backs the loop below, which reads exactly kDigestBytes bytes.
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1 || length != kDigestBytes) return false;
  char hex[kDigestBytes * 2 + 1] = {};
  for (size_t i = 0; i < kDigestBytes; ++i) {
    // The zero padding keeps two digits per byte: 0x0a in digest[3] becomes "0a" at hex[6] and
    // hex[7].
    SafeSnprintf(hex + 2 * i, sizeof(hex) - 2 * i, 2, "%02x", digest[i]);
  }
  out.append(hex, kDigestBytes * 2);
  return true;
}

}  // namespace

int Sha256File(const char* path, std::string& out) {
  if (path == nullptr) {
    LOG_PRINT(LOG_ERROR, "get sha256 failed");
    return -1;
  }
  FilePtr file(std::fopen(path, "rbe"));
  if (!file) {
    // std::error_code's message is the thread-safe form of the C runtime's error text.
    std::string reason = std::generic_category().message(errno);
    LOG_PRINT(LOG_ERROR, "open %s failed, error message: %s", path, reason.c_str());
    return -1;
  }
  MdCtxPtr ctx = StartDigest();
  if (!ctx) {
    LOG_PRINT(LOG_ERROR, "get sha256 failed");
    return -1;
  }
  unsigned char buf[kReadPiece] = {};
  size_t got = 0;
  // A read error ends the input like the end of the file.
  while ((got = std::fread(buf, 1, sizeof(buf), file.get())) > 0) {
    // Only got bytes count: a 5000-byte file arrives as 4096, then 904.
    EVP_DigestUpdate(ctx.get(), buf, got);
    SafeMemset(buf, sizeof(buf), 0, sizeof(buf));
  }
  file.reset();
  std::string hex;
  if (!FinishHex(ctx.get(), hex)) {
    LOG_PRINT(LOG_ERROR, "get sha256 failed");
    return -1;
  }
  out += hex;
  return 0;
}

// Empty when the library fails; an empty text still has a 64-digit digest.
std::string Sha256Hex(const std::string& text) {
  std::string hex;
  MdCtxPtr ctx = StartDigest();
  if (ctx && EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1) {
    FinishHex(ctx.get(), hex);
  }
  return hex;
}

}  // namespace common

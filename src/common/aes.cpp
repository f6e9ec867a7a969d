/*
 * Both calls check lengths first and then share one OpenSSL helper, which differs only in its
 * direction flag. The helper fills a local result, and the caller's string is replaced only after
 * it succeeds. Decrypting cannot tell fill from data, so Config::DecryptSecret strips the trailing
 * blanks itself, and blanks that ended the plain text go with them.
 */
#include "common/aes.h"

#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "common/scoped_handle.h"

namespace common {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kBlockBytes = 16;

using CipherCtxPtr = ScopedHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Runs whole blocks through AES-256 in ECB mode without padding, which treats every block on
// its own. input's length is a multiple of 16. False when the library refuses.
bool RunBlocks(const std::string& key, const std::string& input, bool encrypt,
               std::string& result) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto* raw_key = reinterpret_cast<const unsigned char*>(key.data());
  // The IV is null because ECB takes none. Padding must be off: with it on, 16 bytes would encrypt
  // to 32 and fail the size check at the end.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, raw_key, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  // The spare block gives the library room and keeps dest valid for empty input, which skips the
  // update and succeeds with an empty result.
  result.assign(input.size() + kBlockBytes, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(&result[0]);
  int written = 0;
  int final_written = 0;
  if (!input.empty() && EVP_CipherUpdate(ctx.get(), dest, &written,
                                         reinterpret_cast<const unsigned char*>(input.data()),
                                         static_cast<int>(input.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx.get(), dest + written, &final_written) != 1) return false;
  result.resize(static_cast<size_t>(written + final_written));
  return result.size() == input.size();
}

}  // namespace

int AesEncrypt(const std::string& key, const std::string& plain, std::string& out) {
  if (key.size() != kKeyBytes) return -1;
  std::string filled = plain;
  if (filled.size() % kBlockBytes != 0) {
    // 20 bytes leave a remainder of 4, so 12 blanks make 32; empty text stays empty.
    filled.append(kBlockBytes - filled.size() % kBlockBytes, ' ');
  }
  std::string result;
  if (!RunBlocks(key, filled, true, result)) return -1;
  out = std::move(result);
  return 0;
}

int AesDecrypt(const std::string& key, const std::string& cipher, std::string& out) {
  if (key.size() != kKeyBytes || cipher.size() % kBlockBytes != 0) return -1;
  std::string result;
  if (!RunBlocks(key, cipher, false, result)) return -1;
  out = std::move(result);
  return 0;
}

}  // namespace common

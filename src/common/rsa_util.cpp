/*
 * Keeps a public key as PEM text and checks signatures against it. The constructor loads the text
 * once, and each Verify parses it again into an OpenSSL key of its own, decodes the signature,
 * hashes the pieces and compares. Every handle is scoped, so the early returns release what was
 * made so far.
 */
#include "common/rsa_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "common/base64.h"
#include "common/config.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/scoped_handle.h"
#include "common/singleton.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr const char* kKeyFileName = "job_sign_pub.pem";
constexpr const char* kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr const char* kPemEnd = "-----END PUBLIC KEY-----";
constexpr size_t kPemLineLen = 64;
// A PEM RSA public key takes well under 2 KiB; a file far beyond that is no key of ours.
constexpr size_t kMaxKeyFileBytes = 65536;

std::string ReadKeyFile(const std::string& path) {
  std::string key;
  std::string err;
  if (platform::ReadRegularFile(path, kMaxKeyFileBytes, key, err) != 0) return std::string();
  if (key.find(kPemBegin) == std::string::npos) {
    // A bare Base64 body, as the key is published: drop its line breaks, then wrap it.
    std::string body;
    for (char c : key) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    // An empty body stays empty, so that Verify stops at its empty-key test instead of parsing
    // boundaries with nothing between them.
    key = body.empty() ? body : RsaUtil::ToPem(body);
  }
  return key;
}

}  // namespace

RsaUtil::RsaUtil()
    : RsaUtil(Singleton<Config>::GetInstance()->GetBaseDir() + PKI_DIR + kKeyFileName) {}

RsaUtil::RsaUtil(const std::string& pem_path) : pem_key_(ReadKeyFile(pem_path)) {}

std::string& RsaUtil::ToPem(std::string& text) {
  // The step is 65, to pass the line feed just inserted. With 130 characters, feeds go in at 64
  // and 129, giving lines of 64, 64 and 2; a body of exactly 64 gets none here.
  for (size_t pos = kPemLineLen; pos < text.size(); pos += kPemLineLen + 1) {
    if (text[pos] != '\n') text.insert(pos, 1, '\n');
  }
  text.insert(0, std::string(kPemBegin) + "\n");
  text += "\n";
  text += kPemEnd;
  text += "\n";
  return text;
}

bool RsaUtil::Verify(const std::string& data, const std::string& signature) const {
  return Verify(std::vector<std::string_view>{data}, signature);
}

bool RsaUtil::Verify(const std::vector<std::string_view>& pieces,
                     const std::string& signature) const {
  if (pem_key_.empty()) return false;
  // The BIO reads pem_key_ in place without copying it, so the string must stay unchanged until
  // the key is parsed.
  ScopedHandle<BIO, BIO_free_all> bio(
      BIO_new_mem_buf(pem_key_.data(), static_cast<int>(pem_key_.size())));
  if (!bio) return false;
  ScopedHandle<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return false;
  }

  std::string sig = Base64Decode(signature);
  // A PKCS#1 v1.5 signature is as long as the key's modulus: 256 bytes for a 2048-bit key.
  if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) return false;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  ScopedHandle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  bool hashed = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view piece : pieces) {
    hashed = hashed && EVP_DigestUpdate(md.get(), piece.data(), piece.size()) == 1;
  }
  if (!hashed || EVP_DigestFinal_ex(md.get(), digest, &digest_len) != 1) {
    ERR_clear_error();
    return false;
  }

  ScopedHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  int result = 0;
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1) {
    result = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                             sig.size(), digest, digest_len);
  }
  // Only 1 means a match. A failed setup leaves result at 0 and ends here too, with the same log
  // line.
  if (result != 1) {
    ERR_clear_error();
    LOG_PRINT(LOG_WARN, "rsa sign err");
    return false;
  }
  return true;
}

}  // namespace common

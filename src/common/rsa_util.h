// Checks that a job came from the job service: an RSA PKCS#1 v1.5 signature over SHA-256 of
// the job's signed text, under the job service's public key. The key is read once, when the
// daemon's single instance is made, from pki/job_sign_pub.pem of the installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

class RsaUtil {
 public:
  // Reads the installation's key file (base directory of the configuration + "pki/").
  RsaUtil();
  // Reads the key from pem_path: PEM "PUBLIC KEY" text, or its bare Base64 body. A missing
  // or unreadable file leaves no key, and every Verify then fails.
  explicit RsaUtil(const std::string& pem_path);
  RsaUtil(const RsaUtil&) = delete;
  RsaUtil& operator=(const RsaUtil&) = delete;

  // Wraps a bare Base64 body into PEM text in place: a line feed after every 64 characters
  // (unless one is already there) and the PUBLIC KEY boundaries. Returns text.
  static std::string& ToPem(std::string& text);

  // True when signature (Base64) is a valid signature of data under the key. A missing or
  // unparsable key, or a signature of the wrong length, gives false silently; a signature
  // that does not verify logs "rsa sign err". Any thread: nothing is shared between calls.
  bool Verify(const std::string& data, const std::string& signature) const;
  // The same for data given as pieces back to back, hashed piece by piece so that a large
  // text is never joined into one more copy.
  bool Verify(const std::vector<std::string_view>& pieces, const std::string& signature) const;

 private:
  std::string pem_key_;  // written only by the constructor
};

}  // namespace common

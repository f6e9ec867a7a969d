/*
 * Pins down the agent's AES helpers: 32-byte keys, 16-byte blocks encrypted independently, and
 * blanks as fill. Expected bytes fix the cipher itself, while the other cases cover lengths,
 * refused input and the "ENC(...)" text form. Stored secrets depend on each of these properties,
 * so a change that breaks a test here would also make existing ones unreadable.
 */
#include "common/aes.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace {

// A 32-character crc as the master hands it out.
const std::string kCrc = "0123456789abcdef0123456789ABCDEF";

// Takes two digits at a time, so "0f11" gives the bytes 15 and 17. An odd last digit is ignored.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(Aes, MatchesStandardVector) {
  const std::string key =
      FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string plain = FromHex("00112233445566778899aabbccddeeff");
  const std::string cipher = FromHex("8ea2b7ca516745bfeafc49904b496089");
  std::string out;
  ASSERT_EQ(common::AesEncrypt(key, plain, out), 0);
  EXPECT_EQ(out, cipher);
  ASSERT_EQ(common::AesDecrypt(key, cipher, out), 0);
  EXPECT_EQ(out, plain);
}

TEST(Aes, EncryptsEachBlockOnItsOwnAfterFillingWithBlanks) {
  std::string out;
  // 19 characters are filled with 13 blanks to 32, hence two cipher blocks; another fill character
  // would change the second one.
  ASSERT_EQ(common::AesEncrypt(kCrc, "secret-key-of-agent", out), 0);
  EXPECT_EQ(out, FromHex("0f110e53922abb07d7b6bea28cb67efeff96a74c864ce2afe80220dc6f937640"));

  std::string block(16, 'k');
  std::string one;
  std::string two;
  ASSERT_EQ(common::AesEncrypt(kCrc, block, one), 0);
  ASSERT_EQ(common::AesEncrypt(kCrc, block + block, two), 0);
  // Equal blocks give equal cipher blocks, which chaining or a random start value would prevent.
  EXPECT_EQ(two, one + one);
}

TEST(Aes, CipherLengthIsPlainLengthRoundedUpToBlocks) {
  const std::pair<size_t, size_t> cases[] = {{0, 0},   {1, 16},  {15, 16},
                                             {16, 16}, {17, 32}, {32, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The old content must be replaced, not appended to; for length 0 the result has to be empty.
    std::string out = "stale";
    ASSERT_EQ(common::AesEncrypt(kCrc, std::string(c.first, 'p'), out), 0);
    EXPECT_EQ(out.size(), c.second);
  }
}

TEST(Aes, DecryptionKeepsTheFillBlanks) {
  const std::string plain = "twenty-byte-secret-k";
  ASSERT_EQ(plain.size(), 20u);
  std::string cipher;
  std::string back;
  ASSERT_EQ(common::AesEncrypt(kCrc, plain, cipher), 0);
  ASSERT_EQ(common::AesDecrypt(kCrc, cipher, back), 0);
  EXPECT_EQ(back, plain + std::string(12, ' '));
}

TEST(Aes, RefusesWrongKeyLengthOrPartialBlockAndLeavesOut) {
  const std::string cipher(16, 'c');
  // 16 is a valid AES key length elsewhere but is refused here. The cipher is one full block, so
  // only the key can cause the failure.
  for (size_t key_length : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(key_length);
    std::string key(key_length, 'k');
    std::string out = "kept";
    EXPECT_EQ(common::AesEncrypt(key, "plain", out), -1);
    EXPECT_EQ(common::AesDecrypt(key, cipher, out), -1);
    EXPECT_EQ(out, "kept");
  }
  for (size_t cipher_length : {1u, 15u, 17u}) {
    SCOPED_TRACE(cipher_length);
    std::string out = "kept";
    EXPECT_EQ(common::AesDecrypt(kCrc, std::string(cipher_length, 'c'), out), -1);
    EXPECT_EQ(out, "kept");
  }
}

// The stored form of the secret key: "ENC(" + Base64 of the cipher + ")".
TEST(Aes, StoredSecretKeyFormRoundTrips) {
  // The empty secret is stored as "ENC()", the 32-character one needs no fill, and the last
  // contains the form's own delimiters.
  for (const std::string secret :
       {"", "sk", "a-secret-key-of-32-characters-xy", "sk+/=with)ENC("}) {
    SCOPED_TRACE(secret);
    std::string cipher;
    ASSERT_EQ(common::AesEncrypt(kCrc, secret, cipher), 0);
    std::string stored = "ENC(" +
                         common::Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()),
                                              static_cast<int>(cipher.size())) +
                         ")";
    ASSERT_EQ(stored.substr(0, 4), "ENC(");
    ASSERT_EQ(stored.back(), ')');
    // Drops four characters in front and one behind: "sk" makes 16 cipher bytes, 24 Base64
    // characters and 29 stored ones, leaving 24.
    std::string inner = stored.substr(4, stored.size() - 5);
    std::string plain;
    ASSERT_EQ(common::AesDecrypt(kCrc, common::Base64Decode(inner), plain), 0);
    ASSERT_GE(plain.size(), secret.size());
    EXPECT_EQ(plain.substr(0, secret.size()), secret);
    EXPECT_EQ(plain.find_first_not_of(' ', secret.size()), std::string::npos);
    // Strictly below 16, so a secret that fills its blocks gets no extra block of blanks; "sk"
    // gets 14.
    EXPECT_LT(plain.size() - secret.size(), 16u);
  }
}

}  // namespace

/*
 * Checks how signatures over job texts are verified against a public key read from a file, and how
 * a bare Base64 key body becomes PEM. One signing key is shared by the whole suite; a test writes
 * its public half into its own temporary directory, builds the verifier from that path and then
 * offers it signatures. The log tells two refusals apart: a signature of the right length that
 * does not match leaves "rsa sign err", one of the wrong length leaves nothing.
 */
#include "common/rsa_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>
#include <vector>

#include "scoped_log_file.h"
#include "test_support.h"
#include "test_signing_key.h"

namespace {

using testing_keys::TestSigningKey;

// The log lines that a call of Verify writes; *result gets its result.
std::string CaptureLog(const std::function<bool()>& verify, bool* result) {
  // The log must be redirected before the call and read before this object goes out of scope,
  // since its destructor deletes the file.
  ScopedLogFile log;
  *result = verify();
  return log.Text();
}

class RsaUtilTest : public testing::Test {
 protected:
  // Made once for all tests of the suite, which only sign with it and read its public half, so
  // they stay independent of each other.
  static void SetUpTestSuite() { key_ = new TestSigningKey(); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  std::string WriteKey(const std::string& text) {
    std::string path = dir_.path() + "/job_sign_pub.pem";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static TestSigningKey* key_;
  // The fixture is built anew for each test, so the fixed file name in WriteKey cannot clash
  // between tests.
  testing_support::TempDir dir_;
};

TestSigningKey* RsaUtilTest::key_ = nullptr;

TEST_F(RsaUtilTest, AcceptsOnlyTheExactSignedText) {
  common::RsaUtil rsa(WriteKey(key_->PublicPem()));
  const std::string text = "agentId=a1,appId=app,jobId=j1,timeout=10";
  std::string sig = key_->Sign(text);
  bool ok = false;
  std::string log = CaptureLog([&] { return rsa.Verify(text, sig); }, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, "");

  std::string changed = text;
  // Turns timeout=10 into timeout=11: the length stays the same and one character differs, so only
  // the signature check can tell the texts apart.
  changed[changed.size() - 1] = '1';
  log = CaptureLog([&] { return rsa.Verify(changed, sig); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("rsa sign err"), std::string::npos);
}

TEST_F(RsaUtilTest, PiecesVerifyAsTheTextTheyMakeBackToBack) {
  common::RsaUtil rsa(WriteKey(key_->PublicPem()));
  const std::string sig = key_->Sign("agentId=a1,scriptContent=echo hi,timeout=10");
  // One signature is held against several splits of the text. Where the cuts fall and empty pieces
  // must not matter; a changed last piece, a missing one or no pieces at all must fail.
  const struct {
    std::vector<std::string_view> pieces;
    bool valid;
  } cases[] = {
      {{"agentId=a1,scriptContent=echo hi,timeout=10"}, true},
      {{"agentId=", "a1", ",scriptContent=", "echo hi", ",timeout=", "10"}, true},
      {{"", "agentId=a1,scriptContent=", "", "echo hi,timeout=10", ""}, true},
      {{"agentId=", "a1", ",scriptContent=", "echo hi", ",timeout=", "11"}, false},
      {{"agentId=", "a1", ",scriptContent=", "echo hi", ",timeout="}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    EXPECT_EQ(rsa.Verify(c.pieces, sig), c.valid);
  }
}

TEST_F(RsaUtilTest, SignatureOfWrongLengthIsRefusedSilently) {
  common::RsaUtil rsa(WriteKey(key_->PublicPem()));
  const std::string text = "payload";
  std::string raw = key_->SignRaw(text);
  // A 2048-bit key gives signatures of 256 bytes; the cases below go one byte under and one byte
  // over that.
  ASSERT_EQ(raw.size(), 256u);
  const std::string cases[] = {
      "", TestSigningKey::Base64(raw.substr(0, 255)), TestSigningKey::Base64(raw + "x"),
      "!" + TestSigningKey::Base64(raw),  // decoding stops at once: nothing
  };
  for (const std::string& sig : cases) {
    SCOPED_TRACE(sig);
    // Starts as the opposite of the expected result, so a call that never stored its result would
    // fail the test.
    bool ok = true;
    std::string log = CaptureLog([&] { return rsa.Verify(text, sig); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, "");
  }
}

TEST_F(RsaUtilTest, LineBreaksInsideTheSignatureAreSkipped) {
  common::RsaUtil rsa(WriteKey(key_->PublicPem()));
  std::string sig = key_->Sign("text");
  // The later position goes first: inserting at 20 before this would shift the characters that 100
  // counts.
  sig.insert(100, "\r\n");
  sig.insert(20, "\n");
  EXPECT_TRUE(rsa.Verify("text", sig));
}

TEST_F(RsaUtilTest, SignatureOfAnotherKeyFails) {
  common::RsaUtil rsa(WriteKey(key_->PublicPem()));
  TestSigningKey other;
  bool ok = true;
  // The signature has the right length and the text is the same, so the refusal comes from the key
  // and is logged, unlike one for a wrong length.
  std::string log = CaptureLog([&] { return rsa.Verify("text", other.Sign("text")); }, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("rsa sign err"), std::string::npos);
}

TEST_F(RsaUtilTest, WithoutAUsableKeyEveryJobIsRefused) {
  std::string sig = key_->Sign("text");
  struct Case {
    const char* name;
    std::string file;  // empty: no file at all
  };
  TestSigningKey small(1024);
  // An empty string stands for no file, so the case of a file without content holds a lone line
  // feed instead.
  const Case cases[] = {
      {"NoFile", ""},
      {"Garbage", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"EmptyFile", "\n"},
      {"OtherKeySize", small.PublicPem()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::string path = dir.path() + "/job_sign_pub.pem";
    if (!c.file.empty()) std::ofstream(path, std::ios::binary) << c.file;
    // Building from a missing or bad key file must not throw; the refusal shows only when Verify
    // is called.
    common::RsaUtil rsa(path);
    EXPECT_FALSE(rsa.Verify("text", sig));
  }
}

TEST_F(RsaUtilTest, BareBase64BodyIsWrappedIntoPem) {
  std::string pem = key_->PublicPem();
  std::string body;
  for (const std::string& marker :
       {std::string("-----BEGIN PUBLIC KEY-----\n"), std::string("-----END PUBLIC KEY-----\n")}) {
    pem.erase(pem.find(marker), marker.size());
  }
  for (char c : pem) {
    if (c != '\n') body.push_back(c);
  }
  // The public key of a 2048-bit pair takes 294 bytes in DER, and 294 / 3 * 4 = 392 Base64
  // characters without padding.
  ASSERT_EQ(body.size(), 392u);
  common::RsaUtil rsa(WriteKey(body));
  EXPECT_TRUE(rsa.Verify("text", key_->Sign("text")));

  std::string wrapped = body;
  common::RsaUtil::ToPem(wrapped);
  // 392 characters make six lines of 64 and one of 8, which must match the library's own PEM byte
  // for byte.
  EXPECT_EQ(wrapped, key_->PublicPem());
}

TEST(RsaUtilToPem, AlreadyWrappedBodyGetsNoSecondLineFeed) {
  // 130 characters give two full lines and a rest of 2, so both the full and the short last line
  // are covered.
  std::string body(130, 'A');
  std::string once = body;
  common::RsaUtil::ToPem(once);
  const std::string expected = "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'A') + "\n" +
                               std::string(64, 'A') + "\nAA\n-----END PUBLIC KEY-----\n";
  EXPECT_EQ(once, expected);

  std::string prewrapped = std::string(64, 'A') + "\n" + std::string(64, 'A') + "\nAA";
  common::RsaUtil::ToPem(prewrapped);
  EXPECT_EQ(prewrapped, expected);
}

}  // namespace

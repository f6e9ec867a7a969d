/*
 * Checks SHA-256 hashing by two routes: text held in memory is compared with known digests, and
 * files written to a fresh directory are hashed by path. The fixture makes that directory before
 * each file test and deletes it afterwards, so the tests share no files. Both routes are held to
 * the same digests for empty input and for a million 'a' bytes.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kMillionADigest[] =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// A private directory for one test, removed with its files afterwards.
class Sha256FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "sha256XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; pattern then holds the real directory name.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { std::system(("rm -rf -- '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out for hashing.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST(Sha256Hex, MatchesStandardVectors) {
  struct Case {
    std::string text;
    const char* digest;
  };
  // The text with a NUL is built with an explicit length of 3; from the bare literal the string
  // would end at "a".
  const Case cases[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'), kMillionADigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(common::Sha256Hex(c.text), c.digest);
  }
}

TEST_F(Sha256FileTest, DigestsFilesLargerThanOnePiece) {
  std::string out;
  ASSERT_EQ(common::Sha256File(Write("big", std::string(1000000, 'a')).c_str(), out), 0);
  EXPECT_EQ(out, kMillionADigest);
}

TEST_F(Sha256FileTest, EmptyFileGivesDigestOfEmptyInput) {
  std::string out;
  ASSERT_EQ(common::Sha256File(Write("empty", "").c_str(), out), 0);
  EXPECT_EQ(out, kEmptyDigest);
}

TEST_F(Sha256FileTest, AppendsToWhatOutHeld) {
  std::string out = "sum:";
  ASSERT_EQ(common::Sha256File(Write("empty", "").c_str(), out), 0);
  EXPECT_EQ(out, std::string("sum:") + kEmptyDigest);
}

TEST_F(Sha256FileTest, MissingFileOrNullPathFailsAndLeavesOut) {
  std::string out = "kept";
  EXPECT_EQ(common::Sha256File((dir_ + "absent").c_str(), out), -1);
  EXPECT_EQ(common::Sha256File(nullptr, out), -1);
  EXPECT_EQ(out, "kept");
}

}  // namespace

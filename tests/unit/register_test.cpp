/*
 * Feeds registration answers to a Register object and checks what reaches the disk and the log.
 * Each test gets its own temporary directory with a small configuration file, and the process-wide
 * Config is initialised again to point there. Refused answers must leave the sn file empty, while
 * an accepted one stores the identity even if its crc is unfit as a key.
 */
#include "main/register.h"

#include <gtest/gtest.h>

#include <string>

#include "common/config.h"
#include "common/singleton.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::ReadFile;
using testing_support::TempDir;

// A crc of 32 characters that the accepted answers use, in contrast to the "short" one in the last
// test.
const std::string kCrc32 = "0123456789abcdef0123456789abcdef";

class RegisterAnswerTest : public ::testing::Test {
 protected:
  // The configuration is written first, because Init is to find it from the program's path: bin
  // and conf are siblings under the temporary directory.
  void SetUp() override {
    PutFile(dir_.path() + "/conf/tesserad.conf", "ak=AK1\r\nsk=SK1\r\n");
    ASSERT_EQ(config().Init(dir_.path() + "/bin/tesserad"), 0);
  }
  common::Config& config() { return *common::Singleton<common::Config>::GetInstance(); }
  std::string SnFile() { return ReadFile(config().GetSnPath()); }

  TempDir dir_;
  Register reg_;
};

TEST_F(RegisterAnswerTest, IdentityMustBePlainTextsOfSaneLength) {
  // One character beyond the limit of 256; the accepted answer further down uses exactly 256.
  const std::string long_text(257, 'a');
  const struct {
    const char* what;
    std::string answer;
  } refused[] = {
      {"agent_id a number", R"({"agent_id":12345,"crc":")" + kCrc32 + R"("})"},
      {"crc a number", R"({"agent_id":"agent-1","crc":12345})"},
      {"agent_id an object", R"({"agent_id":{"a":"b"},"crc":")" + kCrc32 + R"("})"},
      {"crc true", R"({"agent_id":"agent-1","crc":true})"},
      {"agent_id too long", R"({"agent_id":")" + long_text + R"(","crc":")" + kCrc32 + R"("})"},
      {"crc too long", R"({"agent_id":"agent-1","crc":")" + long_text + R"("})"},
      {"agent_id with CR LF and a line",
       R"({"agent_id":"agent-1\r\nERROR 2024-01-01 00:00:00.0 job.cpp(line:1):forged","crc":")" +
           kCrc32 + R"("})"},
      {"agent_id with NUL", R"({"agent_id":"agent-1\u0000","crc":")" + kCrc32 + R"("})"},
      {"agent_id with DEL", R"({"agent_id":"agent-1\u007f","crc":")" + kCrc32 + R"("})"},
      {"agent_id with a byte of no character",
       "{\"agent_id\":\"agent-\xff\",\"crc\":\"" + kCrc32 + "\"}"},
      {"crc with a tab", R"({"agent_id":"agent-1","crc":"0123\t456"})"},
      {"crc with C1 NEL", R"({"agent_id":"agent-1","crc":"0123\u0085456"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ScopedLogFile log;
    EXPECT_EQ(reg_.HandleRegisterResponse(c.answer), -1);
    // The file stays empty across the whole loop only because every refused answer comes before
    // the first accepted one.
    EXPECT_EQ(SnFile(), "");
    EXPECT_TRUE(log.Has("agent_id or crc is not a text of at most 256 characters, register failed"))
        << log.Text();
  }
  const std::string longest(256, 'i');
  ASSERT_EQ(reg_.HandleRegisterResponse(R"({"agent_id":")" + longest + R"(","crc":")" + kCrc32 +
                                        R"("})"),
            0);
  EXPECT_NE(SnFile().find(longest), std::string::npos);
  // A letter outside ASCII is accepted, so the refusals above concern control characters and
  // invalid bytes, not everything beyond ASCII.
  ASSERT_EQ(
      reg_.HandleRegisterResponse(R"({"agent_id":"agent-\u00e9","crc":")" + kCrc32 + R"("})"), 0);
}

// The text "short" passes the length and character checks, so registration returns 0. The failure
// shows only as an error in the log, and sk must remain readable in the configuration file.
TEST_F(RegisterAnswerTest, CrcThatCannotKeyTheEncryptionIsAnError) {
  ScopedLogFile log;
  EXPECT_EQ(reg_.HandleRegisterResponse(R"({"agent_id":"agent-1","crc":"short"})"), 0);
  EXPECT_TRUE(log.Has("ERROR")) << log.Text();
  EXPECT_TRUE(log.Has("the crc cannot key the encryption of sk, sk is left in plain text"))
      << log.Text();
  EXPECT_NE(ReadFile(dir_.path() + "/conf/tesserad.conf").find("sk=SK1"), std::string::npos);
}

}  // namespace

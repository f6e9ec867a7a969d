/*
 * Checks how host identity and facts are obtained: by parsing tool output, merging a metadata
 * document, reading an sn file and asking the running system. The parsing and metadata tests pass
 * literal text to static functions, so they need neither a host tool nor a network. The fixture
 * points the process-wide Config at an sn file in a temporary directory before a HwInfo is built.
 * Its tests then rewrite that file between calls, which tells a fresh read from a cached value.
 */
#include "common/hw_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/config.h"
#include "common/json_value.h"
#include "common/singleton.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::TempDir;

TEST(HwInfoParsing, SumsEveryLineStartingKeyAndTakesTheFirstValue) {
  // Both blocks count towards the sum, 8 + 4 = 12, while the name stays that of the first block.
  const std::string two_blocks =
      "\r\nAddressWidth=64\r\nName=Model A\r\nNumberOfLogicalProcessors=8\r\n"
      "\r\nName=Model B\r\nNumberOfLogicalProcessors=4\r\n";
  struct Case {
    std::string output;
    int32_t cpus;
    bool has_name;
    std::string name;
  };
  const Case cases[] = {
      {two_blocks, 12, true, "Model A"},
      // A key must start a line; a value ends at CR LF, so a lone CR before it stays.
      {"xNumberOfLogicalProcessors=5\r\nName=Model C\r\r\n", 0, true, "Model C\r"},
      // An occurrence without a line end after it adds nothing.
      {"\r\nNumberOfLogicalProcessors=3\r\n\r\nNumberOfLogicalProcessors=9", 3, false, ""},
      {"\r\nNumberOfLogicalProcessors=abc\r\n", 0, false, ""},
      {"", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(common::HwInfo::SumOfValues(c.output, "NumberOfLogicalProcessors="), c.cpus);
    // The marker tells a failed lookup that leaves the output alone from one that clears it.
    std::string name = "unchanged";
    EXPECT_EQ(common::HwInfo::FirstValue(c.output, "Name=", name), c.has_name);
    EXPECT_EQ(name, c.has_name ? c.name : "unchanged");
  }
}

TEST(HwInfoMetadata, DocumentReplacesMembersAndMetaOnlyWhenAnObject) {
  // The braces fill uuid, project_id, enterprise_project_id, vpc_id and name by position, so
  // reordering the struct's members would shift these values without a compile error.
  common::InstanceMetadata metadata{"u0", "p0", "e0", "v0", "n0"};
  ASSERT_EQ(common::HwInfo::ApplyMetadata(
                R"({"uuid":"u1","project_id":"p1","enterprise_project_id":"e1","name":"n1"})",
                metadata),
            0);
  EXPECT_EQ(metadata.uuid, "u1");
  EXPECT_EQ(metadata.project_id, "p1");
  EXPECT_EQ(metadata.enterprise_project_id, "e1");
  EXPECT_EQ(metadata.name, "n1");
  EXPECT_EQ(metadata.vpc_id, "v0") << "no meta object leaves vpc_id";

  // The same object is passed again on purpose: p1 and v0 are still in it, so empty strings
  // afterwards prove clearing and not a fresh start.
  ASSERT_EQ(common::HwInfo::ApplyMetadata(R"({"uuid":"u2","meta":{"other":1}})", metadata), 0);
  EXPECT_EQ(metadata.uuid, "u2");
  EXPECT_EQ(metadata.project_id, "") << "a missing member clears the cached value";
  EXPECT_EQ(metadata.vpc_id, "") << "meta without vpc_id clears it";

  // A uuid of the wrong type counts as missing: the array clears u2 and the call still returns 0.
  ASSERT_EQ(common::HwInfo::ApplyMetadata(R"({"meta":{"vpc_id":"v3"},"uuid":[1]})", metadata),
            0);
  EXPECT_EQ(metadata.vpc_id, "v3");
  EXPECT_EQ(metadata.uuid, "");

  // A body that is no JSON object, even if it is valid JSON, returns -1 before any member is
  // touched.
  for (const char* body : {"<html/>", "[1,2]", "\"text\"", ""}) {
    SCOPED_TRACE(body);
    common::InstanceMetadata kept{"u", "p", "e", "v", "n"};
    EXPECT_EQ(common::HwInfo::ApplyMetadata(body, kept), -1);
    EXPECT_EQ(kept.uuid, "u");
    EXPECT_EQ(kept.vpc_id, "v");
  }
}

TEST(HwInfoMetadata, TextsThatAreNoUtf8AreMadeValidAndReachTheMasterSo) {
  // Each byte that begins no character is one U+FFFD; the "(" after a lone lead byte stays.
  common::InstanceMetadata metadata;
  // In name, ff and fe never occur in UTF-8 and c3 lacks its continuation byte, which makes three
  // replacements before the "(". The e9 and 80 also stand alone, but c3 a9 is a complete character
  // and must survive unchanged.
  const std::string body =
      "{\"name\":\"h\xff\xfe\xc3(\",\"uuid\":\"u\xe9\",\"project_id\":\"p\xc3\xa9\","
      "\"meta\":{\"vpc_id\":\"\x80\"}}";
  ASSERT_EQ(common::HwInfo::ApplyMetadata(body, metadata), 0);
  EXPECT_EQ(metadata.name, "h\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(");
  EXPECT_EQ(metadata.uuid, "u\xef\xbf\xbd");
  EXPECT_EQ(metadata.project_id, "p\xc3\xa9");
  EXPECT_EQ(metadata.vpc_id, "\xef\xbf\xbd");
  common::JsonValue report;
  report.GetRoot()["host_alias_name"] = metadata.name;
  EXPECT_EQ(report.ToFastString(), R"({"host_alias_name":"h\ufffd\ufffd\ufffd("})");
}

class HwInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sn_path_ = dir_.path() + "/tesserad.sn";
    // The singleton outlives each test, so the path is set anew every time; the file itself does
    // not exist until a test writes it.
    common::Singleton<common::Config>::GetInstance()->SetSnPath(sn_path_);
  }
  TempDir dir_;
  std::string sn_path_;
};

TEST_F(HwInfoTest, IdentityIsReadAgainWhileMissing) {
  ScopedLogFile log;
  common::HwInfo info;
  EXPECT_EQ(info.GetAgentId(), "");
  EXPECT_EQ(info.GetAgentId(), "");
  EXPECT_EQ(log.Text(), "") << "a missing sn file is not worth a log line";

  PutFile(sn_path_, R"({"agent_id":"agent-7"})");
  EXPECT_EQ(info.GetAgentId(), "agent-7");
  EXPECT_EQ(info.GetCrc(), "");
  // It is GetCrc that picks up agent-8: the empty crc forces a read, which replaces the id as
  // well. GetAgentId alone would have kept agent-7.
  PutFile(sn_path_, R"({"agent_id":"agent-8","crc":"c8"})");
  EXPECT_EQ(info.GetCrc(), "c8") << "an empty crc makes every call read the file";
  EXPECT_EQ(info.GetAgentId(), "agent-8") << "both members come from the same read";
  PutFile(sn_path_, R"({"agent_id":"agent-9","crc":"c9"})");
  EXPECT_EQ(info.GetAgentId(), "agent-8") << "a known id is not read again";
}

TEST_F(HwInfoTest, SnFileThatIsNotAnObjectWarnsAtEveryCall) {
  PutFile(sn_path_, "[\"agent-7\"]");
  // Opened before info is built, so that lines logged during construction are captured too.
  ScopedLogFile log;
  common::HwInfo info;
  EXPECT_EQ(info.GetAgentId(), "");
  const std::string warning = "snFile(" + sn_path_ + ") is not JSON format";
  size_t first = log.Text().find(warning);
  ASSERT_NE(first, std::string::npos) << log.Text();
  // Searching from one past the first hit proves a second warning, although GetAgentId is called
  // just once here.
  EXPECT_NE(log.Text().find(warning, first + 1), std::string::npos) << log.Text();
}

TEST_F(HwInfoTest, HostFactsAreFilledAtConstruction) {
  common::HwInfo info;
  EXPECT_EQ(info.GetLogicalCpuCount(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_FALSE(info.GetOsVersion().empty());
  EXPECT_EQ(info.GetOsName(), "Linux");
  EXPECT_EQ(info.GetOsType(), "Linux");
  std::string arch = info.GetArch();
  EXPECT_TRUE(arch == "x86_64" || arch == "x86") << arch;
  EXPECT_GT(info.GetTotalMemoryMiB(), 0u);
  char name[256] = {0};
  // The last byte is held back because gethostname need not terminate a name it cuts short; the
  // zeroed array then ends it.
  gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(info.GetHostname(), name);
  // Construction leaves the address lists empty, so looking up even the loopback address gives an
  // empty string.
  EXPECT_TRUE(info.GetMacs().empty());
  EXPECT_TRUE(info.GetIps().empty());
  EXPECT_EQ(info.GetMacOfIp("127.0.0.1"), "");
}

}  // namespace

/*
 * Tests writing and reading a small JSON file that holds an agent_id and a crc. Each test gets its
 * own temporary directory, puts raw text at one fixed path or has WriteSnFile create it, then
 * compares file bytes, permission bits, returned strings and logged messages. The reading tests
 * start the output strings with marker words where it matters, so that a value left alone can be
 * told from one set to empty. Failures are expected as -1, and the log shows which of them are
 * reported.
 */
#include "common/sn_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scoped_log_file.h"
#include "test_support.h"

namespace {

class SnFileTest : public ::testing::Test {
 protected:
  void Put(const std::string& content) { testing_support::PutFile(path_, content); }
  std::string Get() const { return testing_support::ReadFile(path_); }

  testing_support::TempDir temp_;
  // Members are initialised in declaration order: temp_ must come before dir_, and dir_ before
  // path_, because each is built from the one above it.
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/tesserad.sn";
};

TEST_F(SnFileTest, WritesIndentedObjectOwnerOnlyWithoutFinalLineEnd) {
  std::string err;
  ASSERT_EQ(common::WriteSnFile(path_, "agent-42", std::string(32, 'c'), err), 0) << err;
  EXPECT_EQ(Get(), "{\n   \"agent_id\" : \"agent-42\",\n   \"crc\" : \"" + std::string(32, 'c') +
                       "\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SnFileTest, ReplacesLongerFileWholeAndLeavesNoTemporaryFile) {
  // The old content is far longer than the new text, so overwriting without truncation would leave
  // a tail of x characters for the comparison to catch.
  Put(std::string(4096, 'x'));
  // Opens the old file to other users first, so the 0600 expected below cannot simply be a mode
  // that was already there.
  chmod(path_.c_str(), 0644);
  std::string err;
  ASSERT_EQ(common::WriteSnFile(path_, "a", "c", err), 0) << err;
  EXPECT_EQ(Get(), common::SnFileText("a", "c"));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string listing;
  // With -A the listing includes names that begin with a dot, so a hidden temporary file would
  // also be noticed.
  FILE* ls = popen(("ls -A " + dir_).c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof(buf), ls) != nullptr) listing += buf;
  pclose(ls);
  EXPECT_EQ(listing, "tesserad.sn\n");
}

TEST_F(SnFileTest, FailedWriteKeepsOldFileAndReportsIt) {
  Put("{\"agent_id\":\"old\",\"crc\":\"oldcrc\"}");
  ScopedLogFile log;
  std::string err;
  EXPECT_EQ(common::WriteSnFile(dir_ + "/missing/tesserad.sn", "a", "c", err), -1);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(log.Has("ERROR")) << log.Text();
  EXPECT_EQ(Get(), "{\"agent_id\":\"old\",\"crc\":\"oldcrc\"}");
}

TEST_F(SnFileTest, ReadsMembersOfAnyObjectText) {
  struct Case {
    const char* content;
    const char* agent_id;
    const char* crc;
  };
  // An absent or null member reads as empty text, and so does an array or object. Numbers and
  // booleans become their text, so 12345 gives "12345". Order, extra members and a trailing
  // comment do not matter.
  const Case cases[] = {
      {"{\"crc\":\"C\",\"agent_id\":\"A\",\"other\":[1]}", "A", "C"},
      {"  {\n\"agent_id\" : \"A\" } // note\n", "A", ""},
      {"{\"agent_id\":null,\"crc\":\"C\"}", "", "C"},
      {"{\"agent_id\":12345,\"crc\":true}", "12345", "true"},
      {"{\"agent_id\":[\"A\"],\"crc\":{\"x\":1}}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(c.content);
    // The marker proves that a successful read overwrites both strings, even when a member is
    // absent: the second case must turn crc from "before" into "".
    std::string agent_id = "before", crc = "before";
    EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), 0);
    EXPECT_EQ(agent_id, c.agent_id);
    EXPECT_EQ(crc, c.crc);
  }
}

TEST_F(SnFileTest, MissingOrEmptyFileFailsSilentlyOtherTextWarns) {
  ScopedLogFile log;
  std::string agent_id = "keep", crc = "keep";
  EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), -1);
  Put("");
  EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), -1);
  // Checked before the loop below, whose malformed contents do write to the log.
  EXPECT_EQ(log.Text(), "");

  for (const char* content : {"[\"agent_id\", \"crc\"]", "agent_id=A", "\"text\""}) {
    SCOPED_TRACE(content);
    Put(content);
    EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), -1);
    EXPECT_TRUE(log.Has("WARN")) << log.Text();
    EXPECT_TRUE(log.Has("snFile(" + path_ + ") is not JSON format")) << log.Text();
  }
  EXPECT_EQ(agent_id, "keep");
  EXPECT_EQ(crc, "keep");
}

// What a master's answer may not carry is not taken from the file either: the file is read
// only up to a few KiB, and its agent_id and crc are checked as an answer's are.
TEST_F(SnFileTest, RefusesAFileTooLargeOrAnIdentityAnAnswerCouldNotCarry) {
  // Exactly at the limit: 256 characters are accepted, while the cases that append one more, 257
  // in all, are refused.
  const std::string longest(256, 'a');
  struct Case {
    const char* name;
    std::string content;
    const char* logged;  // null when taken
  };
  // Some literals are split after a hex escape because the escape takes every hex digit that
  // follows: "\x9b2J" would read 9b2 as one value instead of byte 9b followed by "2J".
  const Case cases[] = {
      {"longest identity", common::SnFileText(longest, longest), nullptr},
      {"non-ASCII identity", common::SnFileText("agent-\xc3\xa9", "\xc2\xa0" "crc"), nullptr},
      {"agent_id of 5 MiB", common::SnFileText(std::string(5 << 20, 'a'), "c"),
       "read snFile failed: read file "},
      {"agent_id too long", common::SnFileText(longest + "a", "c"), "is not a text of at most 256"},
      {"crc too long", common::SnFileText("a", longest + "c"), "is not a text of at most 256"},
      {"line break in agent_id", common::SnFileText("a\r\n[ERROR] forged", "c"),
       "without control characters"},
      {"NUL in crc", common::SnFileText("a", std::string("c\0c", 3)), "without control characters"},
      {"DEL in agent_id", common::SnFileText("a\x7f", "c"), "without control characters"},
      {"C1 control in crc", common::SnFileText("a", "c\xc2\x9b" "2J"),
       "without control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.content);
    // A new log for each case, so a message from an earlier case cannot satisfy this one.
    ScopedLogFile log;
    std::string agent_id = "keep", crc = "keep";
    if (c.logged == nullptr) {
      EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), 0) << log.Text();
      EXPECT_NE(agent_id, "keep");
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), -1);
      // Only the first 500 characters are printed, which keeps a failure readable if the log is
      // long.
      EXPECT_TRUE(log.Has(c.logged)) << log.Text().substr(0, 500);
      EXPECT_EQ(agent_id, "keep");
      EXPECT_EQ(crc, "keep");
    }
  }
}

// A large sparse file costs nothing to make: it is refused by its size.
TEST_F(SnFileTest, LargeSparseFileIsRefused) {
  Put("{\"agent_id\":\"A\",\"crc\":\"C\"}");
  // Growing the file appends zero bytes without writing them. The valid object stays at the start,
  // so the log check below matters: it ties the refusal to the 8192-byte limit and not to the
  // content.
  ASSERT_EQ(truncate(path_.c_str(), 64LL * 1024 * 1024), 0);
  ScopedLogFile log;
  std::string agent_id, crc;
  EXPECT_EQ(common::ReadSnFile(path_, agent_id, crc), -1);
  EXPECT_TRUE(log.Has("read snFile failed: read file " + path_ +
                      " failed, it is larger than 8192 bytes"))
      << log.Text();
  EXPECT_EQ(agent_id, "");
}

}  // namespace

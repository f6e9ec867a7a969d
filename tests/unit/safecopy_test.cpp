/*
 * Pins down the results, buffer contents and log lines of the bounded memory and string wrappers.
 * Each test calls them with sizes at, under and over the limit, then compares the return code and
 * the bytes left behind. A failure must also leave a log line naming the underlying function and
 * its code, while success must log nothing, so each test reads the log after its calls.
 */
#include "common/safecopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scoped_log_file.h"

namespace {

// Routes the process-wide log into a file so that tests can see which wrappers complained.
class SafecopyTest : public ::testing::Test {
 protected:
  std::string Log() const { return log_.Text(); }
  ScopedLogFile log_;
};

TEST_F(SafecopyTest, MemsetResultTable) {
  struct Case {
    size_t dest_size;
    bool null_dest;
    size_t count;
    int result;
    size_t filled;
  };
  // A count past the size still fills the destination: 20 into 16 sets 16 bytes and returns 162. A
  // null destination gives 22. A size of 0, or one of 2^31, gives 34 and writes nothing, but size
  // 0 with count 0 succeeds.
  const Case cases[] = {
      {16, false, 8, 0, 8},      {16, false, 16, 0, 16},         {16, false, 20, 162, 16},
      {16, true, 4, 22, 0},      {0, false, 1, 34, 0},           {0, false, 0, 0, 0},
      {0x80000000u, false, 1, 34, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.dest_size << " count " << c.count);
    // Larger than the 16 bytes the filling cases declare, so the loop below also sees a write past
    // the declared size.
    unsigned char buf[32];
    std::memset(buf, 0, sizeof(buf));
    int rc = common::SafeMemset(c.null_dest ? nullptr : buf, c.dest_size, 0xAB, c.count);
    EXPECT_EQ(rc, c.result);
    for (size_t i = 0; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], i < c.filled ? 0xAB : 0) << i;
  }
  std::string log = Log();
  EXPECT_NE(log.find("call function:memset_s failed, error code: 162"), std::string::npos);
  EXPECT_NE(log.find("call function:memset_s failed, error code: 22"), std::string::npos);
  EXPECT_NE(log.find("call function:memset_s failed, error code: 34"), std::string::npos);
}

TEST_F(SafecopyTest, MemcpyOverflowClearsDestination) {
  unsigned char dest[8];
  // A non-zero pattern, so that the zeros expected after the failed copy can only come from the
  // wrapper clearing all 8 bytes.
  std::memset(dest, 0x55, sizeof(dest));
  const char src[16] = "0123456789abcde";
  EXPECT_EQ(common::SafeMemcpy(dest, sizeof(dest), src, sizeof(src)), 34);
  for (unsigned char b : dest) EXPECT_EQ(b, 0);
  EXPECT_EQ(common::SafeMemcpy(dest, sizeof(dest), nullptr, 4), 22);
  EXPECT_EQ(common::SafeMemcpy(nullptr, 8, src, 4), 22);
  EXPECT_EQ(common::SafeMemcpy(dest, sizeof(dest), src, 0), 0);
  EXPECT_EQ(common::SafeMemcpy(dest, sizeof(dest), src, 8), 0);
  EXPECT_EQ(std::memcmp(dest, src, 8), 0);
  EXPECT_NE(Log().find("call function:memcpy_s failed, error code: 34"), std::string::npos);
}

TEST_F(SafecopyTest, FormattingCutsAndReports) {
  static char buf[8192];
  std::string big(9000, 'z');
  // 9000 characters are cut to 8190: the call reports -1, yet the buffer keeps the terminated
  // start of the text.
  EXPECT_EQ(common::SafeSnprintf(buf, sizeof(buf), 8190, "%s", big.c_str()), -1);
  EXPECT_EQ(std::string(buf), std::string(8190, 'z'));
  EXPECT_EQ(common::SafeSnprintf(buf, sizeof(buf), 8190, "%d-%s", 7, "ok"), 4);
  EXPECT_STREQ(buf, "7-ok");

  // Room for three characters and the terminator: "abc" just fits, "abcd" needs a fifth byte.
  char small[4];
  EXPECT_EQ(common::SafeSprintf(small, sizeof(small), "%s", "abcd"), -1);
  EXPECT_EQ(common::SafeSprintf(small, sizeof(small), "%s", "abc"), 3);
  EXPECT_STREQ(small, "abc");
  // Only a non-zero result is required here, and the log check below leaves the code open too.
  EXPECT_NE(common::SafeStrcpy(small, sizeof(small), "abcd"), 0);
  EXPECT_EQ(common::SafeStrcpy(small, sizeof(small), "xy"), 0);
  EXPECT_STREQ(small, "xy");
  std::string log = Log();
  EXPECT_NE(log.find("call function:snprintf_s failed, error code: -1"), std::string::npos);
  EXPECT_NE(log.find("call function:sprintf_s failed, error code: -1"), std::string::npos);
  EXPECT_NE(log.find("call function:strcpy_s failed, error code:"), std::string::npos);
}

TEST_F(SafecopyTest, SuccessfulCallsLogNothing) {
  char buf[32];
  common::SafeMemset(buf, sizeof(buf), 0, sizeof(buf));
  // Four bytes take the terminator of "abc" along.
  common::SafeMemcpy(buf, sizeof(buf), "abc", 4);
  common::SafeSnprintf(buf, sizeof(buf), 31, "%s", "abc");
  common::SafeSprintf(buf, sizeof(buf), "%s", "abc");
  common::SafeStrcpy(buf, sizeof(buf), "abc");
  EXPECT_EQ(Log(), "");
}

}  // namespace

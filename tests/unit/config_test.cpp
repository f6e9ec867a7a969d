/*
 * Checks the configuration: defaults, reading of the file, proxy items, the stored form of the
 * secret key, and rewriting of single keys. ConfigTest gives a test its own temporary
 * installation; WriteConf puts the file in place, and Init then derives the paths from the
 * program's path and reads it. Lists are compared as joined text. The rewrite tests look at file
 * bytes, inode and log, so that a refused or failed update is seen to leave the old file as it
 * was.
 */
#include "common/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/aes.h"
#include "common/base64.h"
#include "common/log_redact.h"
#include "common/singleton.h"
#include "common/sn_file.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::ReadFile;
using testing_support::TempDir;

// Empty items in front leave no trace, as the separator is added only once there is text:
// Join({"", "a"}) is "a", whereas Join({"a", ""}) is "a|".
std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "|") + item;
  return text;
}

std::string ProxiesText(common::Config& config) {
  std::vector<common::SockAddress> proxies;
  config.GetProxies(proxies);
  std::vector<std::string> texts;
  for (const auto& p : proxies) texts.push_back(p.ToString());
  return Join(texts);
}

// A rewrite that swaps in a new file shows as a new inode even when the bytes are the same. If
// stat fails, the result is 0.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An installation under a temporary directory: <dir>/bin/tesserad with conf/tesserad.conf.
class ConfigTest : public ::testing::Test {
 protected:
  std::string Program() const { return dir_.path() + "/bin/tesserad"; }
  std::string ConfPath() const { return dir_.path() + "/conf/tesserad.conf"; }
  void WriteConf(const std::string& text) { PutFile(ConfPath(), text); }
  // The file must be written first, since Init reads it. A failed ASSERT leaves only this helper,
  // so the calling test goes on.
  void InitWith(const std::string& text) {
    WriteConf(text);
    ASSERT_EQ(config_.Init(Program()), 0);
  }

  TempDir dir_;
  common::Config config_;
};

TEST(Config, DefaultsBeforeInit) {
  common::Config config;
  EXPECT_EQ(Join(config.GetAgents()), "server");
  EXPECT_EQ(config.GetBaseDir(), "");
  EXPECT_EQ(config.GetSnPath(), "/opt/tesserad/tesserad.sn");
  EXPECT_EQ(config.GetLocalListenPort(), 39338);
  EXPECT_EQ(config.GetServerPort(), 33554);
  EXPECT_EQ(config.GetProxyRegionId(), 0);
  EXPECT_EQ(config.GetMaxTaskQueueSize(), 1000);
  EXPECT_EQ(config.GetMaxMsgQueueSize(), 2000);
  EXPECT_EQ(config.GetMaxProcSize(), 100);
  EXPECT_EQ(config.GetMaxOutputSize(), 1048576);
  EXPECT_EQ(config.GetMaxMsgResideSize(), 33554432);
  EXPECT_EQ(config.GetMaxMemUse(), 104857600);
  EXPECT_EQ(config.GetMaxCpuUse(), 50);
  EXPECT_TRUE(config.GetMasters().empty());
  EXPECT_EQ(ProxiesText(config), "");
}

// The last occurrence of the letters bin marks where the base ends, whether or not they form a
// directory name: /opt/a/bin/bind is cut before bind, /opt/a/sbin/x before bin, and a bare name
// without them is refused.
TEST(Config, InitTakesBaseDirectoryBeforeLastBin) {
  const struct {
    std::string program;
    int result;
    std::string base;
  } cases[] = {
      {"/opt/a/bin/tesserad", 0, "/opt/a/"},
      {"/opt/a/bin/bind", 0, "/opt/a/bin/"},
      {"/opt/a/sbin/x", 0, "/opt/a/s"},
      {"tesserad", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    common::Config config;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(config.Init(c.program), c.result);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(config.GetBaseDir(), c.base);
    if (c.result != 0) {
      EXPECT_EQ(out, "please run with absoloute path:" + c.program + "\n");
      EXPECT_EQ(config.GetSnPath(), "/opt/tesserad/tesserad.sn");
      continue;
    }
    // No configuration file there: the defaults stay in force.
    EXPECT_EQ(out, "config file not exist:" + c.base + "conf/tesserad.conf\n");
    EXPECT_EQ(config.GetSnPath(), c.base + "tesserad.sn");
    EXPECT_EQ(config.GetConfFilePath(), c.base + "conf/tesserad.conf");
    EXPECT_EQ(config.GetLockFilePath(), c.base + "bin/tesserad.lock");
    EXPECT_EQ(config.GetLocalListenPort(), 39338);
  }
}

TEST_F(ConfigTest, ReadsLinesByKeyOrder) {
  using Get = std::function<std::string(common::Config&)>;
  Get masters = [](common::Config& c) { return Join(c.GetMasters()); };
  Get proxies = [](common::Config& c) { return ProxiesText(c); };
  Get ak = [](common::Config& c) { return c.GetAk(); };
  Get sk = [](common::Config& c) { return c.GetSk(); };
  Get ak_sk = [](common::Config& c) { return c.GetAk() + "/" + c.GetSk(); };
  // A key at the start of the line is taken before keys are looked for elsewhere in it. Thus
  // sk=abcak=def sets sk, while xsk=abcak=def begins with no key, the search meets ak= before sk=,
  // and ak becomes def. List items keep their leading blanks, but empty ones are dropped; a proxy
  // without a port gets 32555.
  const struct {
    const char* name;
    std::string conf;
    Get get;
    std::string want;
  } cases[] = {
      {"comment only in first column", "  #master=m1\n#master=m2\n", masters, "m1"},
      {"key anywhere in a line", "xmaster=m1\n", masters, "m1"},
      {"line beginning with a key keeps it", "sk=abcak=def\n", ak_sk, "/abcak=def"},
      {"encrypted sk ending in ak=)", "sk=ENC(QUJDak=)\n", ak_sk, "/ENC(QUJDak=)"},
      {"search follows key order", "xsk=abcak=def\n", ak_sk, "def/"},
      {"proxy ports", "proxy=p1,p2:1080\n", proxies, "p1:32555|p2:1080"},
      {"proxy without port", "proxy=p1:\n", proxies, "p1:32555"},
      {"list items untrimmed", "master=a, b,,\n", masters, "a| b"},
      {"lists accumulate", "master=a\nmaster=b\n", masters, "a|b"},
      {"last text wins", "ak=one\nak=two\n", ak, "two"},
      {"text trimmed", "ak= \tkey \t\n", ak, "key"},
      {"CR LF line ends", "master=a,b\r\nsk=s\r\n", [](common::Config& c) {
         return Join(c.GetMasters()) + "/" + c.GetSk();
       }, "a|b/s"},
      {"unknown key ignored", "nokey=1\nak=x\n", ak, "x"},
      {"text keys", "server_connected= s:1 \nagent_id=id\ncrc=c\nmain_ip=1.2.3.4\n"
                    "project_id=p\npowershell_policy=AllSigned\n",
       [](common::Config& c) {
         return c.GetServerConnected() + "/" + c.GetAgentId() + "/" + c.GetCrc() + "/" +
                c.GetMainIp() + "/" + c.GetProjectId() + "/" + c.GetPowershellPolicy();
       },
       "s:1/id/c/1.2.3.4/p/AllSigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lists add up, so a fresh configuration keeps one case's items out of the next.
    common::Config config;
    WriteConf(c.conf);
    ASSERT_EQ(config.Init(Program()), 0);
    EXPECT_EQ(c.get(config), c.want);
  }
}

// The sockets reach proxies over IPv4: an item must be a host name or an IPv4 address, with
// a port that exists; any other is left out with a WARN naming it.
TEST_F(ConfigTest, TakesOnlyProxyItemsOfAHostAndAPort) {
  const struct {
    const char* item;
    const char* taken;  // empty: refused
  } cases[] = {
      {"10.0.0.5:1080", "10.0.0.5:1080"},
      {"proxy.example", "proxy.example:32555"},
      {"my_proxy-2:65535", "my_proxy-2:65535"},
      {"::1:4000", ""},
      {"[::1]:4000", ""},
      {"fe80::1", ""},
      {"2001:db8:0:0:0:0:0:1", ""},
      {"p1:1:2", ""},
      {":::", ""},
      {"p1:0", ""},
      {"p1:65536", ""},
      {"p1:99999999999", ""},
      {"p1:-1080", ""},
      {"p1:port", ""},
      {"p\x01:1080", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    common::Config config;
    // The second item shows that a refused one is skipped alone and the rest of the list is still
    // read.
    WriteConf(std::string("proxy=") + c.item + ",last:1\n");
    ScopedLogFile log;
    ASSERT_EQ(config.Init(Program()), 0);
    const std::string taken = *c.taken != 0 ? std::string(c.taken) + "|last:1" : "last:1";
    EXPECT_EQ(ProxiesText(config), taken);
    const std::string warn = "skip proxy with bad address: " + common::EscapeForLog(c.item);
    EXPECT_EQ(log.Has(warn), *c.taken == 0) << log.Text();
    // Said once, not at every read.
    ProxiesText(config);
    // Equal first and last positions mean one occurrence, or none when both are npos, so the check
    // also holds for accepted items.
    EXPECT_EQ(log.Text().find(warn), log.Text().rfind(warn));
  }
}

// Builds the stored form from the cipher and Base64 directly, without EncryptSecret, so that the
// latter can be compared with it.
std::string EncForm(const std::string& key, const std::string& plain) {
  std::string cipher;
  EXPECT_EQ(common::AesEncrypt(key, plain, cipher), 0);
  return "ENC(" +
         common::Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()),
                              static_cast<int>(cipher.size())) +
         ")";
}

TEST(Config, DecryptsStoredSecretKey) {
  const std::string crc = "0123456789abcdef0123456789abcdef";
  const std::string secret = "abcdefghij0123456789";  // 20 bytes: 12 blanks fill block two
  const std::string stored = EncForm(crc, secret);
  // Fifteen bytes make valid Base64 but no multiple of the 16-byte AES block, so decryption has to
  // give the stored text back.
  const std::string fifteen_bytes = "ENC(" + common::Base64Encode(
      reinterpret_cast<const unsigned char*>("123456789012345"), 15) + ")";
  // Where the stored key cannot be decrypted, the result is the input unchanged instead of an
  // error or empty text; this holds for a missing or 31-character crc and for a form without its
  // closing parenthesis. A successful decryption loses the filling: 20 bytes of secret come back
  // out of 32.
  const struct {
    const char* name;
    std::string stored;
    std::string crc;
    std::string want;
  } cases[] = {
      {"20 characters", stored, crc, secret},
      {"surrounding blanks", " \t" + stored + " ", crc, secret},
      {"whole block", EncForm(crc, "0123456789abcdef"), crc, "0123456789abcdef"},
      {"crc of 31 characters", stored, crc.substr(1), stored},
      {"no crc yet", stored, "", stored},
      {"not whole blocks", fifteen_bytes, crc, fifteen_bytes},
      {"plain key", "plainsecret", crc, "plainsecret"},
      {"no closing parenthesis", "ENC(abcd", crc, "ENC(abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::Config::DecryptSecret(c.stored, c.crc), c.want);
  }
}

TEST(Config, EncryptsSecretKeyIntoTheStoredForm) {
  const std::string crc = "0123456789abcdef0123456789abcdef";
  const std::string stored = common::Config::EncryptSecret("abcdefghij0123456789", crc);
  EXPECT_EQ(stored, EncForm(crc, "abcdefghij0123456789"));
  EXPECT_TRUE(common::Config::IsStoredForm(stored));
  EXPECT_EQ(common::Config::DecryptSecret(stored, crc), "abcdefghij0123456789");
  // Encrypting with an unusable crc gives empty text, unlike decrypting, which hands back its
  // input; a caller has to tell the two apart.
  EXPECT_EQ(common::Config::EncryptSecret("abc", "short-crc"), "");
  EXPECT_FALSE(common::Config::IsStoredForm("plainsecret"));
}

// The process's configuration takes the key from the sn file beside it.
TEST(Config, LoadDecryptsStoredKeyWithCrcOfSnFile) {
  // The singleton is shared by the whole test program and keeps this test's paths afterwards. The
  // test is skipped if a base directory was set earlier, so as not to initialise it twice.
  common::Config* config = common::Singleton<common::Config>::GetInstance();
  if (!config->GetBaseDir().empty()) GTEST_SKIP() << "configuration initialised before";
  TempDir dir;
  const std::string crc = "fedcba9876543210fedcba9876543210";
  std::string err;
  // The sn file has to exist before the key is loaded, since its crc is what turns the stored key
  // into plain text.
  ASSERT_EQ(common::WriteSnFile(dir.path() + "/tesserad.sn", "agent-1", crc, err), 0) << err;
  PutFile(dir.path() + "/conf/tesserad.conf", "ak=x\r\nsk=" + EncForm(crc, "the-secret") + "\r\n");
  ASSERT_EQ(config->Init(dir.path() + "/bin/tesserad"), 0);
  EXPECT_EQ(config->GetSk(), "the-secret");
}

TEST_F(ConfigTest, NumbersAndLimits) {
  using Get = int32_t (common::Config::*)() const;
  // Zero, a negative number or text without digits makes a limit fall back to its default, while
  // digits followed by other text count, so 4096 x gives 4096. Too large a max_mem_use is held at
  // INT32_MAX, but a listen port outside 1 to 65535 takes the default instead. The server port and
  // proxy region accept 0 and -5 as they stand.
  const struct {
    std::string line;
    Get get;
    int32_t want;
  } cases[] = {
      {"max_proc_size=0", &common::Config::GetMaxProcSize, 100},
      {"max_proc_size=abc", &common::Config::GetMaxProcSize, 100},
      {"max_proc_size=7", &common::Config::GetMaxProcSize, 7},
      {"max_output_size= 4096 x", &common::Config::GetMaxOutputSize, 4096},
      {"max_task_queue_size=-3", &common::Config::GetMaxTaskQueueSize, 1000},
      {"max_msg_queue_size=0", &common::Config::GetMaxMsgQueueSize, 2000},
      {"max_msg_reside_size=0", &common::Config::GetMaxMsgResideSize, 33554432},
      {"max_mem_use=0", &common::Config::GetMaxMemUse, 104857600},
      {"max_mem_use=99999999999", &common::Config::GetMaxMemUse, INT32_MAX},
      {"max_cpu_use=0", &common::Config::GetMaxCpuUse, 50},
      {"max_cpu_use=+80", &common::Config::GetMaxCpuUse, 80},
      {"local_listen_port=0", &common::Config::GetLocalListenPort, 39338},
      {"local_listen_port=1", &common::Config::GetLocalListenPort, 1},
      {"local_listen_port=65535", &common::Config::GetLocalListenPort, 65535},
      {"local_listen_port=65536", &common::Config::GetLocalListenPort, 39338},
      {"local_listen_port=-99999999999", &common::Config::GetLocalListenPort, 39338},
      {"server_port=0", &common::Config::GetServerPort, 0},
      {"proxy_region_id=-5", &common::Config::GetProxyRegionId, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    common::Config config;
    WriteConf(c.line + "\n");
    ASSERT_EQ(config.Init(Program()), 0);
    EXPECT_EQ((config.*c.get)(), c.want);
  }
}

// The installed sample lists every key with its default: uncommented, it changes nothing.
TEST_F(ConfigTest, SampleListsEveryKeyWithItsDefault) {
  std::string here = __FILE__;
  std::string sample = ReadFile(here.substr(0, here.rfind('/')) + "/../../conf/tesserad.conf");
  ASSERT_FALSE(sample.empty());
  std::string uncommented;
  int keys = 0;
  size_t pos = 0;
  while (pos < sample.size()) {
    size_t end = sample.find('\n', pos);
    // At a last line without a line feed, end is npos; end - pos then still covers what is left,
    // and substr stops at the end of the text.
    std::string line = sample.substr(pos, end - pos);
    pos = end == std::string::npos ? sample.size() : end + 1;
    // Takes #key=value as a key, while a line of prose is recognised by its blanks; a sample line
    // with a blank inside its value would go uncounted.
    if (line.size() > 1 && line[0] == '#' && line.find(' ') == std::string::npos &&
        line.find('=') != std::string::npos) {
      uncommented += line.substr(1) + "\n";
      ++keys;
    }
  }
  EXPECT_EQ(keys, 20);
  InitWith(uncommented);
  common::Config defaults;
  using Get = int32_t (common::Config::*)() const;
  for (Get get : {&common::Config::GetLocalListenPort, &common::Config::GetServerPort,
                  &common::Config::GetProxyRegionId, &common::Config::GetMaxTaskQueueSize,
                  &common::Config::GetMaxMsgQueueSize, &common::Config::GetMaxProcSize,
                  &common::Config::GetMaxOutputSize, &common::Config::GetMaxMsgResideSize,
                  &common::Config::GetMaxMemUse, &common::Config::GetMaxCpuUse}) {
    EXPECT_EQ((config_.*get)(), (defaults.*get)());
  }
  EXPECT_TRUE(config_.GetMasters().empty());
  EXPECT_EQ(ProxiesText(config_), "");
  EXPECT_EQ(config_.GetAk() + config_.GetSk() + config_.GetServerConnected(), "");
}

TEST_F(ConfigTest, PowershellPolicyOutsideTheFiveNamesIsEmpty) {
  for (const char* value : {"", "allsigned", "Bypass"}) {
    SCOPED_TRACE(value);
    common::Config config;
    WriteConf(std::string("powershell_policy=") + value + "\n");
    ASSERT_EQ(config.Init(Program()), 0);
    EXPECT_EQ(config.GetPowershellPolicy(), "");
  }
}

TEST_F(ConfigTest, SetProxiesReplacesList) {
  InitWith("proxy=a:1\n");
  config_.SetProxies({common::SockAddress("b", 2), common::SockAddress("c", 3)});
  EXPECT_EQ(ProxiesText(config_), "b:2|c:3");
}

TEST_F(ConfigTest, UpdateKeyRewritesFile) {
  // UpdateKey puts the whole new line in place of lines that begin with the prefix, or adds it at
  // the end if there are none. Line ends become CR LF, yet a last line without one stays so:
  // proxy=a, x=1, proxy=b turns into proxy=c, x=1, proxy=c with no break after it. An appended
  // line does get one, as does the line before it. A blank before the key means no match, so that
  // line is kept and another added.
  const struct {
    const char* name;
    std::string before;
    std::string line;
    std::string prefix;
    std::string after;
  } cases[] = {
      {"replace keeping CR LF", "a=1\r\nserver_connected=old\r\nb=2\r\n",
       "server_connected=new:1", "server_connected=", "a=1\r\nserver_connected=new:1\r\nb=2\r\n"},
      {"replace every line of the key", "proxy=a\nx=1\nproxy=b", "proxy=c", "proxy=",
       "proxy=c\r\nx=1\r\nproxy=c"},
      {"append after last line", "a=1\nb=2", "proxy=x:1", "proxy=", "a=1\r\nb=2\r\nproxy=x:1\r\n"},
      {"append after final line feed", "a=1\n", "proxy=x:1", "proxy=", "a=1\r\nproxy=x:1\r\n"},
      {"empty head lines dropped", "\n\na=1\n", "sk=ENC(xyz)", "sk=", "a=1\r\nsk=ENC(xyz)\r\n"},
      {"empty file", "", "proxy=x:1", "proxy=", "proxy=x:1\r\n"},
      {"line of prefix alone replaces a value", "proxy=a\r\n", "proxy=", "proxy=",
       "proxy=\r\n"},
      {"indented line is not the key", " proxy=a\n", "proxy=b", "proxy=",
       " proxy=a\r\nproxy=b\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.before);
    common::Config config;
    ASSERT_EQ(config.Init(Program()), 0);
    EXPECT_EQ(config.UpdateKey(c.line, c.prefix), 0);
    EXPECT_EQ(ReadFile(ConfPath()), c.after);
    struct stat st;
    ASSERT_EQ(stat(ConfPath().c_str(), &st), 0);
    // The file can hold the secret key, so after a rewrite only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ConfigTest, UpdateKeyLeavesFileUntouchedWhenNothingChanges) {
  const struct {
    const char* name;
    std::string line;
    std::string prefix;
  } cases[] = {
      {"same line", "server_connected=s:1", "server_connected="},
      {"prefix alone, no such line", "proxy=", "proxy="},
      {"empty prefix", "x=1", ""},
  };
  // The line feeds here would turn into CR LF in a rewrite, so the text would betray one as the
  // inode does.
  const std::string before = "a=1\nserver_connected=s:1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitWith(before);
    ino_t inode = InodeOf(ConfPath());
    EXPECT_EQ(config_.UpdateKey(c.line, c.prefix), 0);
    EXPECT_EQ(ReadFile(ConfPath()), before);
    EXPECT_EQ(InodeOf(ConfPath()), inode);
  }
}

TEST_F(ConfigTest, UpdateKeyRefusesLineBreaksInValue) {
  const std::string before = "a=1\r\n";
  InitWith(before);
  // A break inside the value would begin a line of its own, here one that sets ak. A lone CR at
  // the end is refused as well.
  for (const char* line : {"server_connected=x\r\nak=evil", "server_connected=x\nak=evil",
                           "server_connected=x\r"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(config_.UpdateKey(line, "server_connected="), -1);
    EXPECT_EQ(ReadFile(ConfPath()), before);
  }
}

TEST_F(ConfigTest, UpdateKeyCreatesMissingFile) {
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(config_.Init(Program()), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(config_.UpdateKey("server_connected=s:1", "server_connected="), 0);
  EXPECT_EQ(ReadFile(ConfPath()), "server_connected=s:1\r\n");
}

TEST_F(ConfigTest, RemoveKeyDropsLinesBeginningWithPrefix) {
  InitWith("crc=abc\r\n crc=keep\r\ncrc=\r\nak=x\r\n");
  EXPECT_EQ(config_.RemoveKey("crc="), 0);
  EXPECT_EQ(ReadFile(ConfPath()), " crc=keep\r\nak=x\r\n");

  // The inode is read again after the first rewrite. An empty prefix begins any line, so taking it
  // literally would empty the file.
  ino_t inode = InodeOf(ConfPath());
  EXPECT_EQ(config_.RemoveKey("agent_id="), 0);
  EXPECT_EQ(config_.RemoveKey(""), 0);
  EXPECT_EQ(InodeOf(ConfPath()), inode);
}

// A file the programs will not read (a link, a FIFO, a directory, one far too large, one the
// process may not read) is never replaced by the few lines of a rewrite: master, ak and sk
// would be lost with it.
TEST_F(ConfigTest, RewriteOfAFileThatCannotBeReadIsRefusedAndLeavesItAsItIs) {
  const std::string whole = "master=https://m:1\r\nak=a\r\nsk=s\r\n";
  const std::string target = dir_.path() + "/elsewhere.conf";
  struct Case {
    const char* name;
    std::function<void()> make;  // replaces the file that Init read
    const char* logged;
  };
  const Case cases[] = {
      {"symbolic link",
       [&] {
         PutFile(target, whole);
         ASSERT_EQ(symlink(target.c_str(), ConfPath().c_str()), 0);
       },
       "it is not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(ConfPath().c_str(), 0600), 0); },
       "it is not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(ConfPath().c_str(), 0700), 0); },
       "it is not a regular file"},
      {"sparse file past the bound",
       [&] {
         PutFile(ConfPath(), whole, 0600);
         // Grows the file to 64 MiB without writing data, four times the bound of 16777216 bytes.
         ASSERT_EQ(truncate(ConfPath().c_str(), 64LL * 1024 * 1024), 0);
       },
       "it is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remove = "rm -rf '" + ConfPath() + "'";
    // The case before may have left a link, FIFO or directory here; writing through the link would
    // hit its target, and opening the FIFO for writing would wait for a reader.
    ASSERT_EQ(std::system(remove.c_str()), 0);
    InitWith(whole);
    // Init has read a regular file by now; removing it makes room for the odd one, so the refusal
    // comes from the rewrite reading the path again.
    ASSERT_EQ(std::system(remove.c_str()), 0);
    c.make();
    struct stat before;
    // lstat looks at the link itself, where stat would follow it to the target.
    ASSERT_EQ(lstat(ConfPath().c_str(), &before), 0);
    ScopedLogFile log;
    EXPECT_EQ(config_.UpdateKey("server_connected=[127.0.0.1:33554]", "server_connected="), -1);
    // The original text has an ak= line, so the -1 from RemoveKey below is not about a key without
    // lines, which gives 0.
    EXPECT_EQ(config_.RemoveKey("ak="), -1);
    EXPECT_TRUE(log.Has("rewrite of config key server_connected= refused, the file is kept as "
                        "it is: "))
        << log.Text();
    EXPECT_TRUE(log.Has("rewrite of config key ak= refused")) << log.Text();
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    struct stat after;
    ASSERT_EQ(lstat(ConfPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (S_ISLNK(after.st_mode)) {
      EXPECT_EQ(ReadFile(target), whole);
    }
    EXPECT_EQ(std::system(("test \"$(ls -A '" + dir_.path() + "/conf')\" = tesserad.conf").c_str()),
              0);
  }
}

// The same for a file that the process has no right to read: as root, the rewrite runs as
// another user who may write the directory but not read the file.
TEST_F(ConfigTest, RewriteOfAnUnreadableFileIsRefusedAndLeavesItAsItIs) {
  const std::string whole = "master=https://m:1\r\nak=a\r\nsk=s\r\n";
  InitWith(whole);
  ASSERT_EQ(chmod(ConfPath().c_str(), 0200), 0);
  const bool as_root = geteuid() == 0;
  // Root reads files whatever their mode, so the child gives up that right. It must still reach
  // and write the directories, or the rewrite would fail for lack of that and prove nothing about
  // the unreadable file.
  if (as_root) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_.path() + "/conf").c_str(), 0777), 0);
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: after setuid the process may no longer change it.
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // The child reports through its exit code, 2 for the change of user, 3 for UpdateKey and 4 for
    // RemoveKey, since a failed EXPECT here would not reach the parent. _exit skips the
    // destructors and exit handlers that belong to the parent.
    if (config_.UpdateKey("server_connected=[127.0.0.1:33554]", "server_connected=") != -1) {
      _exit(3);
    }
    _exit(config_.RemoveKey("ak=") == -1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(chmod(ConfPath().c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(ConfPath()), whole);
}

// A file the next start could not read back is never written.
TEST_F(ConfigTest, RewritePastTheBoundIsRefusedAndLeavesTheFileAsItIs) {
  const std::string before = "master=https://m:1\r\nak=a\r\nsk=s\r\n";
  InitWith(before);
  ScopedLogFile log;
  // The value alone is 16777216 bytes, so its prefix and the other lines take the text past the
  // bound.
  EXPECT_EQ(config_.UpdateKey("proxy=" + std::string(16 * 1024 * 1024, 'p'), "proxy="), -1);
  EXPECT_TRUE(log.Has("it would be larger than 16777216 bytes")) << log.Text().substr(0, 500);
  EXPECT_EQ(ReadFile(ConfPath()), before);
}

// A write that fails half-way (here: the file size limit) must leave the old file whole and
// no temporary file behind.
TEST_F(ConfigTest, FailedRewriteKeepsOldFile) {
  const std::string before = "ak=x\r\nsk=secret\r\n";
  InitWith(before);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore = {};
  struct sigaction old_action;
  // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, the write
  // fails with an error that UpdateKey can return.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  // Four bytes beyond the old text: a new file has room for the old lines but not for the 106
  // bytes of the new one.
  small.rlim_cur = before.size() + 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  int result = config_.UpdateKey("proxy=" + std::string(100, 'p'), "proxy=");

  // Both are put back before the checks, which start a shell that would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ReadFile(ConfPath()), before);
  EXPECT_EQ(std::system(("test \"$(ls -A '" + dir_.path() + "/conf')\" = tesserad.conf").c_str()),
            0);
}

// Two threads rewriting different keys must never lose each other's line.
TEST_F(ConfigTest, ConcurrentRewritesKeepBothKeys) {
  InitWith("a=1\r\n");
  // Each thread rewrites the whole file 40 times; if reading and replacing could overlap, one
  // thread would put back text from before the other's latest line.
  auto rewrite = [this](const std::string& prefix) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(config_.UpdateKey(prefix + std::to_string(i), prefix), 0);
    }
  };
  std::thread link(rewrite, "server_connected=");
  std::thread timer(rewrite, "proxy=");
  link.join();
  timer.join();
  std::string text = ReadFile(ConfPath());
  // 39 is the last value of each loop, and the CR LF on both sides demands a whole line.
  EXPECT_NE(text.find("\r\nserver_connected=39\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nproxy=39\r\n"), std::string::npos) << text;
  // The order of the two new lines depends on which thread came first, so the size is compared: it
  // rules out doubled or stray lines.
  EXPECT_EQ(text.size(), std::string("a=1\r\nserver_connected=39\r\nproxy=39\r\n").size());
}

}  // namespace

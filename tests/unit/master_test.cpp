/*
 * Feeds JSON answers straight into the reporter's doHBResp and doHWResp and checks what they leave
 * behind. A test writes a configuration file, loads it through Init, often places the master and
 * the link on known proxies with UseProxies, and then hands over an answer. The outcome shows in
 * several places that can differ: the reporter's getters, the proxies held by the configuration,
 * the file on disk, the log, and two separate requests, one to choose a master again and one to
 * reconnect the link.
 */
#include "server/master.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "allocation_meter.h"
#include "scoped_log_file.h"
#include "server/server_talk.h"
#include "test_support.h"

namespace server {

// Reaches the reporter's timer-thread state that a heartbeat would otherwise have set.
class MasterTestPeer {
 public:
  static void SetCurrentMaster(Master& master, const MasterAddrInfo& current) {
    master.master_ = current;
    // The flag is true in a new reporter. It has to be cleared here, or a later true would not
    // show that the answer asked for another master.
    master.rechoose_ = false;
  }
  static bool Rechoose(const Master& master) { return master.rechoose_; }
};

}  // namespace server

namespace {

using common::SockAddress;
using server::Master;
using server::MasterAddrInfo;
using server::MasterTestPeer;
using common::ServerAddrInfo;
using testing_support::PutFile;
using testing_support::ReadFile;
using testing_support::TempDir;

// The overloads keep the order of the list, so that tests can check the order itself; where it is
// random, the caller sorts the texts.
std::vector<std::string> Texts(const std::vector<SockAddress>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.ToString());
  return out;
}

std::vector<std::string> Texts(const std::vector<server::ServerInfo>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.ToString());
  return out;
}

std::vector<std::string> Texts(const std::vector<MasterAddrInfo>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.ToString());
  return out;
}

common::JsonValue Parsed(const std::string& text) {
  common::JsonValue value;
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(value.Parse(text)) << text;
  return value;
}

// Tells whether a path still names the same file: a file put in its place by a rename brings
// another inode, one written in place keeps its own. The result is 0 when stat fails.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A reporter on an installation under a temporary directory, with its own configuration and
// a link that has no thread.
class MasterTest : public ::testing::Test {
 protected:
  void Init(const std::string& conf) {
    // The file must exist before Config::Init runs. That is given the path of the program,
    // <dir>/bin/tesserad, and the settings come from <dir>/conf beside it.
    PutFile(ConfPath(), conf);
    ASSERT_EQ(config_.Init(dir_.path() + "/bin/tesserad"), 0);
    master_ = std::make_unique<Master>(config_, link_);
  }
  std::string ConfPath() const { return dir_.path() + "/conf/tesserad.conf"; }
  // Reads the proxies the configuration holds in memory, in their order. The file is checked apart
  // from this through ReadFile(ConfPath()), because StoreProxies changes the file and leaves these
  // alone.
  std::vector<std::string> Proxies() {
    std::vector<SockAddress> proxies;
    config_.GetProxies(proxies);
    return Texts(proxies);
  }
  std::vector<std::string> Servers() {
    std::vector<server::ServerInfo> servers;
    master_->GetServerList(servers);
    return Texts(servers);
  }
  // Through this master proxy and this link proxy; no request pending.
  void UseProxies(const SockAddress& master_proxy, const SockAddress& link_proxy) {
    MasterTestPeer::SetCurrentMaster(*master_, {"https://m1", master_proxy});
    ServerAddrInfo server;
    server.host = "10.9.9.9";
    server.proxy_host = link_proxy.ip;
    server.proxy_port = link_proxy.port;
    link_.SetServerAddrInfo(server);
    // Takes the request flag and drops the result, so that a true seen after the answer was caused
    // by the answer.
    link_.TakeReconnect();
  }

  ScopedLogFile log_;
  TempDir dir_;
  common::Config config_;
  server::ServerTalk link_;
  // Declared last and so destroyed first, while the configuration and the link it was built on
  // still exist.
  std::unique_ptr<Master> master_;
};

// The proxies stand as p2, p1 on purpose of the order checks: a kept list reads p2, p1 and one
// taken from an answer reads sorted. The comment line and the CR LF ends show whether a rewrite
// leaves the rest of the file alone, and 40000 is the port given to job servers that come without
// a usable one.
const char* kConf =
    "master=https://m1:8443\r\n"
    "# the site's proxies\r\n"
    "proxy=p2:1081,p1:1080\r\n"
    "server_port=40000\r\n";

TEST_F(MasterTest, CandidatesPairEveryMasterWithEveryProxy) {
  const struct {
    const char* conf;
    std::vector<std::string> expected;  // sorted
  } cases[] = {
      {"master=https://a,https://b\r\nproxy=p:1,q:2\r\n",
       {"[https://a,p:1]", "[https://a,q:2]", "[https://b,p:1]", "[https://b,q:2]"}},
      {"master=https://a,https://b\r\n", {"[https://a]", "[https://b]"}},
      {"master=https://a\r\n", {"[https://a]"}},
      {"proxy=p:1\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    // A configuration and a reporter of its own for each case, so that no proxy of the case before
    // can slip into the pairs.
    common::Config config;
    PutFile(ConfPath(), c.conf);
    ASSERT_EQ(config.Init(dir_.path() + "/bin/tesserad"), 0);
    Master master(config, link_);
    std::vector<MasterAddrInfo> candidates;
    // Having no candidate is no failure: with a proxy but no master the call still returns 0 and
    // the list is empty. With masters but no proxy, each master appears once, as a direct
    // connection.
    EXPECT_EQ(master.BuildCandidates(candidates), 0);
    std::vector<std::string> texts = Texts(candidates);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.expected);
  }
}

TEST_F(MasterTest, CandidatesComeInRandomOrder) {
  Init("master=https://a,https://b,https://c\r\nproxy=p:1,q:2,r:3\r\n");
  // Masters in the outer loop and proxies in the inner one give configuration order, which here is
  // sorted order as well. The one list therefore serves both checks: unequal as drawn, equal once
  // sorted.
  std::vector<std::string> in_config_order;
  for (const char* m : {"a", "b", "c"}) {
    for (const char* p : {"p:1", "q:2", "r:3"}) {
      in_config_order.push_back(std::string("[https://") + m + "," + p + "]");
    }
  }
  std::vector<MasterAddrInfo> candidates;
  master_->BuildCandidates(candidates);
  std::vector<std::string> texts = Texts(candidates);
  // Nine candidates come back in configuration order once in 362880 draws.
  EXPECT_NE(texts, in_config_order);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, in_config_order);
}

TEST_F(MasterTest, AnswerGivesMd5AndJobServersOncePerAddress) {
  Init(kConf);
  ASSERT_EQ(master_->doHBResp(Parsed(R"({
      "md5": "abc123",
      "process_unit_model": {"process_unit_id": 7, "process_unit_name": "pu-7",
        "server_info_list": [
          {"outer_ip": "10.0.0.9", "outer_port": 443},
          {"outer_ip": "10.0.0.10", "outer_port": 0},
          {"outer_ip": "10.0.0.9", "outer_port": 443},
          {"outer_ip": "js.example", "outer_port": -5},
          {"outer_ip": "10.0.0.10"}]}})")),
            0);
  EXPECT_EQ(master_->GetHBMd5(), "abc123");
  // Ports below 1 take the configured server_port; duplicates collapse.
  EXPECT_EQ(Servers(), (std::vector<std::string>{"10.0.0.10:40000", "10.0.0.9:443",
                                                 "js.example:40000"}));
  // No proxy region: the proxies stay as configured and nothing is rewritten.
  EXPECT_EQ(Proxies(), (std::vector<std::string>{"p2:1081", "p1:1080"}));
  EXPECT_FALSE(link_.TakeReconnect());
  EXPECT_EQ(ReadFile(ConfPath()), kConf);
  EXPECT_TRUE(log_.Has("HB resp:\r\n{"));
}

// An answer nested deep has an indented text thousands of times its size: the log lines
// build it only when they are written, and then no further than a line shows.
TEST_F(MasterTest, AnswerTextIsBuiltOnlyWhenLoggedAndNoFurtherThanALine) {
  Init(kConf);
  std::string numbers = "0";
  for (int i = 1; i < 20000; ++i) numbers += ",0";
  // Indented, some 36 MB: 20000 lines of 1800 blanks.
  const common::JsonValue answer = Parsed(R"({"md5":"m","deep":)" + std::string(600, '[') +
                                          numbers + std::string(600, ']') + "}");
  // At warn the answer lines are not written and at info they are; the same limit of 1 MiB holds
  // for both. Ending on info also leaves the two lines that are looked for after the loop.
  for (const char* level : {"warn", "info"}) {
    SCOPED_TRACE(level);
    common::Singleton<common::Logger>::GetInstance()->SetLevel(level);
    // Created after the answer is parsed and anew for each level, so the large parse does not
    // count.
    testing_support::AllocationMeter meter;
    EXPECT_EQ(master_->doHBResp(answer), 0);
    EXPECT_EQ(master_->doHWResp(answer), 0);
    EXPECT_LT(meter.Bytes(), 1u << 20);
  }
  EXPECT_TRUE(log_.Has("HB resp:\r\n{"));
  EXPECT_TRUE(log_.Has("HW resp:\r\n{"));
}

TEST_F(MasterTest, AnswerWithErrorChangesNothing) {
  Init(kConf);
  ASSERT_EQ(master_->doHBResp(Parsed(R"({"md5": "first"})")), 0);
  // The answer carries a new md5, a server and an empty region without an id, which would clear
  // the proxies if it were applied. That all three stay as they were shows that the error is
  // looked at before anything is taken.
  EXPECT_EQ(master_->doHBResp(Parsed(R"({"error": {"reason": "x"}, "md5": "second",
      "process_unit_model": {"server_info_list": [{"outer_ip": "10.0.0.1", "outer_port": 1}]},
      "proxy_region_model": {"proxy_info_list": []}})")),
            -1);
  EXPECT_TRUE(log_.Has("HB failed! master resp error"));
  EXPECT_EQ(master_->GetHBMd5(), "first");
  EXPECT_TRUE(Servers().empty());
  EXPECT_EQ(Proxies().size(), 2u);
  // A null error is no error.
  EXPECT_EQ(master_->doHBResp(Parsed(R"({"error": null, "md5": "third"})")), 0);
  EXPECT_EQ(master_->GetHBMd5(), "third");
}

TEST_F(MasterTest, NewProxiesAreTakenSortedAndWrittenToTheFile) {
  Init(kConf);
  UseProxies({"p1", 1080}, {"p1", 1080});
  // Four entries arrive, with p3:1082 twice. The proxies in use become a sorted list of three,
  // while the stored region keeps the four as they came, so the two lists must not be taken for
  // each other.
  ASSERT_EQ(master_->doHBResp(Parsed(R"({"md5": "m", "proxy_region_model": {
      "proxy_region_id": 3, "proxy_region_name": "r3", "proxy_info_list": [
        {"proxy_host_id": 11, "proxy_ip": "p3", "port": 1082},
        {"proxy_host_id": 12, "proxy_ip": "p1", "port": 1080},
        {"proxy_host_id": 13, "proxy_ip": "p3", "port": 1082},
        {"proxy_host_id": 14, "proxy_ip": "p1", "port": 1090}]}})")),
            0);
  EXPECT_EQ(Proxies(), (std::vector<std::string>{"p1:1080", "p1:1090", "p3:1082"}));
  // Only the proxy line changes; CR LF line ends stay.
  EXPECT_EQ(ReadFile(ConfPath()),
            "master=https://m1:8443\r\n# the site's proxies\r\nproxy=p1:1080,p1:1090,p3:1082\r\n"
            "server_port=40000\r\n");
  // The master and the link still have their proxy p1:1080, p2 is gone.
  EXPECT_FALSE(MasterTestPeer::Rechoose(*master_));
  EXPECT_FALSE(link_.TakeReconnect());
  // For a repeated ip the last entry's id stands.
  EXPECT_EQ(master_->GetProxyHostId({"p1", 1}), 14);
  EXPECT_EQ(master_->GetProxyHostId({"p3", 1082}), 13);
  // An ip that is in no entry gives 0. The lookup goes by ip alone: port 1 above belongs to no
  // entry, and still p1 is found.
  EXPECT_EQ(master_->GetProxyHostId({"p2", 1081}), 0);
  server::ProxyRegionModel region;
  master_->GetProxyRegion(region);
  EXPECT_EQ(region.proxy_region_id, 3);
  EXPECT_EQ(region.proxy_region_name, "r3");
  ASSERT_EQ(region.proxies.size(), 4u);  // in answer order, as received
  EXPECT_EQ(region.proxies[0].proxy_ip, "p3");
  EXPECT_EQ(region.proxies[3].port, 1090);
}

TEST_F(MasterTest, ReorderedProxiesAreRewrittenOnceWithoutReconnecting) {
  Init(kConf);
  UseProxies({"p2", 1081}, {"p1", 1080});
  // The answer lists p2 before p1, as the file does, but the proxies are held sorted. The first
  // answer thus changes p2, p1 into p1, p2. The second must be compared after sorting: its raw
  // order would differ from the held list every time and rewrite the file at each answer.
  const std::string answer = R"({"proxy_region_model": {"proxy_region_id": 3,
      "proxy_info_list": [{"proxy_ip": "p2", "port": 1081}, {"proxy_ip": "p1", "port": 1080}]}})";
  ASSERT_EQ(master_->doHBResp(Parsed(answer)), 0);
  EXPECT_EQ(Proxies(), (std::vector<std::string>{"p1:1080", "p2:1081"}));
  EXPECT_NE(ReadFile(ConfPath()).find("\r\nproxy=p1:1080,p2:1081\r\n"), std::string::npos);
  EXPECT_FALSE(MasterTestPeer::Rechoose(*master_));
  EXPECT_FALSE(link_.TakeReconnect());

  const ino_t inode = InodeOf(ConfPath());
  ASSERT_EQ(master_->doHBResp(Parsed(answer)), 0);
  EXPECT_EQ(InodeOf(ConfPath()), inode);  // the same list: the file is not rewritten
}

TEST_F(MasterTest, DroppedProxiesMakeTheirUsersMove) {
  const struct {
    const char* name;
    SockAddress master_proxy;
    SockAddress link_proxy;
    // The two outcomes are judged apart: rechoose follows from the proxy of the master, reconnect
    // from the proxy of the link. A user moves when its own proxy is not in the new list, so
    // losing p2:1081 affects just the one that goes through it.
    bool rechoose;
    bool reconnect;
  } cases[] = {
      // The region keeps p1 and drops p2.
      {"master keeps its proxy, link loses its", {"p1", 1080}, {"p2", 1081}, false, true},
      {"master loses its proxy, link keeps its", {"p2", 1081}, {"p1", 1080}, true, false},
      {"both lose theirs", {"p2", 1081}, {"p2", 1081}, true, true},
      // Direct users are not in any proxy list: they move onto the proxies.
      {"both direct", {}, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loads the file again for each case, since the case before has cut the proxies down to p1,
    // and builds a new reporter.
    Init(kConf);
    UseProxies(c.master_proxy, c.link_proxy);
    ASSERT_EQ(master_->doHBResp(Parsed(R"({"proxy_region_model": {"proxy_region_id": 3,
        "proxy_info_list": [{"proxy_ip": "p1", "port": 1080}]}})")),
              0);
    EXPECT_EQ(Proxies(), (std::vector<std::string>{"p1:1080"}));
    EXPECT_EQ(MasterTestPeer::Rechoose(*master_), c.rechoose);
    EXPECT_EQ(link_.TakeReconnect(), c.reconnect);
  }
}

TEST_F(MasterTest, EmptyRegionWithoutIdClearsTheProxies) {
  Init(kConf);
  UseProxies({"p1", 1080}, {"p1", 1080});
  // Id 0 with an empty list is a real instruction to use no proxy, unlike a list whose entries
  // were refused.
  ASSERT_EQ(master_->doHBResp(Parsed(R"({"proxy_region_model": {"proxy_region_id": 0,
      "proxy_info_list": []}})")),
            0);
  EXPECT_TRUE(Proxies().empty());
  // The proxy line stays in the file with an empty value; it is not removed.
  EXPECT_EQ(ReadFile(ConfPath()),
            "master=https://m1:8443\r\n# the site's proxies\r\nproxy=\r\nserver_port=40000\r\n");
  EXPECT_TRUE(MasterTestPeer::Rechoose(*master_));
  EXPECT_TRUE(link_.TakeReconnect());
  std::vector<MasterAddrInfo> candidates;
  // With the proxies gone the master is paired with none and is reached directly.
  master_->BuildCandidates(candidates);
  EXPECT_EQ(Texts(candidates), (std::vector<std::string>{"[https://m1:8443]"}));
}

TEST_F(MasterTest, RegionWithIdButNoProxyKeepsTheOldProxies) {
  Init(kConf);
  UseProxies({"p1", 1080}, {"p1", 1080});
  // An id with an empty list contradicts itself, so the proxies stay, while id 0 with the same
  // list clears them. The call still returns 0, because the rest of the answer was good.
  ASSERT_EQ(master_->doHBResp(Parsed(R"({"md5": "m9",
      "process_unit_model": {"server_info_list": [{"outer_ip": "10.0.0.1", "outer_port": 5}]},
      "proxy_region_model": {"proxy_region_id": 4, "proxy_info_list": []}})")),
            0);
  EXPECT_TRUE(log_.Has("proxyRegion:4, no proxy ..."));
  EXPECT_EQ(Proxies(), (std::vector<std::string>{"p2:1081", "p1:1080"}));
  EXPECT_EQ(ReadFile(ConfPath()), kConf);
  EXPECT_FALSE(MasterTestPeer::Rechoose(*master_));
  EXPECT_FALSE(link_.TakeReconnect());
  server::ProxyRegionModel region;
  master_->GetProxyRegion(region);
  // The refused region is not stored either: the id stays at its starting 0 and does not become 4.
  EXPECT_EQ(region.proxy_region_id, 0);
  // What came before the region is kept.
  EXPECT_EQ(master_->GetHBMd5(), "m9");
  EXPECT_EQ(Servers(), (std::vector<std::string>{"10.0.0.1:5"}));
}

// A region that names proxies of which none passes the host check keeps the current ones,
// with or without a region id; a "_" in a name passes it.
struct RegionCase {
  const char* what;
  const char* region;
  std::vector<std::string> proxies;  // afterwards
  const char* warning;               // logged, when not null
};

// MasterTest already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MasterRegionTest : public MasterTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(MasterRegionTest, RegionWithoutAUsableProxyKeepsTheCurrentOnes) {
  const RegionCase& c = GetParam();
  Init(kConf);
  UseProxies({"p1", 1080}, {"p1", 1080});
  ASSERT_EQ(master_->doHBResp(Parsed(std::string(R"({"proxy_region_model": )") + c.region + "}")),
            0);
  EXPECT_EQ(Proxies(), c.proxies);
  // The number of proxies tells the outcome: the configuration has two, and the one accepted
  // region leaves a single one. In that case p1:1080 is gone, so both the master and the link have
  // to move.
  const bool kept = c.proxies.size() == 2;
  EXPECT_EQ(ReadFile(ConfPath()) == kConf, kept);
  EXPECT_EQ(MasterTestPeer::Rechoose(*master_), !kept);
  EXPECT_EQ(link_.TakeReconnect(), !kept);
  if (c.warning != nullptr) {
    EXPECT_TRUE(log_.Has(c.warning)) << log_.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filter, MasterRegionTest,
    ::testing::Values(
        RegionCase{"IPv6 literal", R"({"proxy_region_id": 0, "proxy_info_list": [
           {"proxy_host_id": 1, "proxy_ip": "::1", "port": 1080}]})",
                   {"p2:1081", "p1:1080"}, "proxyRegion:0, no proxy ..."},
        RegionCase{"bad port with a region id", R"({"proxy_region_id": 6, "proxy_info_list": [
           {"proxy_host_id": 1, "proxy_ip": "p9", "port": 0}]})",
                   {"p2:1081", "p1:1080"}, "proxyRegion:6, no proxy ..."},
        RegionCase{"underscore in the name", R"({"proxy_region_id": 0, "proxy_info_list": [
           {"proxy_host_id": 1, "proxy_ip": "proxy_1.site", "port": 1080}]})",
                   {"proxy_1.site:1080"}, nullptr}));

TEST_F(MasterTest, OneAnswerGivesAtMostAHundredJobServersAndProxies) {
  Init(kConf);
  Json::Value root(Json::objectValue);
  // In JsonCpp, operator[] creates the missing members, and a null value becomes an array at its
  // first append. These references stay valid while other members are added, because the members
  // live in a map.
  Json::Value& servers = root["process_unit_model"]["server_info_list"];
  Json::Value& proxies = root["proxy_region_model"]["proxy_info_list"];
  root["proxy_region_model"]["proxy_region_id"] = 2;
  for (int i = 0; i < 5000; ++i) {
    Json::Value server(Json::objectValue);
    server["outer_ip"] = "js" + std::to_string(i);
    server["outer_port"] = 443;
    servers.append(server);
    Json::Value proxy(Json::objectValue);
    proxy["proxy_host_id"] = i;
    proxy["proxy_ip"] = "px" + std::to_string(i);
    proxy["port"] = 1080;
    proxies.append(proxy);
  }
  common::JsonValue answer;
  // Sets the tree directly, so no text of 5000 entries has to be written and parsed.
  answer.GetRoot() = root;
  ASSERT_EQ(master_->doHBResp(answer), 0);
  // The names are distinct, so 100 is the effect of the cap and not of dropping duplicates.
  EXPECT_EQ(Servers().size(), 100u);
  EXPECT_EQ(Proxies().size(), 100u);
  server::ProxyRegionModel region;
  master_->GetProxyRegion(region);
  EXPECT_EQ(region.proxies.size(), 100u);
  // Proxies px0 to px99 with port 1080 take 989 characters with their commas, well under the
  // limit; 5000 of them would not fit.
  EXPECT_LT(ReadFile(ConfPath()).size(), 4096u);
  EXPECT_TRUE(log_.Has("server_info_list: only the first 100 of 5000 entries are taken"));
  EXPECT_TRUE(log_.Has("proxy_info_list: only the first 100 of 5000 entries are taken"));
}

TEST_F(MasterTest, HostileHostTextsNeverReachTheConfiguration) {
  Init(kConf);
  UseProxies({"p1", 1080}, {"p1", 1080});
  // One character beyond the longest host name accepted: 254 is refused, and the same text less
  // one character, 253, passes further down.
  const std::string long_name(254, 'a');
  // The file is read line by line and its proxy value is split at commas, so a line break in a
  // name would add a line of its own, here a second master, and a comma would add a proxy. Names
  // holding such characters are refused whole; nothing is cut out of them to make them fit.
  ASSERT_EQ(master_->doHBResp(Parsed(R"({"proxy_region_model": {"proxy_region_id": 3,
      "proxy_info_list": [
        {"proxy_ip": "p1\r\nmaster=https://evil", "port": 1080},
        {"proxy_ip": "p1,evil", "port": 1080},
        {"proxy_ip": "evil:99", "port": 1080},
        {"proxy_ip": "evil host", "port": 1080},
        {"proxy_ip": "", "port": 1080},
        {"proxy_ip": ")" + long_name + R"(", "port": 1080},
        {"proxy_ip": "p4", "port": 0},
        {"proxy_ip": "p4", "port": 65536},
        {"proxy_ip": "p4"},
        {"proxy_ip": 5, "port": 1080},
        "p4:1080",
        {"proxy_ip": "10.0.0.7", "port": 65535},
        {"proxy_ip": ")" + long_name.substr(1) + R"(", "port": 1}]},
      "process_unit_model": {"server_info_list": [
        {"outer_ip": "js\r\nevil", "outer_port": 1},
        {"outer_ip": "", "outer_port": 1},
        {"outer_ip": "js1", "outer_port": 65536},
        {"outer_ip": "js-2.example", "outer_port": 1}]}})")),
            0);
  EXPECT_EQ(Proxies(), (std::vector<std::string>{"10.0.0.7:65535", long_name.substr(1) + ":1"}));
  const std::string conf = ReadFile(ConfPath());
  EXPECT_EQ(conf.find("evil"), std::string::npos);
  EXPECT_NE(conf.find("\r\nproxy=10.0.0.7:65535," + long_name.substr(1) + ":1\r\n"),
            std::string::npos);
  // A job server port above 65535 is refused, while one below 1 is replaced by server_port.
  // Proxies have no such substitute, so their port 0 is refused.
  EXPECT_EQ(Servers(), (std::vector<std::string>{"js-2.example:1"}));
  server::ProxyRegionModel region;
  master_->GetProxyRegion(region);
  EXPECT_EQ(region.proxies.size(), 2u);
  // Each refusal is logged once, the refused text shown without its line break.
  const std::string log = log_.Text();
  size_t refused = 0;
  for (size_t pos = 0; (pos = log.find("skip proxy with bad address", pos)) != std::string::npos;
       ++pos) {
    ++refused;
  }
  EXPECT_EQ(refused, 11u);
  EXPECT_NE(log.find("skip proxy with bad address: p1\\r\\nmaster=https://evil:1080"),
            std::string::npos);
  EXPECT_NE(log.find("skip job server with bad address: js\\r\\nevil:1"), std::string::npos);
}

TEST_F(MasterTest, MembersOfUnexpectedTypesReadAsAbsent) {
  Init(kConf);
  const char* answers[] = {
      R"({"md5": 5, "process_unit_model": "x", "proxy_region_model": [1, 2]})",
      R"({"process_unit_model": {"server_info_list": {"outer_ip": "a"}}})",
      R"({"process_unit_model": {"server_info_list": [null, 3, [], {"outer_ip": ["a"]}]}})",
      R"({"process_unit_model": {"server_info_list": [{"outer_ip": "a", "outer_port": "7"},
          {"outer_ip": "b", "outer_port": 1.5}, {"outer_ip": "c", "outer_port": 1e12}]}})",
      R"([1, 2, 3])",
      R"("text")",
  };
  for (const char* text : answers) {
    SCOPED_TRACE(text);
    EXPECT_EQ(master_->doHBResp(Parsed(text)), 0);
    EXPECT_EQ(master_->doHWResp(Parsed(text)), 0);
  }
  EXPECT_EQ(master_->GetHBMd5(), "");
  // The ports "7", 1.5 and 1e12 are no int and count as absent, so server_port fills in. The last
  // two answers hold no process unit, and the list from the answer before them survives.
  EXPECT_EQ(Servers(), (std::vector<std::string>{"a:40000", "b:40000", "c:40000"}));
  // A region that is no object is no region: the proxies stay.
  EXPECT_EQ(Proxies().size(), 2u);
  // A region whose id and list are of other types is region 0 without proxies.
  EXPECT_EQ(master_->doHBResp(Parsed(
                R"({"proxy_region_model": {"proxy_region_id": "3", "proxy_info_list": "p"}})")),
            0);
  // A list of the wrong type names no proxy at all, so this counts as the empty region with id 0
  // and clears; entries that are present but refused would keep the old proxies.
  EXPECT_TRUE(Proxies().empty());
}

TEST_F(MasterTest, HardwareAnswerGivesMd5UnlessItCarriesAnError) {
  Init(kConf);
  EXPECT_EQ(master_->GetHWMd5(), "");
  EXPECT_EQ(master_->doHWResp(Parsed(R"({"md5": "hw-1"})")), 0);
  EXPECT_EQ(master_->GetHWMd5(), "hw-1");
  EXPECT_TRUE(log_.Has("HW resp:\r\n{"));
  EXPECT_EQ(master_->doHWResp(Parsed(R"({"md5": "hw-2", "error": "bad"})")), -1);
  EXPECT_TRUE(log_.Has("HW failed! master resp error"));
  EXPECT_EQ(master_->GetHWMd5(), "hw-1");
  // The two kinds of answer keep their md5 apart: a hardware answer leaves the heartbeat's value
  // empty.
  EXPECT_EQ(master_->GetHBMd5(), "");
}

TEST_F(MasterTest, ProxyLineListsTheProxiesInOrder) {
  Init(kConf);
  // The order is written as given. Sorting belongs to the handling of an answer, not to
  // StoreProxies.
  EXPECT_EQ(master_->StoreProxies({{"b", 2}, {"a", 1}}), 0);
  EXPECT_NE(ReadFile(ConfPath()).find("\r\nproxy=b:2,a:1\r\n"), std::string::npos);
  EXPECT_EQ(master_->StoreProxies({}), 0);
  EXPECT_NE(ReadFile(ConfPath()).find("\r\nproxy=\r\n"), std::string::npos);
  // Storing changes the file only: the proxies in use stay.
  EXPECT_EQ(Proxies().size(), 2u);
}

TEST_F(MasterTest, ProxyLineFailsWhenTheFileCannotBeWritten) {
  Init(kConf);
  // A directory in place of the file makes the write fail for every user; taking away write
  // permission would not stop root.
  ASSERT_EQ(std::system(("rm -f '" + ConfPath() + "' && mkdir '" + ConfPath() + "'").c_str()), 0);
  EXPECT_EQ(master_->StoreProxies({{"a", 1}}), -1);
}

TEST_F(MasterTest, StartsWithoutMasterOrCounts) {
  Init(kConf);
  EXPECT_EQ(master_->GetMasterAddr().ToString(), "[]");
  EXPECT_EQ(master_->GetHBStats().count, 0);
  EXPECT_EQ(master_->GetHWStats().failCount, 0);
  // A new reporter has no master yet, so the request to choose one is set from the start.
  EXPECT_TRUE(MasterTestPeer::Rechoose(*master_));
  EXPECT_TRUE(Servers().empty());
  server::ProxyRegionModel region;
  master_->GetProxyRegion(region);
  EXPECT_TRUE(region.proxies.empty());
}

}  // namespace

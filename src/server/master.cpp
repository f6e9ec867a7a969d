/*
 * Posts two kinds of report to a master and applies what comes back. A heartbeat goes to the
 * current master or, without one, tries shuffled pairings of master and proxy until one answers.
 * Its answer may replace the job servers and the configured proxies, ask the link to reconnect and
 * make the next heartbeat choose again. A hardware report relies on a master that an earlier
 * heartbeat chose. The reports write their results on one thread, and what other threads read is
 * copied under mutexes that are not held during a transfer.
 */
#include "server/master.h"

#include <apr_time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>

#include "common/config.h"
#include "common/constants.h"
#include "common/http_client.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/proxy_attempts.h"
#include "common/run_command.h"
#include "common/singleton.h"
#include "common/timer_queue.h"
#include "common/utf8.h"
#include "common/utils.h"
#include "server/message_wrapper.h"
#include "server/server_talk.h"
#include "server/timer_callbacks.h"

namespace server {

namespace {

// Serves both as the beginning of the line that StoreProxies writes and as the key by which
// UpdateKey is told which line to replace, so the two cannot drift apart.
constexpr const char* kProxyKey = "proxy=";
constexpr int32_t kHeartbeatInterval = 90;
constexpr int32_t kHeartbeatFirstDelay = 1;
constexpr int32_t kHardwareInterval = 3600;
// Later than the first heartbeat (10 against 1), because doHW fails when no heartbeat has chosen a
// master yet; a first report that comes too early is made up for only a full interval later.
constexpr int32_t kHardwareFirstDelay = 10;
constexpr const char* kPluginStatusCommand = "bin/gearbox -s status";
constexpr int kPluginStatusTimeout = 10;
// The most job servers and proxies taken from one answer: a process unit or a proxy region
// has a handful; the proxies end up in the configuration file.
constexpr Json::ArrayIndex kMaxListEntries = 100;

// How many entries of list are looked at; logs the cut when there are more.
Json::ArrayIndex EntriesTaken(const Json::Value& list, const char* what) {
  if (list.size() <= kMaxListEntries) return list.size();
  LOG_PRINT(LOG_WARN, "%s: only the first %u of %u entries are taken", what,
            static_cast<unsigned>(kMaxListEntries), static_cast<unsigned>(list.size()));
  // A list of 250 entries gives 100: the callers walk the first 100 and never look at the rest,
  // even when some of those 100 are then skipped as bad.
  return kMaxListEntries;
}

// An answer that parses to anything but an object is no answer of a master.
bool ParseAnswer(const std::string& text, common::JsonValue& answer) {
  // The callers look up members of the root right after this, so texts such as "[]" or "12", which
  // are valid JSON, have to fail here.
  return answer.Parse(text) && answer.GetRoot().isObject();
}

}  // namespace

// Delegating first means that the members are set before the timer queue is handed this pointer.
// Nothing here takes the timers off again, so the object must live as long as they can fire.
Master::Master()
    : Master(*common::Singleton<common::Config>::GetInstance(),
             *common::Singleton<ServerTalk>::GetInstance()) {
  common::TimerQueue* timers = common::Singleton<common::TimerQueue>::GetInstance();
  timers->AddTimer(kHeartbeatInterval, kHeartbeatFirstDelay, OnHeartbeatTimer, this,
                   common::TimerQueue::PARAM_NONE, false);
  timers->AddTimer(kHardwareInterval, kHardwareFirstDelay, OnHardwareTimer, this,
                   common::TimerQueue::PARAM_NONE, false);
}

// With rechoose_ true from the start, the first heartbeat goes through ChooseMaster.
Master::Master(common::Config& config, ServerTalk& link)
    : config_(config), link_(link), rechoose_(true) {}

int Master::Post(const std::string& url, const std::string& body,
                 const common::SockAddress& proxy, std::string& answer) {
  common::HttpRequest request;
  request.url = url;
  request.body = body;
  common::HttpResponse reply;
  int result = common::Singleton<common::HttpClient>::GetInstance()->Post(request, reply, proxy);
  // Handed over even when the transfer failed, so that ChooseMaster can log whatever text did
  // arrive; callers must go by the result, not by whether answer is empty.
  answer = std::move(reply.body);
  return result;
}

int Master::doHB() {
  LOG_PRINT(LOG_INFO, "[Agent->Master] HB ...");
  const int64_t started = apr_time_now();
  {
    // The block ends the lock before the transfer: a getter on another thread does not wait for
    // the network, and SetMaster and CountFailure can take mutex_ themselves later on.
    common::MutexGuard guard(mutex_);
    hb_stats_.lastTime = started;
    hb_stats_.count += 1;
  }
  // Built once, before any choice: the choosing heartbeat carries no proxy_host_id.
  const std::string body = MessageWrapper::WrapHBBody();
  // Acts on a request that TakeProxyRegion left in an earlier heartbeat: an empty address sends
  // this one to ChooseMaster. The flag is cleared before the post, so that one set while this
  // heartbeat's own answer is handled lasts until the next.
  if (rechoose_) {
    SetMaster(MasterAddrInfo());
    rechoose_ = false;
  }

  common::JsonValue answer;
  // master_ is read without mutex_ here, which is sound because only this thread writes it. When
  // ReportToMaster drops the master, this heartbeat still counts as failed and the next one
  // chooses.
  const int posted =
      master_.address.empty() ? ChooseMaster(body, answer) : ReportToMaster(body, answer);
  if (posted != 0) {
    CountFailure(hb_stats_, started);
    return -1;
  }
  // An answer with an error counts as a failure but leaves the master current, so the next
  // heartbeat goes to the same one unless a new choice was asked for.
  if (doHBResp(answer) != 0) {
    LOG_PRINT(LOG_ERROR, "doHBResp failed");
    CountFailure(hb_stats_, started);
    return -1;
  }
  LOG_PRINT(LOG_INFO, "do HB ok");
  return 0;
}

int Master::ChooseMaster(const std::string& body, common::JsonValue& answer) {
  std::vector<MasterAddrInfo> candidates;
  BuildCandidates(candidates);
  for (const MasterAddrInfo& candidate : candidates) {
    const std::string url = candidate.address + common::URL_HEARTBEAT_REPORT;
    std::string text;
    // The order of the tests matters: the text is parsed only after a successful post, and "code"
    // is looked up only in an object. An answer with "error" but no "code" still wins the choice;
    // doHBResp then fails the heartbeat.
    if (Post(url, body, candidate.proxy, text) != 0 || !ParseAnswer(text, answer) ||
        common::HasMember(answer.GetRoot(), "code")) {
      LOG_PRINT(LOG_WARN, "%s resp error! [%s], rechoice ...", url.c_str(),
                common::EscapeForLog(text).c_str());
      continue;
    }
    // Must come before doHBResp handles the answer, since TakeProxyRegion compares the current
    // master's proxy with the new proxies.
    SetMaster(candidate);
    LOG_PRINT(LOG_INFO, "choose master ok, addr:%s", candidate.ToString().c_str());
    return 0;
  }
  LOG_PRINT(LOG_WARN, "no master availble...");
  return -1;
}

int Master::ReportToMaster(const std::string& body, common::JsonValue& answer) {
  const std::string url = master_.address + common::URL_HEARTBEAT_REPORT;
  std::string text;
  if (Post(url, body, master_.proxy, text) != 0) {
    LOG_PRINT(LOG_WARN, "cannot post to %s , rechoice another master...", url.c_str());
    SetMaster(MasterAddrInfo());
    return -1;
  }
  if (!ParseAnswer(text, answer)) {
    LOG_PRINT(LOG_ERROR, "HB response is not JSON...[%s]", common::EscapeForLog(text).c_str());
    SetMaster(MasterAddrInfo());
    return -1;
  }
  return 0;
}

int Master::doHW() {
  LOG_PRINT(LOG_INFO, "[Agent->Master] HW ...");
  const int64_t started = apr_time_now();
  {
    common::MutexGuard guard(mutex_);
    hw_stats_.lastTime = started;
    hw_stats_.count += 1;
  }
  // Such an attempt is in both count and failCount, as the count was raised above. Failures of
  // this report never drop the master; that is left to the heartbeat.
  if (master_.address.empty()) {
    CountFailure(hw_stats_, started);
    LOG_PRINT(LOG_WARN, "no master availble...");
    return -1;
  }
  const std::string url = master_.address + common::URL_HARDWARE_REPORT;
  std::string text;
  if (Post(url, MessageWrapper::WrapHWBody(), master_.proxy, text) != 0) {
    LOG_PRINT(LOG_WARN, "cannot post to master:%s", url.c_str());
    CountFailure(hw_stats_, started);
    return -1;
  }
  common::JsonValue answer;
  if (!ParseAnswer(text, answer)) {
    LOG_PRINT(LOG_ERROR, "HW response is not JSON...[%s]", common::EscapeForLog(text).c_str());
    CountFailure(hw_stats_, started);
    return -1;
  }
  if (doHWResp(answer) != 0) {
    LOG_PRINT(LOG_ERROR, "doHWResp failed");
    CountFailure(hw_stats_, started);
    return -1;
  }
  LOG_PRINT(LOG_INFO, "do HW ok");
  return 0;
}

int Master::ReportPluginStatus() {
  LOG_PRINT(LOG_INFO, "report plugin status");
  // The parts are joined without a separator, so the base directory has to end with one.
  const std::string command = config_.GetBaseDir() + kPluginStatusCommand;
  std::string output;
  if (common::RunCommand(command, output, kPluginStatusTimeout) != 0) {
    LOG_PRINT(LOG_ERROR, "exec %s failed", command.c_str());
  }
  return 0;
}

// Two masters and three proxies give six candidates; two masters without proxies give two, whose
// proxy stays the default, empty one.
int Master::BuildCandidates(std::vector<MasterAddrInfo>& out) {
  out.clear();
  std::vector<common::SockAddress> proxies;
  config_.GetProxies(proxies);
  // Every pairing is listed, so no visit ends the walk.
  common::TryEachTarget(config_.GetMasters(), proxies,
                        [&](const std::string& address, const common::SockAddress* proxy) {
                          MasterAddrInfo candidate;
                          candidate.address = address;
                          if (proxy != nullptr) candidate.proxy = *proxy;
                          out.push_back(candidate);
                          return false;
                        });
  if (out.size() > 1) {
    // The C library's generator, seeded with the time in seconds.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // ChooseMaster takes the first candidate that answers, so this order decides which master and
    // proxy are used when several work.
    common::ShuffleWithRand(out);
  }
  return 0;
}

int Master::doHBResp(const common::JsonValue& answer) {
  const Json::Value& root = answer.GetRoot();
  if (LOG_ON(LOG_INFO)) {
    LOG_PRINT(LOG_INFO, "HB resp:%s%s", common::CRLF, common::IndentedForLog(answer).c_str());
  }
  // Tested before anything is stored: after an error the md5, the job servers and the proxies of
  // the previous answer stay in force.
  if (common::HasMember(root, "error")) {
    LOG_PRINT(LOG_ERROR, "HB failed! master resp error");
    return -1;
  }
  hb_md5_ = common::ValidUtf8(common::StringMember(root, "md5"));

  // A model of another type than an object is left alone, like an absent one.
  const Json::Value* unit = common::FindMember(root, "process_unit_model");
  if (unit != nullptr && unit->isObject()) {
    // Filled aside and moved in whole, so readers never see half a list. Unlike a proxy region, a
    // unit without a usable server is also taken and leaves GetServerList empty.
    ProcessUnitModel model;
    model.process_unit_id = common::IntMember(*unit, "process_unit_id");
    model.process_unit_name = common::ValidUtf8(common::StringMember(*unit, "process_unit_name"));
    const Json::Value& list = common::ArrayMember(*unit, "server_info_list");
    const Json::ArrayIndex taken = EntriesTaken(list, "server_info_list");
    for (Json::ArrayIndex i = 0; i < taken; ++i) {
      ServerInfo server;
      server.outer_ip = common::StringMember(list[i], "outer_ip");
      server.outer_port = common::IntMember(list[i], "outer_port");
      // A port of 0 or below falls back to the configured server port; this precedes the address
      // check, which looks at host and port together.
      if (server.outer_port < 1) server.outer_port = config_.GetServerPort();
      // The host texts of an answer end up in the configuration file and in connection
      // headers: anything but a host name or an IPv4 literal is refused.
      if (!common::SockAddress(server.outer_ip, server.outer_port).IsReachable()) {
        LOG_PRINT(LOG_WARN, "skip job server with bad address: %s:%d",
                  common::EscapeForLog(server.outer_ip).c_str(), server.outer_port);
        continue;
      }
      model.servers.push_back(server);
    }
    common::MutexGuard guard(process_unit_mutex_);
    process_unit_ = std::move(model);
  }

  const Json::Value* region = common::FindMember(root, "proxy_region_model");
  if (region != nullptr && region->isObject()) TakeProxyRegion(*region);
  return 0;
}

void Master::TakeProxyRegion(const Json::Value& region) {
  ProxyRegionModel model;
  model.proxy_region_id = common::IntMember(region, "proxy_region_id");
  model.proxy_region_name = common::ValidUtf8(common::StringMember(region, "proxy_region_name"));
  // Sorted and free of duplicates, so a master that sends the same proxies in another order yields
  // the same list, and the comparison with the current one does not depend on the answer's order.
  std::set<common::SockAddress> proxy_set;
  std::map<std::string, int32_t> host_ids;
  const Json::Value& list = common::ArrayMember(region, "proxy_info_list");
  const Json::ArrayIndex taken = EntriesTaken(list, "proxy_info_list");
  for (Json::ArrayIndex i = 0; i < taken; ++i) {
    ProxyInfo proxy;
    proxy.proxy_host_id = common::IntMember(list[i], "proxy_host_id");
    proxy.proxy_ip = common::StringMember(list[i], "proxy_ip");
    proxy.port = common::IntMember(list[i], "port");
    if (!common::SockAddress(proxy.proxy_ip, proxy.port).IsReachable()) {
      LOG_PRINT(LOG_WARN, "skip proxy with bad address: %s:%d",
                common::EscapeForLog(proxy.proxy_ip).c_str(), proxy.port);
      continue;
    }
    model.proxies.push_back(proxy);
    proxy_set.emplace(proxy.proxy_ip, proxy.port);
    // Keyed by ip alone: if one ip is listed with two ports and the ids 7 and 9, the later entry
    // wins and GetProxyHostId gives 9 for both.
    host_ids[proxy.proxy_ip] = proxy.proxy_host_id;
  }
  std::vector<common::SockAddress> new_list(proxy_set.begin(), proxy_set.end());

  // A region that named proxies, none of them usable, is no order to connect directly.
  if ((model.proxy_region_id != 0 || list.size() > 0) && new_list.empty()) {
    // Region 5 with an empty list, or one whose entries were all skipped, ends here and leaves
    // proxies, region and host ids as they were. Region 0 with an empty list passes and clears the
    // proxies.
    LOG_PRINT(LOG_WARN, "proxyRegion:%d, no proxy ...", model.proxy_region_id);
    return;
  }

  std::vector<common::SockAddress> current;
  config_.GetProxies(current);
  if (new_list != current) {
    // A direct master or link counts as the empty proxy, which no proxy list holds.
    if (proxy_set.count(master_.proxy) == 0) rechoose_ = true;
    // The link is judged apart from the master, as each may use a different proxy; one whose proxy
    // is still listed is not disturbed.
    common::ServerAddrInfo server = link_.GetServerAddrInfo();
    if (proxy_set.count(common::SockAddress(server.proxy_host, server.proxy_port)) == 0) {
      link_.SetReconnect(true);
    }
    config_.SetProxies(new_list);
    StoreProxies(new_list);
  }

  {
    // Done even when the proxy list is unchanged, because the region's name or the host ids may
    // have changed without it.
    common::MutexGuard guard(proxy_region_mutex_);
    proxy_region_ = std::move(model);
  }
  proxy_host_ids_ = std::move(host_ids);
}

// Proxies a:1 and b:2 give "proxy=a:1,b:2"; an empty list gives "proxy=" alone, which clears the
// stored proxies.
int Master::StoreProxies(const std::vector<common::SockAddress>& proxies) {
  std::string line = kProxyKey;
  for (size_t i = 0; i < proxies.size(); ++i) {
    if (i > 0) line += ",";
    line += proxies[i].ToString();
  }
  return config_.UpdateKey(line, kProxyKey) == 0 ? 0 : -1;
}

int Master::doHWResp(const common::JsonValue& answer) {
  if (LOG_ON(LOG_INFO)) {
    LOG_PRINT(LOG_INFO, "HW resp:%s%s", common::CRLF, common::IndentedForLog(answer).c_str());
  }
  if (common::HasMember(answer.GetRoot(), "error")) {
    LOG_PRINT(LOG_ERROR, "HW failed! master resp error");
    return -1;
  }
  // Reached only without an error, so a refused report keeps the md5 of the last accepted answer
  // for the next request.
  hw_md5_ = common::ValidUtf8(common::StringMember(answer.GetRoot(), "md5"));
  return 0;
}

void Master::GetServerList(std::vector<ServerInfo>& out) {
  ProcessUnitModel unit;
  {
    common::MutexGuard guard(process_unit_mutex_);
    unit = process_unit_;
  }
  // Sorting and dropping duplicates work on the copy, after the lock is released, so a heartbeat
  // storing a new unit waits only for the copying.
  std::set<ServerInfo> servers(unit.servers.begin(), unit.servers.end());
  out.assign(servers.begin(), servers.end());
}

void Master::GetProxyRegion(ProxyRegionModel& out) {
  common::MutexGuard guard(proxy_region_mutex_);
  out = proxy_region_;
}

int32_t Master::GetProxyHostId(const common::SockAddress& proxy) const {
  auto it = proxy_host_ids_.find(proxy.ip);
  return it != proxy_host_ids_.end() ? it->second : 0;
}

MasterAddrInfo Master::GetMasterAddr() {
  common::MutexGuard guard(mutex_);
  // The returned copy is made before the guard is destroyed, so address and proxy come from the
  // same choice.
  return master_;
}

ReportStats Master::GetHBStats() {
  common::MutexGuard guard(mutex_);
  return hb_stats_;
}

ReportStats Master::GetHWStats() {
  common::MutexGuard guard(mutex_);
  return hw_stats_;
}

void Master::SetMaster(const MasterAddrInfo& master) {
  common::MutexGuard guard(mutex_);
  master_ = master;
}

// stats has to be hb_stats_ or hw_stats_, the records that mutex_ guards. As started is also the
// report's lastTime, equal lastTime and lastFailTime mean that the latest report failed.
void Master::CountFailure(ReportStats& stats, int64_t started) {
  common::MutexGuard guard(mutex_);
  stats.failCount += 1;
  stats.lastFailTime = started;
}

}  // namespace server

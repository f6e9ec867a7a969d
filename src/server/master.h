// The worker's reports to the masters over HTTPS: the heartbeat every 90 s, which chooses a
// master (through a proxy or directly) and learns the job servers and proxies to use, and the
// hardware report every 3600 s. One instance per process (Singleton<Master>), whose reports
// run on the timer thread; other threads read its results through the getters below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/mutex.h"
#include "common/sock_address.h"
#include "server/master_records.h"

namespace common {
class Config;
}  // namespace common

namespace server {

class ServerTalk;

class Master {
 public:
  // The worker's reporter on the process's configuration and link; adds the heartbeat and
  // hardware timers to the timer queue.
  Master();
  // A reporter on the given configuration and link, without timers.
  Master(common::Config& config, ServerTalk& link);
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // One heartbeat: chooses a master when none is current, posts the body and handles the
  // answer. 0, or -1 (counted as a failure). Timer thread.
  int doHB();
  // Handles a heartbeat answer: md5, job servers, proxies. -1 when it carries an error.
  int doHBResp(const common::JsonValue& answer);
  // One hardware report to the current master, never choosing one. 0 or -1. Timer thread.
  int doHW();
  // Handles a hardware answer: its md5. -1 when it carries an error.
  int doHWResp(const common::JsonValue& answer);

  // Every configured master with each current proxy (or directly when there is none), in
  // random order when there are several. Always 0.
  int BuildCandidates(std::vector<MasterAddrInfo>& out);

  // The job servers of the last process unit, each once, ordered by address then port. Any
  // thread.
  void GetServerList(std::vector<ServerInfo>& out);
  // A copy of the last proxy region. Any thread.
  void GetProxyRegion(ProxyRegionModel& out);
  // The proxy_host_id that the last proxy region gave the proxy's ip; 0 when none. Timer
  // thread.
  int32_t GetProxyHostId(const common::SockAddress& proxy) const;
  // The md5 of the last heartbeat / hardware answer, echoed in the next request. Timer thread.
  std::string GetHBMd5() const { return hb_md5_; }
  std::string GetHWMd5() const { return hw_md5_; }
  // Copies of the current master and the counters. Any thread.
  MasterAddrInfo GetMasterAddr();
  ReportStats GetHBStats();
  ReportStats GetHWStats();

  // Writes "proxy=" and the proxies as ip:port, comma-separated, over the configuration's
  // proxy line. 0, or -1 when the file was not rewritten.
  int StoreProxies(const std::vector<common::SockAddress>& proxies);

  // Runs the plugin status command; its outcome is only logged. Always 0.
  int ReportPluginStatus();

 private:
  // The two ways of a heartbeat, each logging its failures. ChooseMaster posts body to every
  // candidate in turn and makes the first that answers as a master (an object without "code")
  // the current one; ReportToMaster posts it to the current master and drops that master when
  // the post fails or the answer is no JSON object. 0 with the answer, or -1. Timer thread.
  int ChooseMaster(const std::string& body, common::JsonValue& answer);
  int ReportToMaster(const std::string& body, common::JsonValue& answer);
  // Posts body to address + path through proxy with a fresh reply; the transfer's result.
  int Post(const std::string& url, const std::string& body, const common::SockAddress& proxy,
           std::string& answer);
  // REQUIRES: timer thread. Counts a failed report of the kind started at started.
  void CountFailure(ReportStats& stats, int64_t started);
  // Timer thread: sets / empties the current master under mutex_.
  void SetMaster(const MasterAddrInfo& master);
  // Applies a proxy region; see doHBResp.
  void TakeProxyRegion(const Json::Value& region);

  common::Config& config_;
  ServerTalk& link_;

  // mutex_ guards hb_stats_, hw_stats_ and master_: the timer thread writes them under it,
  // other threads copy them under it.
  common::Mutex mutex_;
  ReportStats hb_stats_;
  ReportStats hw_stats_;
  MasterAddrInfo master_;

  // Timer thread only.
  std::string hb_md5_;
  std::string hw_md5_;
  bool rechoose_;
  std::map<std::string, int32_t> proxy_host_ids_;

  common::Mutex process_unit_mutex_;  // guards process_unit_
  ProcessUnitModel process_unit_;
  common::Mutex proxy_region_mutex_;  // guards proxy_region_
  ProxyRegionModel proxy_region_;

  friend class MasterTestPeer;
};

}  // namespace server

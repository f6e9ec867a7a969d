/*
 * Answers control requests by name: a table pairs each request name with a handler, which takes
 * the argument text and writes its result under one key of the reply's JSON document. The larger
 * handlers only fetch the process-wide singletons and pass them to a builder, which reads them
 * through getters and returns a JSON value, so a builder works on whichever instances it is given.
 * Only the log level request changes anything; the others report. Lists pass through one helper,
 * so a reader of the replies must take a missing array as an empty one.
 */
#include "server/control_commands.h"

#include "common/config.h"
#include "common/hw_info.h"
#include "common/log_redact.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/sock_address.h"
#include "common/utils.h"
#include "server/job_process.h"
#include "server/master.h"
#include "server/server_talk.h"

namespace server {

namespace {

// Arrays are filled element by element and left out when they would be empty.
template <typename List, typename ToJson>
void PutArray(Json::Value& object, const char* name, const List& list, ToJson to_json) {
  // The member comes into being at the first object[name], which is reached only inside the loop;
  // taking the reference before the loop would leave a null member for an empty list.
  for (const auto& item : list) object[name].append(to_json(item));
}

std::string Self(const std::string& text) { return text; }

std::string CurrentLevelName() {
  std::string name;
  common::Singleton<common::Logger>::GetInstance()->GetLevel(name);
  return name;
}

// One job of GetJobs: begin only for started jobs.
Json::Value JobEntry(const Job& job, bool started) {
  Json::Value entry(Json::objectValue);
  entry["jobId"] = job.jobId;
  entry["cmd"] = job.cmd;
  entry["user"] = job.cmdUser;
  entry["timeout"] = job.timeout;
  // A waiting job has no start time to show, so the key is missing rather than zero.
  if (started) entry["begin"] = common::FormatTimeUs(job.startTime);
  return entry;
}

// These two fix the flag, giving PutArray and the visit of waiting jobs a function of one
// argument.
Json::Value WaitingEntry(const Job& job) { return JobEntry(job, false); }
Json::Value StartedEntry(const Job& job) { return JobEntry(job, true); }

}  // namespace

const std::vector<std::pair<const char*, CmdFunc>>& ControlFunctions() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid. The names are plain character pointers: a lookup has to compare their text, not the
  // pointers.
  static const std::vector<std::pair<const char*, CmdFunc>> kFunctions = {
      {"SetLogLevel", HandleSetLogLevel}, {"GetLogLevel", HandleGetLogLevel},
      {"GetAgentInfo", HandleGetAgentInfo}, {"GetConfig", HandleGetConfig},
      {"GetStatus", HandleGetStatus}, {"GetJobs", HandleGetJobs},
      {"GetProcessInfo", HandleGetProcessInfo},
  };
  return kFunctions;
}

// A change from INFO to DEBUG that worked reads "SetLogLevel [INFO->DEBUG] ok". The request text
// is escaped because it comes from outside and ends up in a log line; the old name is the logger's
// own.
std::string SetLogLevelText(const std::string& old_name, const std::string& args, bool ok) {
  // The reply carries the whole request text, escaped; the log line shows what fits.
  return "SetLogLevel [" + old_name + "->" + common::EscapeForLog(args, std::string::npos) +
         "] " + (ok ? "ok" : "failed");
}

void HandleSetLogLevel(const std::string& args, ControlReply& reply) {
  // Has to be read before SetLevel, or the message would show the new level on both sides of the
  // arrow.
  std::string old_name = CurrentLevelName();
  common::Singleton<common::Logger>::GetInstance()->SetLevel(args);
  // Success is judged by reading the level back, not by a result of SetLevel. The name must equal
  // the request exactly, so another spelling of a level counts as failed; asking for the level
  // already set counts as ok.
  bool ok = CurrentLevelName() == args;
  std::string msg = SetLogLevelText(old_name, args, ok);
  if (ok) {
    // The message contains request text, so it is passed as an argument: used as the format
    // itself, a percent sign in it would be interpreted.
    LOG_PRINT(LOG_INFO, "%s", msg.c_str());
  } else {
    LOG_PRINT(LOG_ERROR, "%s", msg.c_str());
  }
  reply.document.GetRoot()["msg"] = msg;
  reply.log_indented = true;
}

void HandleGetLogLevel(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["level"] = CurrentLevelName();
  reply.log_indented = true;
}

void HandleGetAgentInfo(const std::string& /*args*/, ControlReply& reply) {
  common::HwInfo* hw = common::Singleton<common::HwInfo>::GetInstance();
  Json::Value info(Json::objectValue);
  info["AgentId"] = hw->GetAgentId();
  info["OsType"] = hw->GetOsName();
  info["Arch"] = hw->GetArch();
  info["MainIp"] = hw->GetLocalIp();
  info["HostName"] = hw->GetHostname();
  PutArray(info, "Iplist", hw->GetIps(), Self);
  PutArray(info, "Maclist", hw->GetMacs(), Self);
  reply.document.GetRoot()["AgentInfo"] = info;
}

Json::Value ConfigReply(common::Config& config, Master& master) {
  // No access key, secret key, crc or agent id: the port is open to every local user.
  Json::Value out(Json::objectValue);
  PutArray(out, "masterList", config.GetMasters(), Self);
  // The server and proxy lists are filled into locals first, and the conversion to text then runs
  // over this call's own lists.
  std::vector<ServerInfo> servers;
  master.GetServerList(servers);
  PutArray(out, "serverList", servers, [](const ServerInfo& s) { return s.ToString(); });
  std::vector<common::SockAddress> proxies;
  config.GetProxies(proxies);
  PutArray(out, "proxyList", proxies, [](const common::SockAddress& p) { return p.ToString(); });

  // The region always appears with its id, even when it has no proxies. Its proxyList comes from
  // the master and holds objects, while the outer proxyList comes from the configuration and holds
  // address texts.
  ProxyRegionModel region;
  master.GetProxyRegion(region);
  Json::Value region_json(Json::objectValue);
  region_json["id"] = region.proxy_region_id;
  PutArray(region_json, "proxyList", region.proxies, [](const ProxyInfo& p) {
    Json::Value proxy(Json::objectValue);
    proxy["proxyId"] = p.proxy_host_id;
    proxy["proxyIp"] = p.proxy_ip;
    proxy["proxyPort"] = p.port;
    return proxy;
  });
  out["proxyRegion"] = region_json;

  Json::Value option(Json::objectValue);
  option["maxTaskQueueSize"] = config.GetMaxTaskQueueSize();
  option["maxMsgQueueSize"] = config.GetMaxMsgQueueSize();
  option["maxProcSize"] = config.GetMaxProcSize();
  option["maxOutputSize"] = config.GetMaxOutputSize();
  option["maxMsgResideSize"] = config.GetMaxMsgResideSize();
  option["maxMemUse"] = config.GetMaxMemUse();
  option["maxCpuUse"] = config.GetMaxCpuUse();
  out["option"] = option;
  return out;
}

void HandleGetConfig(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["config"] =
      ConfigReply(*common::Singleton<common::Config>::GetInstance(),
                  *common::Singleton<Master>::GetInstance());
}

Json::Value StatusReply(Master& master, ServerTalk& link) {
  Json::Value out(Json::objectValue);
  out["MasterHost"] = master.GetMasterAddr().ToString();
  out["ServerHost"] = link.GetServerAddrInfo().ToString();
  // The state goes out as its number, so renumbering the states would change what readers of this
  // reply see.
  out["ConnectState"] = static_cast<int32_t>(link.GetState());
  out["ConnectTime"] = common::FormatTimeUs(link.GetConnectTime());
  return out;
}

void HandleGetStatus(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["Status"] = StatusReply(*common::Singleton<Master>::GetInstance(),
                                                   *common::Singleton<ServerTalk>::GetInstance());
}

Json::Value JobsReply(JobProcess& jobs) {
  Json::Value out(Json::objectValue);
  // The waiting entries in one visit under the list's lock, so that its size and its entries
  // agree; only the reported fields are read, never a whole job (script and output).
  int32_t left = 0;
  // Runs for each waiting job while the list is locked, so the callback should stay short and not
  // call back into the job lists. With no waiting job "Left" is missing, but LeftSize is still 0.
  jobs.VisitWaitingJobs([&out, &left](const Job& job) {
    out["Left"].append(WaitingEntry(job));
    ++left;
  });
  out["LeftSize"] = left;
  // Size and entries come from separate calls here, unlike the waiting part, so a reader should
  // not rely on the two matching exactly; the same holds for the recycling pair below.
  out["RunningSize"] = jobs.GetRunningSize();
  PutArray(out, "Running", jobs.GetRunningJobs(), StartedEntry);
  out["RecyclingSize"] = jobs.GetRecyclingSize();
  PutArray(out, "Recycling", jobs.GetRecyclingJobs(), StartedEntry);
  return out;
}

void HandleGetJobs(const std::string& /*args*/, ControlReply& reply) {
  reply.document.GetRoot()["Jobs"] = JobsReply(*common::Singleton<JobProcess>::GetInstance());
}

Json::Value SenderCounters(ServerTalk& link) {
  Json::Value out(Json::objectValue);
  out["Total"] = link.GetTotal();
  out["Finish"] = link.GetFinish();
  out["Left"] = link.GetLeftCount();
  out["Discard"] = link.GetDiscard();
  out["MaxLen"] = link.GetMaxLen();
  out["LeftLen"] = link.GetLeftLen();
  return out;
}

// Serves both the HB and the HW statistics, so a field added here shows up in both.
Json::Value ReportCounters(const ReportStats& stats) {
  Json::Value out(Json::objectValue);
  out["count"] = stats.count;
  out["failCount"] = stats.failCount;
  out["lastTime"] = common::FormatTimeUs(stats.lastTime);
  out["lastFailTime"] = common::FormatTimeUs(stats.lastFailTime);
  return out;
}

Json::Value ProcessCounters(JobProcess& jobs) {
  Json::Value out(Json::objectValue);
  out["Total"] = jobs.GetTotal();
  out["Finish"] = jobs.GetFinish();
  // Counts waiting jobs only; running and recycling ones have their own fields.
  out["Left"] = jobs.GetWaitingSize();
  out["Running"] = jobs.GetRunningSize();
  out["Failed"] = jobs.GetFailed();
  out["Recycle"] = jobs.GetRecyclingSize();
  out["Discard"] = jobs.GetDiscard();
  // Run times are kept in microseconds and shown in milliseconds.
  out["MaxTime"] = static_cast<int32_t>(jobs.GetMaxTime() / 1000);
  // The division comes before the narrowing to 32 bits, so the larger microsecond count is never
  // cast. Fractions are dropped: 1999 becomes 1, and a run under 1000 microseconds shows as 0.
  out["MinTime"] = static_cast<int32_t>(jobs.GetMinTime() / 1000);
  return out;
}

void HandleGetProcessInfo(const std::string& /*args*/, ControlReply& reply) {
  Master* master = common::Singleton<Master>::GetInstance();
  Json::Value info(Json::objectValue);
  info["Process"] = ProcessCounters(*common::Singleton<JobProcess>::GetInstance());
  info["Sender"] = SenderCounters(*common::Singleton<ServerTalk>::GetInstance());
  // This count is kept by the job side but reported with the sender's. It must follow the
  // assignment of "Sender", which replaces the whole object and would wipe it out.
  info["Sender"]["Cut"] = common::Singleton<JobProcess>::GetInstance()->GetCut();
  info["HB"] = ReportCounters(master->GetHBStats());
  info["HW"] = ReportCounters(master->GetHWStats());
  reply.document.GetRoot()["ProcessInfo"] = info;
}

}  // namespace server

// The seven control functions of the local control port. Each builds the one reply document of
// its function from the worker's state; the listener sends it. They run on the worker's main
// thread and read what other threads change only under the owners' locks, taking just the
// fields they report.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace common {
class Config;
}  // namespace common

namespace server {

class JobProcess;
class Master;
class ServerTalk;
struct ReportStats;

// The reply of one control function.
struct ControlReply {
  common::JsonValue document;
  // A failed send logs the document indented (the level functions) or compact (the others).
  bool log_indented = false;
};

// A control function: fills reply from args (only SetLogLevel reads them).
using CmdFunc = void (*)(const std::string& args, ControlReply& reply);

// The functions under their wire names, in table order.
const std::vector<std::pair<const char*, CmdFunc>>& ControlFunctions();

void HandleSetLogLevel(const std::string& args, ControlReply& reply);
void HandleGetLogLevel(const std::string& args, ControlReply& reply);
void HandleGetAgentInfo(const std::string& args, ControlReply& reply);
void HandleGetConfig(const std::string& args, ControlReply& reply);
void HandleGetStatus(const std::string& args, ControlReply& reply);
void HandleGetJobs(const std::string& args, ControlReply& reply);
void HandleGetProcessInfo(const std::string& args, ControlReply& reply);

// The reply documents from given sources, for the functions above and their tests.
// "SetLogLevel [old->args] ok" or "... failed"; args escaped, as it came from outside.
std::string SetLogLevelText(const std::string& old_name, const std::string& args, bool ok);
Json::Value ConfigReply(common::Config& config, Master& master);
Json::Value StatusReply(Master& master, ServerTalk& link);
Json::Value JobsReply(JobProcess& jobs);
Json::Value ProcessCounters(JobProcess& jobs);
Json::Value SenderCounters(ServerTalk& link);
Json::Value ReportCounters(const ReportStats& stats);

}  // namespace server

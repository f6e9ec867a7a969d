/*
 * Splits the text of option -e into a function name and arguments and sends both to the daemon
 * over the loopback address. Connect has to succeed before Call, and Call closes the connection
 * itself, so Run has nothing to clean up.
 */
#include "tools/bosun/func_caller.h"

#include <cstdint>
#include <iostream>

#include "common/singleton.h"
#include "tools/bosun/ctl_options.h"
#include "tools/bosun/inner_client.h"

namespace agent {

namespace {

constexpr const char* kDaemonHost = "127.0.0.1";
constexpr int32_t kTimeoutSec = 5;

}  // namespace

void FuncCaller::SplitFunction(const std::string& text, std::string& name, std::string& args) {
  size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    name = text;
    args.clear();
    return;
  }
  // For "SetLogLevel info" blank is 11: the name is the first 11 characters and args is "info". A
  // leading blank gives an empty name.
  name = text.substr(0, blank);
  args = text.substr(blank + 1);
}

int FuncCaller::Run() {
  CtlOptions* options = common::Singleton<CtlOptions>::GetInstance();
  std::string name;
  std::string args;
  SplitFunction(options->function(), name, args);
  // The options take only ports from 1 to 65535, the configuration only those too.
  uint16_t port = static_cast<uint16_t>(options->port());
  InnerClient* client = common::Singleton<InnerClient>::GetInstance();
  if (client->Connect(kDaemonHost, port, kTimeoutSec) != 0) {
    std::cout << "connect local port failed:" << port << std::endl;
    return -1;
  }
  if (client->Call(name, args) != 0) {
    std::cout << "send data failed" << std::endl;
    return -1;
  }
  return 0;
}

}  // namespace agent

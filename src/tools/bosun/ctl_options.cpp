#include "tools/bosun/ctl_options.h"

#include <apr_getopt.h>
#include <apr_pools.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/config.h"
#include "common/singleton.h"
#include "common/startup.h"
#include "platform/platform.h"

namespace agent {

namespace {

constexpr const char* kOptionString = "a:v:w:p:r:e:s:j:h";
constexpr int32_t kDefaultWaitSec = 60;
constexpr const char* kDefaultAppId = "tessera_console";

// A decimal number read like the C library's atoi (a text that is no number gives 0), held to
// the 32-bit range instead of overflowing.
int32_t ToNumber(const char* text) {
  long value = std::strtol(text != nullptr ? text : "", nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A port: digits alone, from 1 to 65535. Anything else is refused rather than narrowed to 16
// bits, which would connect somewhere the user never named.
bool ToPort(const char* text, int32_t& port) {
  if (text == nullptr || *text == '\0') return false;
  int32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  port = value;
  return true;
}

const char* ProgramOf(const char* const* argv) {
  return argv != nullptr && argv[0] != nullptr ? argv[0] : "";
}

void PrintLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

CtlOptions::CtlOptions()
    : pool_(nullptr),
      action_(ACTION_FUNC_CALL),
      port_(common::Singleton<common::Config>::GetInstance()->GetLocalListenPort()),
      wait_sec_(kDefaultWaitSec),
      app_id_(kDefaultAppId) {
  pool_ = common::CreatePool();
}

CtlOptions::~CtlOptions() {
  if (pool_ != nullptr) apr_pool_destroy(pool_);
}

int CtlOptions::Parse(int argc, const char* const* argv) {
  apr_getopt_t* opt = nullptr;
  if (pool_ == nullptr || apr_getopt_init(&opt, pool_, argc, argv) != APR_SUCCESS) return -1;
  char option = 0;
  const char* arg = nullptr;
  apr_status_t rc;
  // APR's parser stops at the first word that is no option and itself complains on standard
  // error about an unknown letter or a missing argument.
  while ((rc = apr_getopt(opt, kOptionString, &option, &arg)) == APR_SUCCESS) {
    switch (option) {
      case 'a': action_ = ToNumber(arg); break;
      case 'v': version_ = arg; break;
      case 'w': wait_sec_ = ToNumber(arg); break;
      case 'p':
        if (!ToPort(arg, port_)) {
          PrintLine("error: port must be a number from 1 to 65535");
          return -1;
        }
        break;
      case 'r': repo_url_ = arg; break;
      case 'e': function_ = arg; break;
      case 's': app_id_ = arg; break;
      case 'j': job_id_ = arg; break;
      case 'h':
        Usage(argv);
        std::exit(0);
      default: return -1;
    }
  }
  if (rc != APR_EOF) return -1;
  if (wait_sec_ < 0) wait_sec_ = 0;

  if (action_ == ACTION_UPGRADE && (version_.empty() || repo_url_.empty())) {
    PrintLine("error: version or repo_url can not empty");
    return -1;
  }
  if (action_ >= ACTION_FUNC_CALL && action_ <= ACTION_INFO_CHECK) {
    // The configuration's rule: an installation whose path holds "bin" earlier (a folder
    // named cabinet, bin-x) still finds its own directory.
    std::string base;
    if (!common::Config::BaseDirOf(ProgramOf(argv), base)) {
      std::printf("wrong program:%s\n", ProgramOf(argv));
      std::fflush(stdout);
      return -1;
    }
    // A relative path that starts with "bin" leaves the base empty: the working directory.
    if (!base.empty() && base.back() != platform::kPathSeparator) {
      base += platform::kPathSeparator;
    }
    root_dir_ = base;
  }
  return 0;
}

void CtlOptions::Usage(const char* const* argv) {
  std::string program = ProgramOf(argv);
  const std::string lines[] = {
      "Usage: " + program,
      "   -a action        (1:upgrade 2:uninstall 3:query info, defalut:0)",
      "   -v version       (dest version for update)",
      "   -r repo_url      (url for download upgrade package)",
      "   -w wait_sec      (default:60, wait 0 to 60 sec)",
      "   -j job_id",
      "   -s app_id",
      "   -e [function [args]]  (ex: \"-e \"SetLogLevel info\"\")",
      "   -h                    (show help)",
      "Ex: " + program + " -e GetLogLevel",
      "",
      "Funcs: ",
      "   SetLogLevel [error|warn|info|debug] (set agent log level)",
      "   GetLogLevel            (show agent log level)",
      "   GetStatus              (show status)",
      "   GetConfig              (show config)",
      "   GetAgentInfo           (show agent info)",
      "   GetJobs                (show jobs )",
      "   GetProcessInfo         (show process info)",
  };
  for (const std::string& line : lines) PrintLine(line.c_str());
}

}  // namespace agent

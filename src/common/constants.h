// Constant texts shared by every unit of the daemon and the control tool.
#pragma once

namespace common {

// Directory names end with the separator and are appended directly to the base directory,
// which itself ends with one.
constexpr const char* BIN_DIR = "bin/";
constexpr const char* RELEASE_DATE = "2022-01-30";
constexpr const char* CONF_DIR = "conf/";
constexpr const char* CONF_FILE_NAME = "tesserad.conf";
constexpr const char* LOCK_FILE_NAME = "tesserad.lock";
constexpr const char* LOG_DIR = "log/";
constexpr const char* DEFAULT_LOG_LEVEL = "info";
constexpr const char* PKI_DIR = "pki/";
constexpr const char* SN_FILE_NAME = "tesserad.sn";
constexpr const char* TMP_DIR = "tmp/";
// Results and progress waiting for the job server past the send queue's memory bounds.
constexpr const char* SPOOL_DIR = "spool/";
constexpr const char* DEFAULT_VERSION = "1.0.0";
constexpr const char* PLUGINS_DIR = "plugins/";
constexpr const char* DEFAULT_RUN_USER = "nobody";
constexpr const char* CRLF = "\r\n";
constexpr const char* URL_HEARTBEAT_REPORT = "/v1/tessera-master/heartbeat/report";
constexpr const char* URL_HARDWARE_REPORT = "/v1/tessera-master/hardware/report";
constexpr const char* URL_AGENT_INFO_CHECK = "/v1/tessera-master/register/agent-info-check";
constexpr const char* URL_PLUGIN_BASIC_INFO_REPORT = "/v1/tessera-master/plugin/basic-info-report";
constexpr const char* URL_REGISTER = "/v1/tessera-master/register/register";

}  // namespace common

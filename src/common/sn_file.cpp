#include "common/sn_file.h"

#include <apr_file_io.h>
#include <apr_pools.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/json_value.h"
#include "common/logger.h"
#include "common/startup.h"
#include "common/utils.h"

namespace common {

namespace {

constexpr apr_fileperms_t kSnPerms = APR_FPROT_UREAD | APR_FPROT_UWRITE;

struct PoolDeleter {
  void operator()(apr_pool_t* pool) const { apr_pool_destroy(pool); }
};

}  // namespace

std::string JsonMemberText(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::string();
  const Json::Value& member = object[name];
  if (member.isString() || member.isBool() || member.isNumeric()) return member.asString();
  return std::string();
}

int ReadSnFile(const std::string& path, std::string& agent_id, std::string& crc) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::ostringstream content;
  content << in.rdbuf();
  if (content.str().empty()) return -1;
  JsonValue document;
  if (!document.Parse(content.str()) || !document.GetRoot().isObject()) {
    LOG_PRINT(LOG_WARN, "snFile(%s) is not JSON format", path.c_str());
    return -1;
  }
  agent_id = JsonMemberText(document.GetRoot(), "agent_id");
  crc = JsonMemberText(document.GetRoot(), "crc");
  return 0;
}

std::string SnFileText(const std::string& agent_id, const std::string& crc) {
  JsonValue document;
  document.GetRoot()["agent_id"] = agent_id;
  document.GetRoot()["crc"] = crc;
  return document.ToStyledString();
}

int WriteSnFile(const std::string& path, const std::string& agent_id, const std::string& crc,
                std::string& err) {
  InitApr();
  apr_pool_t* raw_pool = nullptr;
  if (apr_pool_create(&raw_pool, nullptr) != APR_SUCCESS) {
    err = "create pool failed";
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  std::unique_ptr<apr_pool_t, PoolDeleter> pool(raw_pool);
  std::string text = SnFileText(agent_id, crc);
  std::string temp = path + ".XXXXXX";  // filled in by apr_file_mktemp
  apr_file_t* file = nullptr;
  apr_status_t rc = apr_file_mktemp(&file, &temp[0],
                                    APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_EXCL,
                                    pool.get());
  if (rc != APR_SUCCESS) {
    err = "create file " + path + " failed, " + AprErrorText(rc);
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    return -1;
  }
  apr_size_t written = 0;
  rc = apr_file_write_full(file, text.data(), text.size(), &written);
  if (rc == APR_SUCCESS) rc = apr_file_sync(file);
  apr_status_t close_rc = apr_file_close(file);
  if (rc == APR_SUCCESS) rc = close_rc;
  if (rc == APR_SUCCESS) rc = apr_file_perms_set(temp.c_str(), kSnPerms);
  if (rc != APR_SUCCESS) {
    err = "write file " + path + " failed, " + AprErrorText(rc);
  } else if ((rc = apr_file_rename(temp.c_str(), path.c_str(), pool.get())) != APR_SUCCESS) {
    err = "rename " + temp + " to " + path + " failed, " + AprErrorText(rc);
  }
  if (rc != APR_SUCCESS) {
    LOG_PRINT(LOG_ERROR, "%s", err.c_str());
    apr_file_remove(temp.c_str(), pool.get());
    return -1;
  }
  return 0;
}

}  // namespace common

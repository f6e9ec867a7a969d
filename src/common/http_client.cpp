#include "common/http_client.h"

#include <apr_time.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/config.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/scoped_handle.h"
#include "common/sha256.h"
#include "common/singleton.h"
#include "common/sock_address.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr long kConnectTimeoutSec = 10;
constexpr long kPostTimeoutSec = 20;
constexpr long kGetTimeoutSec = 10;
constexpr long kDownloadTimeoutSec = 30;

// Where a download goes and how much of it has been written.
struct FileTarget {
  FILE* file;
  uint64_t written;
};

using CurlPtr = ScopedHandle<CURL, curl_easy_cleanup>;
using SlistPtr = ScopedHandle<curl_slist, curl_slist_free_all>;

void Append(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    list.release();
    list.reset(grown);
  }
}

// The header lines every request carries: JSON in both directions, and the Host of the URL.
SlistPtr BaseHeaders() {
  SlistPtr list;
  Append(list, "Content-Type: application/json");
  Append(list, "Accept: application/json;charset=utf-8");
  return list;
}

void AddHostHeader(SlistPtr& list, const std::string& url) {
  Append(list, "Host: " + HostOfUrl(url));
}

// The transfer's sockets must not reach the programs that other threads start meanwhile:
// neither the connection nor the socket pair that libcurl made for the transfer before it.
curl_socket_t OpenTransferSocket(void* /*data*/, curlsocktype /*purpose*/,
                                 curl_sockaddr* address) {
  platform::MarkDescriptorsCloseOnExec();
  return platform::OpenSocket(address->family, address->socktype, address->protocol);
}

// Settings that every transfer shares: no signals, time-outs, and a verified server. Only
// HTTP and HTTPS are spoken, so a URL from outside can never read or write a local file.
// Proxy variables of the environment are not honoured: only a configured proxy is used.
void SetCommon(CURL* curl, const std::string& url, curl_slist* headers, long total_sec) {
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_sec);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenTransferSocket);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  std::string bundle =
      platform::CaBundlePath(Singleton<Config>::GetInstance()->GetBaseDir() + PKI_DIR + "ca.pem");
  if (!bundle.empty()) {
    // The installation's bundle replaces the system store rather than adding to it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
}

// A proxy record is used only when it names a host and a port above 0; the proxy resolves
// the server's name. Proxies are reached over IPv4, as the links' relay reaches them: the
// only name resolved here, the proxy's own, resolves to IPv4 addresses alone.
void SetProxyIfGiven(CURL* curl, const SockAddress& proxy, int32_t log_level) {
  if (proxy.ip.empty() || proxy.port <= 0) return;
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.ip.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
  LOG_PRINT(log_level, "post with proxy %s:%d ", proxy.ip.c_str(), proxy.port);
}

}  // namespace

HttpClient::HttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

int HttpClient::Post(const HttpRequest& request, HttpResponse& reply) {
  return Post(request, reply, SockAddress());
}

int HttpClient::Post(const HttpRequest& request, HttpResponse& reply,
                     const SockAddress& proxy) {
  LOG_PRINT(LOG_INFO, "post to %s ... ", request.url.c_str());
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    LOG_PRINT(LOG_ERROR, "init curl failed ...");
    return -1;
  }
  SlistPtr headers = BaseHeaders();
  std::map<std::string, std::string> signature;
  SignHeaders(signature);
  for (const auto& [name, value] : signature) Append(headers, name + ": " + value);
  AddHostHeader(headers, request.url);
  for (const auto& [name, value] : request.headers) Append(headers, name + ": " + value);

  SetCommon(curl.get(), request.url, headers.get(), kPostTimeoutSec);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &HttpClient::OnHeaderData);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.header);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &HttpClient::OnBodyData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  SetProxyIfGiven(curl.get(), proxy, LOG_INFO);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    LOG_PRINT(LOG_WARN, "post from %s failed...%s", request.url.c_str(),
              curl_easy_strerror(rc));
    return -1;
  }
  return 0;
}

int HttpClient::Get(const HttpRequest& request, HttpResponse& reply) {
  CurlPtr curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  SlistPtr headers = BaseHeaders();
  AddHostHeader(headers, request.url);
  SetCommon(curl.get(), request.url, headers.get(), kGetTimeoutSec);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &HttpClient::OnBodyData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    LOG_PRINT(LOG_WARN, "get from %s failed...%s", request.url.c_str(), curl_easy_strerror(rc));
    return -1;
  }
  LOG_PRINT(LOG_DEBUG, "get from %s ... ", request.url.c_str());
  return 0;
}

int HttpClient::Download(const std::string& url, const std::string& path) {
  return Download(url, path, SockAddress());
}

int HttpClient::Download(const std::string& url, const std::string& path,
                         const SockAddress& proxy) {
  LOG_PRINT(LOG_INFO, "start download file %s", url.c_str());
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    LOG_PRINT(LOG_ERROR, "Failed to init curl");
    return -1;
  }
  ScopedHandle<FILE, fclose> file(std::fopen(path.c_str(), "wbe"));
  if (!file) {
    LOG_PRINT(LOG_ERROR, "open %s failed, error message: %s", path.c_str(),
              std::strerror(errno));
    return -1;
  }
  SlistPtr headers = BaseHeaders();
  AddHostHeader(headers, url);
  SetCommon(curl.get(), url, headers.get(), kDownloadTimeoutSec);
  FileTarget target{file.get(), 0};
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &HttpClient::OnBoundedFileData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &target);
  // An announced size over the bound fails before any byte is written.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(kMaxDownloadBytes));
  SetProxyIfGiven(curl.get(), proxy, LOG_DEBUG);
  CURLcode rc = curl_easy_perform(curl.get());
  file.reset();  // complete on disk before it is reported
  if (rc != CURLE_OK) {
    LOG_PRINT(LOG_ERROR, "downLoad from %s error! Reason is %s", url.c_str(),
              curl_easy_strerror(rc));
    return -1;
  }
  LOG_PRINT(LOG_INFO, " download file(%s) ok", path.c_str());
  return 0;
}

int HttpClient::SignHeaders(std::map<std::string, std::string>& headers) {
  Config* config = Singleton<Config>::GetInstance();
  std::string ts = Int64ToString(apr_time_now() / 1000);
  headers["tessera_api_client"] = config->GetAk();
  headers["tessera_api_ts"] = ts;
  headers["tessera_api_signature"] = Signature(ts, config->GetSk());
  return 0;
}

std::string HttpClient::Signature(const std::string& ts, const std::string& sk) {
  return Sha256Hex(ts + sk);
}

size_t HttpClient::OnHeaderData(char* data, size_t size, size_t count, void* target) {
  return OnBodyData(data, size, count, target);
}

size_t HttpClient::OnBodyData(char* data, size_t size, size_t count, void* target) {
  if (data == nullptr || target == nullptr) return 0;
  std::string* text = static_cast<std::string*>(target);
  // Taking nothing fails the transfer: an answer past the bound is no answer of a peer.
  if (size * count > kMaxAnswerBytes - std::min(text->size(), kMaxAnswerBytes)) return 0;
  text->append(data, size * count);
  return size * count;
}

size_t HttpClient::OnFileData(char* data, size_t size, size_t count, void* target) {
  if (data == nullptr || target == nullptr) return 0;
  return std::fwrite(data, size, count, static_cast<FILE*>(target));
}

size_t HttpClient::OnBoundedFileData(char* data, size_t size, size_t count, void* target) {
  if (data == nullptr || target == nullptr) return 0;
  FileTarget* file = static_cast<FileTarget*>(target);
  uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (bytes > kMaxDownloadBytes - std::min(file->written, kMaxDownloadBytes)) return 0;
  size_t taken = OnFileData(data, size, count, file->file);
  file->written += taken;
  return taken;
}

}  // namespace common

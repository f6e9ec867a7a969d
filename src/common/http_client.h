// The programs' HTTP transfers over libcurl: the signed JSON POST to a master, the plain GET
// of the cloud metadata and the download of a file. One instance per process, without state:
// each call makes and releases its own handle, so any thread may call it. Servers are always
// verified (chain and host name) against the installation's trust store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace common {

class SockAddress;

struct HttpRequest {
  std::string url;
  std::string body;  // sent up to its first zero byte
  std::map<std::string, std::string> headers;  // extra header lines, in name order
};

struct HttpResponse {
  std::string header;  // header lines as they arrived (POST only)
  std::string body;
};

class HttpClient {
 public:
  // The most an answer body (and, apart, its header lines) may hold: a master's or the
  // metadata service's answer is a few kilobytes, even with hundreds of job servers and
  // proxies; anything past this fails the transfer instead of filling the memory.
  static constexpr size_t kMaxAnswerBytes = 1024 * 1024;
  // The most a download may write: upgrade packages are some tens of megabytes.
  static constexpr uint64_t kMaxDownloadBytes = 512ULL * 1024 * 1024;

  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs request.body as JSON with the signature headers, through proxy when its ip is
  // non-empty and its port above 0 (its name resolved to IPv4 addresses alone), else directly
  // (never through the environment's proxy). 0 when the transfer completed, whatever the HTTP
  // status; -1 (logged) when it failed. What arrived before a failure stays in reply.
  int Post(const HttpRequest& request, HttpResponse& reply, const SockAddress& proxy);
  int Post(const HttpRequest& request, HttpResponse& reply);
  // GET without signature or proxy; 10 s in all. 0 when completed, -1 (logged) when the
  // transfer failed, 2 when no handle could be made.
  int Get(const HttpRequest& request, HttpResponse& reply);
  // Writes what url answers into path (truncated first), through proxy as Post goes; 30 s in
  // all and at most kMaxDownloadBytes. 0 when received, -1 (logged) otherwise; a partly
  // written file stays.
  int Download(const std::string& url, const std::string& path, const SockAddress& proxy);
  int Download(const std::string& url, const std::string& path);

  // Sets tessera_api_client, tessera_api_ts and tessera_api_signature from the configured
  // key pair and the clock, replacing entries of those names. Always 0.
  int SignHeaders(std::map<std::string, std::string>& headers);
  // Lowercase hex SHA-256 of the timestamp text directly followed by the secret key.
  static std::string Signature(const std::string& ts, const std::string& sk);

  // libcurl callbacks: append to the std::string target, failing (0) once it would pass
  // kMaxAnswerBytes / write to the FILE target / write to a download's target, failing once
  // the download would pass kMaxDownloadBytes.
  static size_t OnHeaderData(char* data, size_t size, size_t count, void* target);
  static size_t OnBodyData(char* data, size_t size, size_t count, void* target);
  static size_t OnFileData(char* data, size_t size, size_t count, void* target);
  static size_t OnBoundedFileData(char* data, size_t size, size_t count, void* target);
};

}  // namespace common

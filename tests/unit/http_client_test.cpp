/*
 * Runs the shared HttpClient against small servers on the loopback address, so each transfer is a
 * real one. CannedHttpServer answers from its own thread and keeps the requests for inspection;
 * SilentServer takes connections and lets them hang. Ports that nobody listens on stand for dead
 * hosts and proxies. HttpClientTest loads the keys AK1 and SK1 into the shared Config before each
 * test, and the client signs with them. Covered are signing, proxies, size limits, downloads and
 * what a child process inherits.
 */
#include "common/http_client.h"

#include <apr_time.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/run_command.h"
#include "common/singleton.h"
#include "scoped_log_file.h"
#include "test_support.h"

namespace {

using testing_support::PutFile;
using testing_support::ReadFile;
using testing_support::TempDir;

// Binds s to a free port on 127.0.0.1 and returns the port.
int BindLoopback(int s) {
  // The port is left at zero, which lets the kernel choose a free one; getsockname then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A plain HTTP server on 127.0.0.1 that answers every request with the same canned bytes
// and keeps each request as it arrived.
class CannedHttpServer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread starts in the body and not in the initializer list, because
  // mutex_ and requests_ are declared after thread_ and must exist first.
  explicit CannedHttpServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    port_ = BindLoopback(listener_);
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedHttpServer() {
    // The order matters. The flag ends the loop, shutdown wakes a thread blocked in accept, and
    // only then can join return.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, as the server thread may be adding to the list.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int conn = accept(listener_, nullptr, nullptr);
      // This is also the way out when the destructor shuts the listener down.
      if (conn < 0) return;
      std::string request = ReadRequest(conn);
      {
        // The request is stored before the answer goes out, so a client that has its reply can be
        // sure to find the request in Requests().
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
      }
      // A client may hang up early, for example when the answer is too long for it. MSG_NOSIGNAL
      // turns that into an error return instead of a SIGPIPE that would end the test program.
      send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      // Each connection serves one request. Closing it also cuts short an answer that announced
      // more bytes than it has.
      close(conn);
    }
  }
  static std::string ReadRequest(int conn) {
    std::string data;
    char buf[4096];
    size_t body_len = 0;
    size_t head_end = std::string::npos;
    // Reads until the blank line has come and then body_len bytes after its four characters. A
    // request without a Content-Length ends at the blank line.
    while (head_end == std::string::npos || data.size() < head_end + 4 + body_len) {
      ssize_t got = recv(conn, buf, sizeof(buf), 0);
      if (got <= 0) break;
      data.append(buf, static_cast<size_t>(got));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        // The position must lie before the end of the headers, so the same words in a body do not
        // count. 16 is the length of "Content-Length: ".
        size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body_len = std::atoi(data.c_str() + at + 16);
      }
    }
    return data;
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Accepts connections on 127.0.0.1 and answers none of them while it lives. Its own sockets
// are close-on-exec, so that every socket of the process left without it is the client's.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = BindLoopback(listener_);
    listen(listener_, 8);
  }
  ~SilentServer() {
    HangUp();
    close(listener_);
  }
  // Closes the connections taken so far without an answer.
  void HangUp() {
    // The list is cleared because the destructor calls this again: closing a number twice could
    // hit a descriptor opened in the meantime.
    for (int conn : conns_) close(conn);
    conns_.clear();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits up to 60 s for the next connection; true when one came.
  bool AcceptOne() {
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, 60000) != 1) return false;
    // Close-on-exec is not inherited from the listener, so it has to be asked for again with each
    // connection.
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    conns_.push_back(conn);
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// Descriptors of this process that are sockets without close-on-exec.
std::vector<int> InheritableSockets() {
  std::vector<int> found;
  // Walks the first 1024 descriptor numbers; for those that are not open readlink fails and they
  // are skipped.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    // readlink writes no terminating zero, which is why one byte of the buffer was held back.
    link[n] = '\0';
    // Other threads are running, so the descriptor may have been closed since readlink. The flags
    // are then negative and it is left out.
    int flags = fcntl(fd, F_GETFD);
    if (std::string(link).rfind("socket:", 0) == 0 && flags >= 0 && !(flags & FD_CLOEXEC)) {
      found.push_back(fd);
    }
  }
  return found;
}

// The length is computed from the body, and "Connection: close" matches a server that hangs up
// after one answer.
std::string JsonAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // The socket is bound to learn a free number but never listens, so a connection to the port is
  // refused at once and needs no timeout.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int port = BindLoopback(s);
  close(s);
  return port;
}

std::string HeaderValue(const std::string& request, const std::string& name) {
  // The line break in front ties the match to the start of a header line, so the end of a longer
  // name does not match.
  size_t at = request.find("\r\n" + name + ": ");
  // Told apart from a header that is present but empty.
  if (at == std::string::npos) return "(missing)";
  // Skips the name and four more characters: the line break before it and the ": " after it.
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The Config is shared by the whole process, so it is loaded again for each test from that
  // test's own directory.
  void SetUp() override {
    PutFile(dir_.path() + "/conf/tesserad.conf", "ak=AK1\r\nsk=SK1\r\n");
    ASSERT_EQ(common::Singleton<common::Config>::GetInstance()->Init(dir_.path() +
                                                                     "/bin/tesserad"),
              0);
  }
  common::HttpClient& client() { return *common::Singleton<common::HttpClient>::GetInstance(); }

  TempDir dir_;
};

TEST(HttpSignature, DependsOnTimestampAndKeyOnly) {
  // Pins the signature of one known input, so a change to the way of signing cannot go unnoticed.
  // The comparisons after it show that equal input repeats the result and that changing the
  // timestamp by one, or the key, alters it.
  EXPECT_EQ(common::HttpClient::Signature("1700000000000", "SK1"),
            "af6fe99e877482871cbb92e29a6fd4d2974c0c7b5c65f8803a74bd632ea3f8f1");
  EXPECT_EQ(common::HttpClient::Signature("1700000000000", "SK1"),
            common::HttpClient::Signature("1700000000000", "SK1"));
  EXPECT_NE(common::HttpClient::Signature("1700000000001", "SK1"),
            common::HttpClient::Signature("1700000000000", "SK1"));
  EXPECT_NE(common::HttpClient::Signature("1700000000000", "SK2"),
            common::HttpClient::Signature("1700000000000", "SK1"));
}

TEST_F(HttpClientTest, SignHeadersReplacesTheThreeEntriesFromOneClockReading) {
  // The old timestamp has to be replaced and the unrelated entry kept, so 2 entries become 4: the
  // kept one and the three of the signature.
  std::map<std::string, std::string> headers{{"tessera_api_ts", "old"}, {"other", "kept"}};
  // APR counts in microseconds and the header in milliseconds. The readings before and after the
  // call enclose the timestamp.
  int64_t before = apr_time_now() / 1000;
  EXPECT_EQ(client().SignHeaders(headers), 0);
  int64_t after = apr_time_now() / 1000;
  EXPECT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers["other"], "kept");
  EXPECT_EQ(headers["tessera_api_client"], "AK1");
  int64_t ts = std::atoll(headers["tessera_api_ts"].c_str());
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Recomputed from the timestamp that is actually sent. Had the client read the clock twice, the
  // two could differ and the receiver could not verify the signature.
  EXPECT_EQ(headers["tessera_api_signature"],
            common::HttpClient::Signature(headers["tessera_api_ts"], "SK1"));
}

TEST_F(HttpClientTest, PostSendsSignedJsonAndTakesAnyStatus) {
  // A status of 500 is still a completed transfer: Post returns 0 and the caller has to look at
  // the header and body.
  CannedHttpServer server(JsonAnswer("500 Internal Server Error", R"({"errorCode":"E"})"));
  common::HttpRequest request;
  request.url = server.Url("/v1/tessera-master/register/register");
  request.body = R"({"a":1})";
  request.headers["X-Extra"] = "1";
  common::HttpResponse reply;
  ScopedLogFile log;
  ASSERT_EQ(client().Post(request, reply), 0);
  EXPECT_EQ(reply.body, R"({"errorCode":"E"})");
  EXPECT_EQ(reply.header.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply.header;
  EXPECT_TRUE(log.Has("post to " + request.url + " ... ")) << log.Text();
  EXPECT_FALSE(log.Has("post with proxy")) << log.Text();

  ASSERT_EQ(server.Requests().size(), 1u);
  std::string sent = server.Requests()[0];
  EXPECT_EQ(sent.rfind("POST /v1/tessera-master/register/register HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_EQ(HeaderValue(sent, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderValue(sent, "Accept"), "application/json;charset=utf-8");
  // The URL contains a port, but the Host header carries the bare address.
  EXPECT_EQ(HeaderValue(sent, "Host"), "127.0.0.1");
  EXPECT_EQ(HeaderValue(sent, "X-Extra"), "1");
  EXPECT_EQ(HeaderValue(sent, "tessera_api_client"), "AK1");
  EXPECT_EQ(HeaderValue(sent, "tessera_api_signature"),
            common::HttpClient::Signature(HeaderValue(sent, "tessera_api_ts"), "SK1"));
  // The signing headers go out in the order of their names.
  EXPECT_LT(sent.find("tessera_api_client:"), sent.find("tessera_api_signature:"));
  EXPECT_LT(sent.find("tessera_api_signature:"), sent.find("tessera_api_ts:"));
  // The body is 7 bytes long and must be the very end of the request.
  EXPECT_EQ(sent.substr(sent.size() - 7), R"({"a":1})");
  EXPECT_FALSE(log.Has("SK1")) << "no key reaches the log";
}

TEST_F(HttpClientTest, ProxyIsUsedOnlyWithHostAndPositivePort) {
  // No case can succeed, since neither target nor proxy listens. What differs is whether the log
  // names the proxy: an empty host, port 0 and port -5 each mean a direct connection.
  const int closed = ClosedPort();
  struct Case {
    common::SockAddress proxy;
    bool used;
  };
  const Case cases[] = {
      {common::SockAddress("", 1080), false},
      {common::SockAddress("127.0.0.1", 0), false},
      {common::SockAddress("127.0.0.1", -5), false},
      {common::SockAddress("127.0.0.1", closed), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy.ToString());
    common::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    common::HttpResponse reply;
    ScopedLogFile log;
    EXPECT_EQ(client().Post(request, reply, c.proxy), -1);
    EXPECT_EQ(log.Has("post with proxy " + c.proxy.ToString() + " "), c.used) << log.Text();
    EXPECT_TRUE(log.Has("WARN")) << log.Text();
    EXPECT_TRUE(log.Has("post from " + request.url + " failed...")) << log.Text();
  }
}

// "localhost" is the one name that resolves to ::1 as well as to 127.0.0.1 whatever the
// host's files say (libcurl answers it itself). Only a proxy on ::1 listens; 127.0.0.1 at its
// port is held without listening, so that a connection there is refused at once.
TEST_F(HttpClientTest, ProxyNameResolvesToIpv4Alone) {
  const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int v6only = 1;
  // Restricts this socket to IPv6, so the same port number remains free for the IPv4 socket below.
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(addr);
  if (bind(v6, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(v6, 8) != 0 ||
      getsockname(v6, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Hosts without IPv6 cannot show the difference, so the test is skipped there and not failed.
    close(v6);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const int port = ntohs(addr.sin6_port);
  const int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  held.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&held), sizeof(held)), 0);

  const common::SockAddress proxy("localhost", port);
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  common::HttpRequest request;
  request.url = url;
  common::HttpResponse reply;
  // Both calls fail because the proxy port is refused on IPv4. Reaching the listener on ::1 would
  // be the error.
  EXPECT_EQ(client().Post(request, reply, proxy), -1);
  EXPECT_EQ(client().Download(url, dir_.path() + "/file", proxy), -1);
  // A connection that was made stays in the listener's queue even after the client has given up,
  // so a look without waiting is enough after both transfers.
  pollfd pending{v6, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "a transfer reached the proxy over IPv6";
  close(v4);
  close(v6);
}

TEST_F(HttpClientTest, GetTakesTheBodyAndReportsFailures) {
  CannedHttpServer server(JsonAnswer("404 Not Found", R"({"uuid":"u"})"));
  common::HttpRequest request;
  request.url = server.Url("/openstack/latest/meta_data.json");
  common::HttpResponse reply;
  ScopedLogFile log;
  // As with Post, a status of 404 is a success for the transfer.
  ASSERT_EQ(client().Get(request, reply), 0);
  EXPECT_EQ(reply.body, R"({"uuid":"u"})");
  // Get fills in the body and leaves the header empty.
  EXPECT_EQ(reply.header, "");
  EXPECT_TRUE(log.Has("get from " + request.url + " ... ")) << log.Text();
  std::string sent = server.Requests().at(0);
  EXPECT_EQ(sent.rfind("GET /openstack/latest/meta_data.json HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(sent.find("tessera_api"), std::string::npos) << "a GET is not signed";

  request.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  EXPECT_EQ(client().Get(request, reply), -1);
  EXPECT_TRUE(log.Has("get from " + request.url + " failed...Couldn't connect to server"))
      << log.Text();
}

// A transfer waits on a server that does not answer while another thread starts programs:
// they hold nothing of the transfer.
TEST_F(HttpClientTest, ChildStartedDuringATransferHoldsOnlyTheStandardStreams) {
  SilentServer server;
  // Runs in a thread of its own, as Post does not return until the server hangs up. Its result
  // does not matter here.
  std::thread transfer([&] {
    common::HttpRequest request;
    request.url = server.Url("/v1/tessera-master/heartbeat/report");
    common::HttpResponse reply;
    client().Post(request, reply);
  });
  // From here on the transfer is surely under way and its socket is open, which is the moment the
  // checks below need.
  ASSERT_TRUE(server.AcceptOne());
  EXPECT_EQ(InheritableSockets(), std::vector<int>());
  // ls under an allowed name; 3 is the directory it reads itself.
  std::string lister = dir_.path() + "/cat";
  ASSERT_EQ(symlink("/bin/ls", lister.c_str()), 0);
  std::string out;
  // Both ways to start a program are tried. Descriptors 0, 1 and 2 are the standard streams, so
  // any number beyond 3 would be something leaked from this process.
  EXPECT_EQ(common::RunCommand(lister + " /proc/self/fd", out, 60), 0);
  EXPECT_EQ(out, "0\n1\n2\n3");
  EXPECT_EQ(common::RunSimple(lister + " /proc/self/fd", out), 0);
  EXPECT_EQ(out, "0\n1\n2\n3");
  // Must come before join: the transfer thread is still waiting for an answer and would keep join
  // waiting with it.
  server.HangUp();
  transfer.join();
}

TEST_F(HttpClientTest, ProxyVariablesOfTheEnvironmentAreNotUsed) {
  CannedHttpServer server(JsonAnswer("200 OK", R"({"direct":true})"));
  // If a transfer followed one of these variables, it would be sent to a port that refuses it and
  // fail.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // HTTP_PROXY is not in the list, since libcurl takes the plain HTTP variable in lower case only.
  const char* names[] = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* name : names) setenv(name, nowhere.c_str(), 1);
  common::HttpRequest request;
  request.url = server.Url("/x");
  common::HttpResponse posted;
  EXPECT_EQ(client().Post(request, posted), 0);
  EXPECT_EQ(posted.body, R"({"direct":true})");
  common::HttpResponse got;
  EXPECT_EQ(client().Get(request, got), 0);
  EXPECT_EQ(got.body, R"({"direct":true})");
  EXPECT_EQ(client().Download(request.url, dir_.path() + "/file"), 0);
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // follow.
  for (const char* name : names) unsetenv(name);
  // One request each from Post, Get and Download arrived at the server directly.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(HttpClientTest, AnswerPastItsBoundFailsTheTransfer) {
  // The bound is inclusive: an answer of exactly this size passes and one more byte fails. The
  // case of eight times the size shows that the stored body stays within the bound even when the
  // server sends much more.
  const size_t max = common::HttpClient::kMaxAnswerBytes;
  const struct {
    size_t size;
    int result;
  } cases[] = {{max, 0}, {max + 1, -1}, {8 * max, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    CannedHttpServer server(JsonAnswer("200 OK", std::string(c.size, 'x')));
    common::HttpRequest request;
    request.url = server.Url("/x");
    common::HttpResponse posted;
    EXPECT_EQ(client().Post(request, posted), c.result);
    EXPECT_LE(posted.body.size(), max);
    common::HttpResponse got;
    EXPECT_EQ(client().Get(request, got), c.result);
    EXPECT_LE(got.body.size(), max);
  }
}

TEST_F(HttpClientTest, DownloadAnnouncedPastItsBoundFailsAtOnce) {
  // The server announces one byte too many but sends only a few. The download therefore fails on
  // the announced length, before any of the body reaches the file.
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " +
                          std::to_string(common::HttpClient::kMaxDownloadBytes + 1) +
                          "\r\nConnection: close\r\n\r\nstart of a huge package");
  const std::string path = dir_.path() + "/package.zip";
  ScopedLogFile log;
  EXPECT_EQ(client().Download(server.Url("/pkg"), path), -1);
  EXPECT_TRUE(log.Has("Maximum file size exceeded")) << log.Text();
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(HttpClientTest, DownloadWritesTheFileAndLeavesAPartialOne) {
  const std::string path = dir_.path() + "/package.zip";
  {
    // Completes normally: five bytes are announced and five arrive.
    CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    ScopedLogFile log;
    ASSERT_EQ(client().Download(server.Url("/pkg"), path), 0);
    EXPECT_EQ(ReadFile(path), "hello");
    EXPECT_TRUE(log.Has("start download file " + server.Url("/pkg"))) << log.Text();
    EXPECT_TRUE(log.Has(" download file(" + path + ") ok")) << log.Text();
  }
  {
    // Announces 100 bytes, sends 10 and hangs up. The same path is used again, so the earlier
    // "hello" must be gone while the partial content stays. A caller has to go by the result and
    // not by the existence of the file.
    CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    ScopedLogFile log;
    EXPECT_EQ(client().Download(server.Url("/pkg"), path), -1);
    EXPECT_EQ(ReadFile(path), "only ten b");
    EXPECT_TRUE(log.Has("downLoad from " + server.Url("/pkg") + " error! Reason is "))
        << log.Text();
  }
}

TEST_F(HttpClientTest, DownloadRefusesUnopenableFilesAndNonHttpUrls) {
  ScopedLogFile log;
  const std::string missing = dir_.path() + "/no/such/dir/pkg.zip";
  // The target file is opened before any connection is tried, so the error is about the file and
  // not about the port.
  EXPECT_EQ(client().Download("http://127.0.0.1:1/pkg", missing), -1);
  EXPECT_TRUE(log.Has("open " + missing + " failed, error message: No such file or directory"))
      << log.Text();

  PutFile(dir_.path() + "/secret.txt", "local secret");
  const std::string path = dir_.path() + "/pkg.zip";
  // A file URL would let a download copy local files. It is refused, and the target stays empty.
  EXPECT_EQ(client().Download("file://" + dir_.path() + "/secret.txt", path), -1);
  EXPECT_EQ(ReadFile(path), "") << "only HTTP and HTTPS are spoken";
}

}  // namespace

/*
 * Drives a poll set with real loopback sockets, all on one thread. Each Listener is both a socket
 * to register and the handler the poll set calls when that socket becomes readable. The tests
 * connect clients, call Poll, then compare its return value with the listener's own count, and
 * they check the log text that registration leaves behind.
 */
#include "common/poll_set.h"

#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/startup.h"
#include "scoped_log_file.h"

namespace {

// A listening socket on 127.0.0.1 whose handler accepts one connection per event.
class Listener : public common::PollEventBase {
 public:
  // Binds to port 0 so that listeners never compete for a fixed port, then reads the chosen port
  // back for Connect. InitApr has to come before the first pool is made.
  Listener() {
    common::InitApr();
    apr_pool_create(&pool_, nullptr);
    apr_sockaddr_t* addr = nullptr;
    apr_sockaddr_info_get(&addr, "127.0.0.1", APR_INET, 0, 0, pool_);
    apr_socket_create(&socket_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
    apr_socket_opt_set(socket_, APR_SO_REUSEADDR, 1);
    apr_socket_bind(socket_, addr);
    apr_socket_listen(socket_, 10);
    apr_sockaddr_t* local = nullptr;
    apr_socket_addr_get(&local, APR_LOCAL, socket_);
    port_ = local->port;
  }
  // Both the listening socket and the clients from Connect were made in this pool, so destroying
  // it closes them all.
  ~Listener() override { apr_pool_destroy(pool_); }

  // Takes a single connection even if more are queued. The rest keep the socket readable, so the
  // next Poll reports it again.
  int32_t OnEvent() override {
    apr_socket_t* accepted = nullptr;
    if (apr_socket_accept(&accepted, socket_, pool_) == APR_SUCCESS) {
      ++events;
      apr_socket_close(accepted);
    }
    return 0;
  }

  // Connects a client to the listener; the connection lives in the listener's pool.
  void Connect() {
    apr_sockaddr_t* addr = nullptr;
    apr_sockaddr_info_get(&addr, "127.0.0.1", APR_INET, port_, 0, pool_);
    apr_socket_t* client = nullptr;
    apr_socket_create(&client, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
    // The kernel completes the connection through the listen backlog, so this returns before
    // OnEvent has accepted anything.
    ASSERT_EQ(apr_socket_connect(client, addr), APR_SUCCESS);
  }

  apr_socket_t* socket() const { return socket_; }
  // Counts accepted connections; a call whose accept fails leaves it unchanged.
  int events = 0;

 private:
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* socket_ = nullptr;
  apr_port_t port_ = 0;
};

TEST(PollSetTest, IdlePollTimesOutQuietly) {
  common::PollSet pollset;
  Listener listener;
  ASSERT_EQ(pollset.AddSocket(listener.socket(), &listener), 0);
  ScopedLogFile log;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(pollset.Poll(), 0);
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(log.Text(), "");
  // Only a lower bound is checked, since a busy host may wait longer.
  EXPECT_GE(waited, std::chrono::milliseconds(25));
  EXPECT_EQ(listener.events, 0);
}

TEST(PollSetTest, ReadySocketRunsItsHandlerOncePerPoll) {
  common::PollSet pollset;
  Listener listener;
  ASSERT_EQ(pollset.AddSocket(listener.socket(), &listener), 0);
  listener.Connect();
  listener.Connect();
  // One event per poll, however many connections wait in the backlog.
  EXPECT_EQ(pollset.Poll(), 1);
  EXPECT_EQ(listener.events, 1);
  EXPECT_EQ(pollset.Poll(), 1);
  EXPECT_EQ(listener.events, 2);
  // Both connections have been accepted by now, so the socket is no longer readable.
  EXPECT_EQ(pollset.Poll(), 0);
}

TEST(PollSetTest, RegistrationIsCountedAndRefusesDuplicatesAndStrangers) {
  common::PollSet pollset;
  Listener first;
  Listener second;
  // The steps share one poll set and depend on their order: the number left goes 1, 1 (duplicate
  // refused), 2, 1, 1 (stranger refused).
  struct Step {
    const char* what;
    int32_t (*op)(common::PollSet&, Listener&);
    Listener* listener;
    int32_t result;
    const char* log;
  } steps[] = {
      {"add", [](common::PollSet& p, Listener& l) { return p.AddSocket(l.socket(), &l); }, &first,
       0, "add tcp connection to pollset ok, left:1"},
      {"add again", [](common::PollSet& p, Listener& l) { return p.AddSocket(l.socket(), &l); },
       &first, -1, "socket already in poolset"},
      {"add other", [](common::PollSet& p, Listener& l) { return p.AddSocket(l.socket(), &l); },
       &second, 0, "add tcp connection to pollset ok, left:2"},
      {"delete", [](common::PollSet& p, Listener& l) { return p.DelSocket(l.socket()); }, &first,
       0, "delete tcp connection from pollset ok, left:1"},
      {"delete again", [](common::PollSet& p, Listener& l) { return p.DelSocket(l.socket()); },
       &first, -1, "no socket to delete in poolset"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A fresh log for each step keeps an earlier step's message from satisfying this one's check.
    ScopedLogFile log;
    EXPECT_EQ(step.op(pollset, *step.listener), step.result);
    EXPECT_TRUE(log.Has(step.log));
  }
  // The removed socket no longer reaches its handler.
  first.Connect();
  // The connection is waiting in the backlog, so a socket still registered would have been
  // reported here.
  EXPECT_EQ(pollset.Poll(), 0);
  EXPECT_EQ(first.events, 0);
}

}  // namespace

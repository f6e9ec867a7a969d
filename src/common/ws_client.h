// The websocket mechanics that the daemon's job-server link and the control tool's progress
// sender share: one libwebsockets context with the installation's trust store, one vhost per
// connection attempt (with the connect time-out and, through a proxy, a SOCKS5 relay), one
// client connection with the "ws_tlv" protocol on "/ws", and whole binary messages in both
// directions. The owner keeps its own state machine and log lines; this class holds the
// library objects and does what both owners do alike.
//
// How an owner uses it, all on its one link thread:
//   WsClient client_{&Owner::WsCallback, this};
//   Connect:  client_.CreateContext() (once; later calls return 0 at once), then
//             client_.CreateVhost(endpoint), then log "connect to:...", then
//             wsi_ = client_.ConnectClient(endpoint, &wsi_).
//   Each pass: client_.Service(); when wsi_ is null, client_.DestroyVhost(); when there is
//             something to send, lws_callback_on_writable(wsi_).
//   WsCallback (static, the library calls it inside Service): the owner is
//             static_cast<Owner*>(WsClient::Owner(wsi)). On LWS_CALLBACK_CLIENT_RECEIVE pass
//             the piece to Receive(wsi, in, len, message) and handle message when it returns
//             true; on LWS_CALLBACK_CLIENT_WRITEABLE write one frame with WriteFrame; on
//             LWS_CALLBACK_WSI_DESTROY forget wsi_.
// A one-way owner (the progress sender ignores what it receives) simply does nothing on
// LWS_CALLBACK_CLIENT_RECEIVE: it need not call Receive, and the library drops the data.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <memory>
#include <string>

namespace common {

class Socks5Relay;

// Where a client connects: the job server, and the SOCKS5 proxy on the way (none when
// proxy_host is empty).
struct WsEndpoint {
  std::string host;
  int32_t port = 0;
  std::string proxy_host;
  int32_t proxy_port = 0;
};

class WsClient {
 public:
  static constexpr const char* kProtocol = "ws_tlv";
  static constexpr const char* kPath = "/ws";
  // A whole frame of up to 10 MiB arrives in one receive buffer.
  static constexpr size_t kRxBufferSize = 10485760;
  // Network time-out of the context (handshakes, idle writes) and of a connection attempt.
  static constexpr int kTimeoutSecs = 5;
  static constexpr unsigned kConnectTimeoutSecs = 5;
  // Headroom the library needs in front of every frame it writes.
  static constexpr size_t kHeadroom = LWS_PRE;

  // callback is the "ws_tlv" protocol's callback; owner is what Owner(wsi) gives back in it.
  WsClient(lws_callback_function* callback, void* owner);
  // Destroys the vhost, the relay and the context.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Makes the context (no listener, global TLS set-up, explicit vhosts) unless it exists.
  // 0, or -1 after WARN "lws_create_context failed".
  int32_t CreateContext();
  bool HasContext() const { return context_ != nullptr; }

  // Destroys the previous vhost (and relay), then makes the vhost for endpoint: TLS clients
  // verify chain and host name against the installation's pki/ca.pem or else the system's
  // store; connection attempts end after kConnectTimeoutSecs. Through a proxy it opens the
  // SOCKS5 relay first. 0, or -1 after WARN "lws_create_vhost failed" (or the relay's line).
  int32_t CreateVhost(const WsEndpoint& endpoint);

  // Starts the client connection on the current vhost: TLS (LCCSCF_USE_SSL alone), path
  // "/ws", Host and Origin "host:port", protocol "ws_tlv". The TCP connection goes to the
  // relay when there is one; the TLS name (SNI and verification) and the headers stay
  // endpoint.host. The connection handle, or null after WARN
  // "lws_client_connect_via_info failed". *early receives the handle before the library's
  // first callback for it, so that a callback made inside this call knows its connection.
  lws* ConnectClient(const WsEndpoint& endpoint, lws** early);

  // Destroys the vhost and the relay, when there are any.
  void DestroyVhost();

  // One service pass: handles pending events without waiting; nothing without a context.
  void Service();

  // The owner given at construction, for a callback of one of this client's connections.
  static void* Owner(lws* wsi);

  // Collects the pieces of one received message. True when data completes a message, which
  // is then in message (at most kRxBufferSize bytes: bytes past that can never belong to an
  // acceptable frame and are dropped); false while more pieces are due.
  bool Receive(lws* wsi, const void* data, size_t len, std::string& message);

  // Writes frame as one binary message (copied once behind the library's headroom): the
  // library's result (below frame.size() on failure), or -1 when no memory is available.
  static int32_t WriteFrame(lws* wsi, const std::string& frame);

 private:
  lws_callback_function* callback_;
  void* owner_;
  lws_protocols protocols_[2];
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  lws_context_creation_info creation_info_;
  lws_client_connect_info connect_info_;
  std::unique_ptr<Socks5Relay> relay_;
  // Texts the settings point into; they live as long as the settings.
  std::string ca_path_;
  std::string host_header_;
  std::string pending_;  // pieces of the message being received
};

}  // namespace common

#include "common/ws_client.h"

#include <openssl/ssl.h>

#include <cstring>
#include <new>

#include "common/log_redact.h"
#include "common/logger.h"
#include "common/socks5_relay.h"
#include "common/ssl_read_tap.h"
#include "common/tlv_package.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int64_t kUsPerSec = 1000000;

// A websocket message carries one frame: both bounds are the same.
static_assert(WsClient::kRxBufferSize == TLVPackage::kMaxFrameLen);

// Why the server's certificate was refused, as " (certificate verify failed: <reason>)", or
// empty when it was not: the library's own text of a refused handshake names no reason.
std::string VerifyFailure(lws* wsi) {
  SSL* ssl = lws_get_ssl(wsi);
  if (ssl == nullptr) return {};
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return std::string(" (certificate verify failed: ") + X509_verify_cert_error_string(result) +
         ")";
}

// The status code of a close frame's payload; 0 when it carries none.
int32_t CloseCode(const void* payload, size_t len) {
  if (payload == nullptr || len < 2) return 0;
  const auto* bytes = static_cast<const unsigned char*>(payload);
  return (bytes[0] << 8) | bytes[1];
}

}  // namespace

WsClient::WsClient(lws_callback_function* callback, WsEvents* events, bool reads_messages)
    : callback_(callback), events_(events), reads_messages_(reads_messages) {
  std::memset(protocols_, 0, sizeof(protocols_));
  protocols_[0].name = kProtocol;
  protocols_[0].callback = callback_;
  protocols_[0].per_session_data_size = 0;
  protocols_[0].rx_buffer_size = kRxPieceSize;
  protocols_[0].tx_packet_size = kTxPacketSize;
  std::memset(&creation_info_, 0, sizeof(creation_info_));
  std::memset(&connect_info_, 0, sizeof(connect_info_));
}

WsClient::~WsClient() {
  DestroyVhost();
  if (context_ != nullptr) lws_context_destroy(context_);
}

int32_t WsClient::CreateContext() {
  if (context_ != nullptr) return 0;
  // The library's own lines would go to standard error; only its errors are worth that.
  lws_set_log_level(LLL_ERR, nullptr);
  creation_info_.port = CONTEXT_PORT_NO_LISTEN;
  creation_info_.iface = nullptr;
  creation_info_.protocols = protocols_;
  creation_info_.gid = -1;
  creation_info_.uid = -1;
  creation_info_.options =
      LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  creation_info_.timeout_secs = kTimeoutSecs;
  creation_info_.user = this;
  context_ = lws_create_context(&creation_info_);
  if (context_ == nullptr) {
    LOG_PRINT(LOG_WARN, "lws_create_context failed");
    return -1;
  }
  return 0;
}

int32_t WsClient::Connect(const WsEndpoint& endpoint, const std::string& shown) {
  if (CreateContext() != 0) {
    LOG_PRINT(LOG_WARN, "ws_init failed:%s", shown.c_str());
    return -1;
  }
  if (CreateVhost(endpoint) == 0) {
    LOG_PRINT(LOG_INFO, "connect to:%s", shown.c_str());
    wsi_ = ConnectClient(endpoint);
    if (wsi_ != nullptr) return 0;
  }
  LOG_PRINT(LOG_WARN, "ws_connect failed:%s", shown.c_str());
  return -1;
}

int32_t WsClient::CreateVhost(const WsEndpoint& endpoint) {
  DestroyVhost();
  // This build of the library has no SOCKS5 support: a relay in the process takes its
  // place. No HTTP proxy either.
  creation_info_.http_proxy_address = nullptr;
  creation_info_.http_proxy_port = 0;
  creation_info_.connect_timeout_secs = kConnectTimeoutSecs;
  ca_path_ = endpoint.ca_file;
  // Without the installation's bundle the library loads the system's store.
  creation_info_.client_ssl_ca_filepath = ca_path_.empty() ? nullptr : ca_path_.c_str();
  if (!endpoint.proxy_host.empty()) {
    relay_ = std::make_unique<Socks5Relay>();
    if (relay_->Open(endpoint.proxy_host, endpoint.proxy_port, endpoint.host, endpoint.port,
                     kConnectTimeoutSecs * kUsPerSec) != 0) {
      relay_.reset();
      return -1;
    }
  }
  vhost_ = lws_create_vhost(context_, &creation_info_);
  if (vhost_ == nullptr) {
    LOG_PRINT(LOG_WARN, "lws_create_vhost failed");
    relay_.reset();
    return -1;
  }
  return 0;
}

lws* WsClient::ConnectClient(const WsEndpoint& endpoint) {
  std::memset(&connect_info_, 0, sizeof(connect_info_));
  host_header_ = endpoint.host + ":" + std::to_string(endpoint.port);
  connect_info_.context = context_;
  connect_info_.vhost = vhost_;
  // The library takes the TLS name from the Host header (without its port), not from the
  // address it connects to: through the relay it still checks the job server's own name.
  if (relay_) {
    connect_info_.address = kLoopback;
    connect_info_.port = relay_->LocalPort();
  } else {
    connect_info_.address = endpoint.host.c_str();
    connect_info_.port = endpoint.port;
  }
  connect_info_.ssl_connection = LCCSCF_USE_SSL;
  connect_info_.path = kPath;
  connect_info_.host = host_header_.c_str();
  connect_info_.origin = host_header_.c_str();
  connect_info_.protocol = kProtocol;
  // The handle is known before the library's first callback for it, so that a callback made
  // inside this call knows its connection.
  connect_info_.pwsi = &wsi_;
  pending_.clear();
  watch_.Clear();
  frames_.Reset();
  send_watch_.Clear();
  closing_ = false;
  lws* wsi = lws_client_connect_via_info(&connect_info_);
  if (wsi == nullptr) LOG_PRINT(LOG_WARN, "lws_client_connect_via_info failed");
  return wsi;
}

void WsClient::DestroyVhost() {
  if (vhost_ != nullptr) {
    lws_vhost_destroy(vhost_);
    vhost_ = nullptr;
  }
  relay_.reset();
}

void WsClient::Service() {
  if (context_ == nullptr) return;
  for (int round = 0; round < kMaxServiceRounds; ++round) {
    received_ = false;
    const int64_t before = wsi_ != nullptr ? lws_remaining_packet_payload(wsi_) : 0;
    lws_service(context_, -1);
    const int64_t remaining = wsi_ != nullptr ? lws_remaining_packet_payload(wsi_) : 0;
    // A frame announced too long is refused now, before it is read any further.
    if (pending_.size() + static_cast<uint64_t>(remaining) > kRxBufferSize) break;
    // A partly read frame is read on while its bytes keep coming.
    const bool partly_read = remaining > 0 && remaining != before;
    const bool held_back = lws_service_adjust_timeout(context_, 1, 0) == 0;
    if (!received_ && !partly_read && !held_back) break;
  }
  // A connection given up already ends at the next pass.
  if (wsi_ == nullptr || closing_) return;
  if (reads_messages_) CheckPartialMessage();
  if (!closing_) CheckUnsent();
}

void WsClient::TapReads() {
  if (!reads_messages_) return;
  frames_.Reset();
  // Without the tap (no memory for it) only data frames show as under way, through the
  // library's payload count.
  TapSslReads(lws_get_ssl(wsi_), &frames_);
}

bool WsClient::HoldsPartFrame() const {
  // The library shows neither a header in part nor a control frame; the tap sees them.
  if (frames_.MidFrame()) return true;
  SSL* ssl = lws_get_ssl(wsi_);
  if (ssl == nullptr) return false;
  // Read bytes of a record not yet whole; or a record's header read with none of its body,
  // which leaves no byte pending and shows only as the read state "RB" (reading body).
  return SSL_has_pending(ssl) == 1 || std::strcmp(SSL_rstate_string(ssl), "RB") == 0;
}

void WsClient::CheckPartialMessage() {
  const uint64_t remaining = lws_remaining_packet_payload(wsi_);
  if (remaining == 0 && pending_.empty() && !HoldsPartFrame()) {
    watch_.Clear();
    return;
  }
  const uint64_t announced = pending_.size() + remaining;
  if (!TLVPackage::CheckFrameLen(announced)) {
    CloseConnection();
    return;
  }
  const int64_t now = lws_now_usecs();
  watch_.Seen(now, pending_.size(), remaining);
  if (!watch_.Expired(now)) return;
  LOG_PRINT(LOG_WARN, "already recv:%d, should recv:%d", static_cast<int>(pending_.size()),
            static_cast<int>(announced));
  CloseConnection();
}

void WsClient::CheckUnsent() {
  const int64_t now = lws_now_usecs();
  // Also when the library holds nothing: the last frame of a pass may have been taken whole
  // by a system that can pass none of it on, and then no writeable event comes again.
  const WireState wire = Wire();
  send_watch_.Seen(now, HoldsUnsent(), wire.acked, wire.unacked);
  if (!send_watch_.Expired(now)) return;
  LOG_PRINT(LOG_WARN, "send stalled %d s, close", static_cast<int>(send_watch_.StalledSecs(now)));
  CloseConnection();
}

void WsClient::CloseConnection() {
  // As a time-out due at once: the library's next service call ends the connection, outside
  // any callback of ours, and its destruction event clears wsi_. A sync kill would close it
  // inside this call, possibly from within the library's own callback, and a close that finds
  // data buffered may first wait to flush it (the library has a flush-before-close time-out)
  // to a peer that reads nothing. Not flushing loses nothing: every package not acknowledged
  // goes again, whole, on the next connection.
  // What the system still holds of a given-up connection goes again on the next one: the
  // old one must not deliver it later as well, to a job server that reads again.
  ResetOnClose();
  closing_ = true;
  lws_set_timeout(wsi_, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

int WsClient::Closes(lws* wsi) {
  if (wsi == wsi_) closing_ = true;
  return -1;
}

void WsClient::LogClose() const {
  // This side's own reasons were logged where it gave the connection up.
  if (closing_) return;
  if (peer_close_ != kNoClose) {
    LOG_PRINT(LOG_WARN, "link closed by the job server, code %d", static_cast<int>(peer_close_));
  } else if (PeerClosed()) {
    LOG_PRINT(LOG_WARN, "link closed: the job server is gone");
  } else {
    LOG_PRINT(LOG_WARN, "link closed by the websocket library (time-out or socket error)");
  }
}

void WsClient::RequestWrite() {
  if (wsi_ != nullptr) lws_callback_on_writable(wsi_);
}

bool WsClient::HoldsUnsent() const { return wsi_ != nullptr && lws_partial_buffered(wsi_) != 0; }

void WsClient::ResetOnClose() {
  if (wsi_ != nullptr) platform::SocketResetOnClose(static_cast<intptr_t>(lws_get_socket_fd(wsi_)));
  // Through a proxy, the bytes it has not acknowledged wait in the relay's own connection.
  if (relay_) relay_->ResetOnClose();
}

WireState WsClient::Wire() const {
  if (wsi_ == nullptr) return WireState{};
  const auto socket = static_cast<intptr_t>(lws_get_socket_fd(wsi_));
  // Through a relay the loopback connection acknowledges at once: the relay tells what the
  // proxy's side has acknowledged.
  return relay_ ? relay_->ClientWire(socket) : SocketWire(socket);
}

WsClient::Piece WsClient::Receive(const void* data, size_t len) {
  received_ = true;
  const size_t remaining = lws_remaining_packet_payload(wsi_);
  // What the message holds at least: what came before, this piece and the rest of its frame.
  const uint64_t announced = uint64_t{pending_.size()} + len + remaining;
  if (!TLVPackage::CheckFrameLen(announced)) return Piece::kRefused;
  // The buffer is sized for the whole frame once: no regrowth copies on the way.
  if (pending_.empty()) pending_.reserve(static_cast<size_t>(announced));
  if (data != nullptr) pending_.append(static_cast<const char*>(data), len);
  if (!lws_is_final_fragment(wsi_) || remaining != 0) {
    watch_.Seen(lws_now_usecs(), pending_.size(), remaining);
    return Piece::kMore;
  }
  // The next message has a bound of its own.
  watch_.Clear();
  return Piece::kMessage;
}

int WsClient::HandleCallback(lws* wsi, lws_callback_reasons reason, void* in, size_t len) {
  if (wsi == nullptr) return 0;
  lws_context* context = lws_get_context(wsi);
  auto* client = static_cast<WsClient*>(context == nullptr ? nullptr : lws_context_user(context));
  if (client == nullptr) return 0;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      LOG_PRINT(LOG_WARN, "Connect error:%s%s",
                in != nullptr ? EscapeForLog(static_cast<const char*>(in)).c_str()
                              : "(no reason given)",
                VerifyFailure(wsi).c_str());
      return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      if (client->reads_messages_ && wsi == client->wsi_) client->frames_.CheckFed();
      client->events_->OnWsEstablished();
      LOG_PRINT(LOG_INFO, "Connect ok");
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      // A one-way owner leaves the data to the library, which drops it.
      if (!client->reads_messages_ || wsi != client->wsi_) return 0;
      const Piece piece = client->Receive(in, len);
      if (piece == Piece::kRefused) return client->Closes(wsi);
      if (piece == Piece::kMore) return 0;
      std::string message = std::move(client->pending_);
      client->pending_.clear();
      return client->events_->OnWsMessage(std::move(message)) != 0 ? client->Closes(wsi) : 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (client->events_->OnWsWriteable() != 0) return client->Closes(wsi);
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      if (wsi == client->wsi_) client->peer_close_ = CloseCode(in, len);
      return 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
      if (wsi == client->wsi_) {
        client->LogClose();
        // The socket goes before the handle: what it acknowledged is read now.
        client->closed_wire_ = client->Wire();
      }
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      // Only the owner's own connection; the library may also end a connection that never
      // became it (one it gave up on inside the connect call).
      if (wsi == client->wsi_) {
        client->wsi_ = nullptr;
        client->pending_.clear();
        client->watch_.Clear();
        client->frames_.Reset();
        client->send_watch_.Clear();
        client->closing_ = false;
        client->peer_close_ = kNoClose;
        client->events_->OnWsClosed();
      }
      LOG_PRINT(LOG_WARN, "Disconnected");
      return 0;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
      // Nothing is added to the request; the event only marks where the answer's bytes begin.
      if (wsi == client->wsi_) client->TapReads();
      [[fallthrough]];
    default:
      LOG_PRINT(LOG_DEBUG, "Ignore:%d", static_cast<int>(reason));
      return 0;
  }
}

bool WsClient::PeerClosed() const {
  return wsi_ != nullptr &&
         platform::SocketPeerClosed(static_cast<intptr_t>(lws_get_socket_fd(wsi_)));
}

bool WsClient::FitsOneMessage(size_t frame_len) {
  if (frame_len + kHeadroom <= kRxBufferSize) return true;
  LogDiscarded(frame_len);
  return false;
}

void WsClient::LogDiscarded(size_t frame_len) {
  LOG_PRINT(LOG_WARN, "message too long, discarded:%d", static_cast<int>(frame_len + kHeadroom));
}

int32_t WsClient::WriteFrame(const TLVPackage& pkg) {
  if (wsi_ == nullptr) return -1;
  const size_t n = pkg.FrameLen();
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kHeadroom + n]);
  if (!buffer) return -1;
  pkg.SerializeTo(buffer.get() + kHeadroom);
  return lws_write(wsi_, buffer.get() + kHeadroom, n, LWS_WRITE_BINARY);
}

}  // namespace common

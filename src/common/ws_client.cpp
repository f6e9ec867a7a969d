#include "common/ws_client.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/config.h"
#include "common/logger.h"
#include "common/singleton.h"
#include "common/socks5_relay.h"
#include "platform/platform.h"

namespace common {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int64_t kUsPerSec = 1000000;

}  // namespace

WsClient::WsClient(lws_callback_function* callback, void* owner)
    : callback_(callback), owner_(owner) {
  std::memset(protocols_, 0, sizeof(protocols_));
  protocols_[0].name = kProtocol;
  protocols_[0].callback = callback_;
  protocols_[0].per_session_data_size = 0;
  protocols_[0].rx_buffer_size = kRxBufferSize;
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
  creation_info_.user = owner_;
  context_ = lws_create_context(&creation_info_);
  if (context_ == nullptr) {
    LOG_PRINT(LOG_WARN, "lws_create_context failed");
    return -1;
  }
  return 0;
}

int32_t WsClient::CreateVhost(const WsEndpoint& endpoint) {
  DestroyVhost();
  if (context_ == nullptr) return -1;
  // This build of the library has no SOCKS5 support: a relay in the process takes its
  // place. No HTTP proxy either.
  creation_info_.http_proxy_address = nullptr;
  creation_info_.http_proxy_port = 0;
  creation_info_.connect_timeout_secs = kConnectTimeoutSecs;
  ca_path_ = platform::CaBundlePath(Singleton<Config>::GetInstance()->GetBaseDir());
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

lws* WsClient::ConnectClient(const WsEndpoint& endpoint, lws** early) {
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
  connect_info_.pwsi = early;
  pending_.clear();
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
  if (context_ != nullptr) lws_service(context_, -1);
}

void* WsClient::Owner(lws* wsi) {
  if (wsi == nullptr) return nullptr;
  lws_context* context = lws_get_context(wsi);
  return context == nullptr ? nullptr : lws_context_user(context);
}

bool WsClient::Receive(lws* wsi, const void* data, size_t len, std::string& message) {
  if (data != nullptr && pending_.size() < kRxBufferSize) {
    pending_.append(static_cast<const char*>(data),
                    std::min(len, kRxBufferSize - pending_.size()));
  }
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return false;
  message.swap(pending_);
  pending_.clear();
  return true;
}

int32_t WsClient::WriteFrame(lws* wsi, const std::string& frame) {
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(kHeadroom + frame.size());
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(buffer.data() + kHeadroom, frame.data(), frame.size());
  return lws_write(wsi, buffer.data() + kHeadroom, frame.size(), LWS_WRITE_BINARY);
}

}  // namespace common

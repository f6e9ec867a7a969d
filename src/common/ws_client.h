// The websocket mechanism that the daemon's job-server link and the control tool's progress
// sender share: one libwebsockets context, one vhost per connection attempt (with the
// endpoint's trust store and connect time-out, and through a proxy a SOCKS5 relay), one client
// connection with the "ws_tlv" protocol on "/ws", the library's callback events with their log
// lines, and whole binary messages in both directions. The owner keeps its own state, queue
// and policy and hears of events through WsEvents.
//
// How an owner uses it, all on its one link thread:
//   WsClient client_{&Owner::WsCallback, this, reads_messages};
//   Owner::WsCallback (static, in the protocol table) returns WsClient::HandleCallback(...).
//   Connect:   client_.Connect(endpoint, text) starts a connection (0) or logs why not (-1).
//   Each pass: client_.Service(); client_.DestroyVhost() when !client_.HasConnection();
//              client_.RequestWrite() when something waits to be sent.
//   At OnWsWriteable: WsClient::FitsOneMessage, then client_.WriteFrame(pkg).
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/message_watch.h"
#include "common/send_watch.h"
#include "common/wire_state.h"
#include "common/ws_frame_tracker.h"

namespace common {

class Socks5Relay;
class TLVPackage;

// Where a client connects: the job server, the SOCKS5 proxy on the way (none when proxy_host
// is empty), and the CA bundle that the server's certificate is verified against (empty: the
// system's trust store).
struct WsEndpoint {
  std::string host;
  int32_t port = 0;
  std::string proxy_host;
  int32_t proxy_port = 0;
  std::string ca_file;
};

// What a connection's owner does at its events. Called on the owner's link thread from inside
// WsClient::Service or WsClient::Connect.
class WsEvents {
 public:
  // The websocket handshake completed.
  virtual void OnWsEstablished() = 0;
  // A whole received message, handed over; -1 closes the connection. Only for an owner
  // that reads messages.
  virtual int32_t OnWsMessage(std::string&& message) = 0;
  // The connection may write one frame now; -1 closes it.
  virtual int32_t OnWsWriteable() = 0;
  // The connection is gone; the client has already forgotten it.
  virtual void OnWsClosed() = 0;

 protected:
  ~WsEvents() = default;
};

class WsClient {
 public:
  static constexpr const char* kProtocol = "ws_tlv";
  static constexpr const char* kPath = "/ws";
  // A message of up to 10 MiB is collected whole; a message announced longer is refused at
  // its header.
  static constexpr size_t kRxBufferSize = 10485760;
  // The library's own receive buffer: it hands a long message over in pieces of this size,
  // so that a large frame is not held once more in the library besides the collected message.
  static constexpr size_t kRxPieceSize = 65536;
  // Sends are not cut to the receive piece: a frame goes to the system in one write, and
  // only what the system does not take yet stays with the library, to go out as the
  // connection becomes writeable.
  static constexpr size_t kTxPacketSize = kRxBufferSize;
  // Network time-out of the context (handshakes, idle writes) and of a connection attempt.
  static constexpr int kTimeoutSecs = 5;
  static constexpr unsigned kConnectTimeoutSecs = 5;
  // Bound of the library calls in one service pass (each reads at most a few KiB).
  static constexpr int kMaxServiceRounds = 4096;
  // Headroom the library needs in front of every frame it writes.
  static constexpr size_t kHeadroom = LWS_PRE;

  // callback: the "ws_tlv" protocol's callback, which must return HandleCallback(...).
  // events: the owner, told of its connection's events. reads_messages: false for a one-way
  // owner, whose received data the library drops.
  WsClient(lws_callback_function* callback, WsEvents* events, bool reads_messages);
  // Destroys the vhost, the relay and the context.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Makes the context (no listener, global TLS set-up, explicit vhosts) unless it exists.
  // 0, or -1 after WARN "lws_create_context failed".
  int32_t CreateContext();

  // Starts a connection to endpoint: the context (WARN "ws_init failed:%s" with shown when
  // it cannot be made), the vhost and the client connection (INFO "connect to:%s" before the
  // connection starts; WARN "ws_connect failed:%s" when either fails). shown: the candidate's
  // text in those lines. 0, or -1.
  int32_t Connect(const WsEndpoint& endpoint, const std::string& shown);

  // Destroys the vhost and the relay, when there are any.
  void DestroyVhost();

  // One service pass: handles pending events without waiting; nothing without a context.
  // The library reads at most one small piece of the connection per call, so the pass calls
  // it again (up to kMaxServiceRounds times) while that brings whole messages, while a frame
  // is partly read, or while the library holds read data back. Afterwards a message announced
  // beyond kRxBufferSize, or one that MessageWatch gives up (stalled, or too slow as a whole),
  // closes the connection; so does an outgoing stream that SendWatch gives up: part of a
  // frame held by the library, or bytes written and not acknowledged, and none acknowledged
  // for a minute (WARN "send stalled %d s, close"). The owner destroys the vhost when
  // HasConnection() is then false.
  void Service();

  // Asks for a writeable event on the connection, when there is one.
  void RequestWrite();
  // True while the library holds part of a written frame that the system has not taken yet:
  // work in hand, which goes out only in later service passes, so the owner keeps its busy
  // pace (and waits for it before it ends).
  bool HoldsUnsent() const;
  // Where the connection's outgoing stream stands in the system (WireState). A few system
  // calls: once per pass, not per package.
  WireState Wire() const;
  // Wire() as the connection stood when it closed, read while its socket was still open;
  // nothing known before the first close.
  const WireState& ClosedWire() const { return closed_wire_; }
  // Has the connection's socket reset when it closes, also at the process's end, so that
  // nothing still queued in the system goes out after its owner has given it up.
  void ResetOnClose();
  // The "ws_tlv" protocol's settings, as the library gets them.
  const lws_protocols& Protocol() const { return protocols_[0]; }
  // True while a connection handle exists (from Connect until its destruction).
  bool HasConnection() const { return wsi_ != nullptr; }

  // The library's callback switch, for the owner's static protocol callback: logs the
  // connection errors ("Connect error:%s", with the reason when the server's certificate was
  // refused), "Connect ok", why an established connection closed (LogClose), "Disconnected"
  // and "Ignore:%d",
  // collects received pieces into whole messages and calls the owner's events. The library's
  // result: -1 closes the connection.
  static int HandleCallback(lws* wsi, lws_callback_reasons reason, void* in, size_t len);

  // True when the peer has already closed the connection (or reset it) and nothing is left to
  // read: a frame written now would be taken by the system and lost. Owners ask before they
  // take a package out of their queue at a writeable event, and close instead.
  bool PeerClosed() const;

  // True when a frame of frame_len bytes fits one message behind the library's headroom;
  // else false after WARN "message too long, discarded:%d" with frame_len + kHeadroom.
  static bool FitsOneMessage(size_t frame_len);
  // The same WARN, for a frame refused before it reached a queue.
  static void LogDiscarded(size_t frame_len);

  // Writes pkg as one binary message, serialized once straight behind the library's
  // headroom: the library's result (below pkg.FrameLen() on failure), or -1 without a
  // connection or memory.
  int32_t WriteFrame(const TLVPackage& pkg);

 private:
  enum class Piece { kMore, kMessage, kRefused };

  int32_t CreateVhost(const WsEndpoint& endpoint);
  lws* ConnectClient(const WsEndpoint& endpoint);
  // Adds one received piece to pending_: kMessage when it completes a message, kRefused
  // (logged) when the message is announced beyond kRxBufferSize.
  Piece Receive(const void* data, size_t len);
  // Has frames_ count the connection's received plaintext from now on (an owner that reads
  // messages only). At the request of the websocket handshake: TLS is up, and nothing of the
  // server's answer has been read.
  void TapReads();
  // True when bytes have arrived that make no frame yet besides a payload the library counts:
  // a frame's header in part (any opcode), a control frame's payload in part, or part of a
  // TLS record. They are a message under way too.
  bool HoldsPartFrame() const;
  // After a service pass: closes a connection whose message is announced too long or is
  // given up by watch_ (logged), a header or TLS record in part included.
  void CheckPartialMessage();
  // After a service pass: closes a connection whose outgoing stream send_watch_ gives up
  // (logged).
  void CheckUnsent();
  // Gives the connection up (its reason already logged): it ends at the next service call.
  void CloseConnection();
  // The result that has the library close wsi from a callback, its reason already logged.
  int Closes(lws* wsi);
  // At the library's closing of an established connection: WARN why, unless this side gave it
  // up and said why then: "link closed by the job server, code %d" (its close frame), "link
  // closed: the job server is gone" (its end closed or reset), or "link closed by the websocket
  // library (time-out or socket error)".
  void LogClose() const;

  lws_callback_function* callback_;
  WsEvents* events_;
  bool reads_messages_;
  lws_protocols protocols_[2];
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  lws* wsi_ = nullptr;  // the current connection; null when there is none
  lws_context_creation_info creation_info_;
  lws_client_connect_info connect_info_;
  std::unique_ptr<Socks5Relay> relay_;
  // Texts the settings point into; they live as long as the settings.
  std::string ca_path_;
  std::string host_header_;
  std::string pending_;       // pieces of the message being received
  bool received_ = false;     // a piece arrived during the current library call
  MessageWatch watch_;        // of the message being received, on the library's clock
  // The received stream, fed inside the library's reads on this client's thread.
  WsFrameTracker frames_;
  SendWatch send_watch_;      // of what waits to go out, on the library's clock
  bool closing_ = false;      // this side gave the connection up, and said why
  static constexpr int32_t kNoClose = -1;
  WireState closed_wire_;      // Wire() at the last close of a connection
  int32_t peer_close_ = kNoClose;  // the code of the job server's close frame, when one came
};

}  // namespace common

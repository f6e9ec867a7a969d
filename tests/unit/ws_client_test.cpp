#include "common/ws_client.h"

#include <gtest/gtest.h>

namespace {

int NoCallback(lws*, lws_callback_reasons, void*, void*, size_t) { return 0; }

class NoEvents : public common::WsEvents {
 public:
  void OnWsEstablished() override {}
  int32_t OnWsMessage(std::string&&) override { return 0; }
  int32_t OnWsWriteable() override { return 0; }
  void OnWsClosed() override {}
};

// Received messages come in pieces, so that a large frame is not held twice; sends are not cut
// to those pieces: the library would write the rest of a frame one piece per service pass.
TEST(WsClient, ReceivesInPiecesButWritesTheLargestFrameInOneGo) {
  NoEvents events;
  const common::WsClient client(&NoCallback, &events, /*reads_messages=*/true);
  EXPECT_EQ(client.Protocol().rx_buffer_size, common::WsClient::kRxPieceSize);
  EXPECT_LT(common::WsClient::kRxPieceSize, common::WsClient::kRxBufferSize);
  EXPECT_GE(client.Protocol().tx_packet_size, common::WsClient::kRxBufferSize);
  // Nothing held without a connection.
  EXPECT_FALSE(client.HoldsUnsent());
}

}  // namespace

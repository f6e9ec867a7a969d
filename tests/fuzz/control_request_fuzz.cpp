// Feeds arbitrary bytes to the control port's request path, arriving in arbitrary pieces: the
// frame assembly, the request parsing and the dispatch to the control functions. Checks that
// nothing reads past its buffers, that a refused frame is never served, and that every served
// request gets a reply document of exactly one member.
#include <apr_errno.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "common/tlv_package.h"
#include "server/control_connection.h"
#include "server/inner_listener.h"

namespace {

using common::TLVPackage;

void Check(bool ok) {
  if (!ok) std::abort();
}

server::InnerListener* g_listener = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::Logger* logger = common::Singleton<common::Logger>::GetInstance();
  logger->Open("/dev/null");
  logger->SetLevel("debug");
  g_listener = new server::InnerListener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the pieces the stream arrives in: 1 to 127 bytes, or all at once;
  // its top bit whether the client closes after its last byte.
  size_t piece = (data[0] & 0x7f) != 0 ? (data[0] & 0x7f) : SIZE_MAX;
  bool closes = (data[0] & 0x80) != 0;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  size_t piece_left = 0;
  auto recv = [&](char* buf, uint32_t& len) -> int32_t {
    size_t n = std::min<size_t>({len, stream.size() - pos, piece_left});
    if (n == 0) {
      len = 0;
      return pos == stream.size() && closes ? APR_EOF : EAGAIN;
    }
    std::memcpy(buf, stream.data() + pos, n);
    pos += n;
    piece_left -= n;
    len = static_cast<uint32_t>(n);
    return 0;
  };

  std::string received;
  uint64_t frame_len = 0;
  int32_t rc = 0;
  // One readiness event per piece, until the request is complete, refused or the bytes end.
  do {
    piece_left = piece;
    rc = server::ControlConnection::TakeRequest(recv, received, frame_len);
  } while (rc == 0 && pos < stream.size());
  if (rc == 0 && closes) rc = server::ControlConnection::TakeRequest(recv, received, frame_len);
  Check(received.size() <= TLVPackage::kHeaderLen + TLVPackage::kRecvChunk);
  if (rc != 1) return 0;

  Check(received.size() == frame_len);
  Check(stream.compare(0, received.size(), received) == 0);
  TLVPackage request;
  Check(request.ParseFrom(received));
  server::ControlReply reply;
  if (g_listener->Serve(request, reply)) {
    Check(request.GetType() == common::MSG_INNER);
    const Json::Value& root = reply.document.GetRoot();
    Check(root.isObject() && root.size() == 1);
    common::JsonValue again;
    Check(again.Parse(reply.document.ToFastString()));
  }
  return 0;
}

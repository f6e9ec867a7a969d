#include "common/ssl_read_tap.h"

#include <atomic>
#include <cerrno>

#include "common/ws_frame_tracker.h"
#include "platform/platform.h"

namespace {

using SslReadFunction = int (*)(SSL*, void*, int);

// The slot of an SSL object that holds its tracker: the tap goes with the connection and
// ends with it, and an SSL object that was never tapped has none. -1 until the first tap.
std::atomic<int> g_tap_index{-1};

int TapIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  g_tap_index.store(index, std::memory_order_release);
  return index;
}

SslReadFunction LibraryRead() {
  static std::atomic<SslReadFunction> library{nullptr};
  SslReadFunction read = library.load(std::memory_order_acquire);
  if (read == nullptr) {
    // Threads that race here all find the same one.
    read = reinterpret_cast<SslReadFunction>(platform::NextDefinition("SSL_read"));
    library.store(read, std::memory_order_release);
  }
  return read;
}

}  // namespace

// Exported by the programs' link options, so that the libraries' calls resolve here.
extern "C" int SSL_read(SSL* ssl, void* buf, int num) {
  const SslReadFunction read = LibraryRead();
  // Only without OpenSSL in the process; it is what a failed read returns.
  if (read == nullptr) return -1;
  const int n = read(ssl, buf, num);
  const int index = g_tap_index.load(std::memory_order_acquire);
  if (n > 0 && index >= 0) {
    // The caller looks at errno after a read; the lookup must leave it as OpenSSL did.
    const int saved_errno = errno;
    auto* tracker = static_cast<common::WsFrameTracker*>(SSL_get_ex_data(ssl, index));
    if (tracker != nullptr) tracker->Add(static_cast<const unsigned char*>(buf), n);
    errno = saved_errno;
  }
  return n;
}

namespace common {

int32_t TapSslReads(SSL* ssl, WsFrameTracker* tracker) {
  const int index = TapIndex();
  if (ssl == nullptr || index < 0) return -1;
  return SSL_set_ex_data(ssl, index, tracker) == 1 ? 0 : -1;
}

}  // namespace common

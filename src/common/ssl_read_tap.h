// Shows the plaintext of one TLS connection, as the libraries' own SSL_read calls return it,
// to a WsFrameTracker: the websocket library keeps its frame parser to itself, and SSL_read
// is where its bytes pass. The program defines SSL_read, which stands in front of OpenSSL's
// for every caller in the process: it calls OpenSSL's, then hands what was read to the
// tracker tapped on that connection, if any. Bytes, results and error states pass through
// unchanged, and every other connection (curl's, the progress sender's) goes untouched.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace common {

class WsFrameTracker;

// From now on hands each read of ssl to tracker (null: to none any more). Call on the thread
// that reads ssl, before the first byte to count is read; the tracker is fed on that thread,
// inside SSL_read, and must outlive ssl or be untapped first. 0, or -1 when ssl cannot carry
// the tap.
int32_t TapSslReads(SSL* ssl, WsFrameTracker* tracker);

}  // namespace common

#include "common/ssl_read_tap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/ws_frame_tracker.h"

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

using SslReadFunction = int (*)(SSL*, void*, int);

// SSL_read as a library finds it: through the process's symbol lookup.
SslReadFunction LibrariesRead() {
  return reinterpret_cast<SslReadFunction>(dlsym(RTLD_DEFAULT, "SSL_read"));
}

// A client and a server connected in memory, the client trusting the server's own
// certificate.
class TlsPair {
 public:
  TlsPair() {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tap.test"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(server_ctx_.get(), cert_.get());
    SSL_CTX_use_PrivateKey(server_ctx_.get(), key_.get());
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx_.get()), cert_.get());
    SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_PEER, nullptr);
    client_.reset(SSL_new(client_ctx_.get()));
    server_.reset(SSL_new(server_ctx_.get()));
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client_.get(), client_end, client_end);
    SSL_set_bio(server_.get(), server_end, server_end);
    SSL_set_connect_state(client_.get());
    SSL_set_accept_state(server_.get());
    for (int round = 0; round < 20 && !(handshaken_ = Handshaken()); ++round) {
    }
  }

  bool handshaken() const { return handshaken_; }
  SSL* client() { return client_.get(); }
  // The server sends text; it waits in memory for the client's reads.
  void Send(const std::string& text) {
    ASSERT_EQ(SSL_write(server_.get(), text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
  }

 private:
  bool Handshaken() {
    const int client = SSL_do_handshake(client_.get());
    const int server = SSL_do_handshake(server_.get());
    return client == 1 && server == 1;
  }

  Key key_;
  Cert cert_;
  Ctx server_ctx_;
  Ctx client_ctx_;
  Ssl client_;
  Ssl server_;
  bool handshaken_ = false;
};

const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

// Reads everything waiting, as the library would; the bytes read.
std::string ReadAll(SSL* ssl) {
  std::string read;
  char buffer[7];
  int n = 0;
  while ((n = LibrariesRead()(ssl, buffer, sizeof(buffer))) > 0) read.append(buffer, n);
  // Nothing more yet: the error state is OpenSSL's own.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_WANT_READ);
  return read;
}

TEST(SslReadTap, LibrariesReadThroughTheTapAndOnlyTheTappedConnectionIsCounted) {
  ASSERT_NE(LibrariesRead(), nullptr);
  TlsPair tapped;
  TlsPair other;
  ASSERT_TRUE(tapped.handshaken());
  ASSERT_TRUE(other.handshaken());
  common::WsFrameTracker frames;
  ASSERT_EQ(common::TapSslReads(tapped.client(), &frames), 0);

  // A ping's first byte behind the answer, read in pieces: counted, and handed on as sent.
  tapped.Send(kAnswer + "\x89");
  EXPECT_EQ(ReadAll(tapped.client()), kAnswer + "\x89");
  EXPECT_TRUE(frames.MidFrame());
  // Its length byte completes the empty ping.
  tapped.Send(std::string(1, '\0'));
  EXPECT_EQ(ReadAll(tapped.client()), std::string(1, '\0'));
  EXPECT_FALSE(frames.MidFrame());

  // Another connection's reads pass by the tracker.
  other.Send("\x89");
  EXPECT_EQ(ReadAll(other.client()), "\x89");
  EXPECT_FALSE(frames.MidFrame());

  // Untapped, the connection is not counted any more.
  ASSERT_EQ(common::TapSslReads(tapped.client(), nullptr), 0);
  tapped.Send("\x89");
  EXPECT_EQ(ReadAll(tapped.client()), "\x89");
  EXPECT_FALSE(frames.MidFrame());
}

}  // namespace

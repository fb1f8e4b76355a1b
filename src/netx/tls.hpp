// TLS settings for client and server streams, built on OpenSSL through Asio.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "misc/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orv::netx {

using SslContextPtr = std::shared_ptr<boost::asio::ssl::context>;
using X509StorePtr = std::shared_ptr<X509_STORE>;

// A trust pool holding every PEM certificate of `pem`; the count of
// certificates added goes to `added`.
X509StorePtr StoreFromPEM(std::string_view pem, int* added = nullptr);
// Adds every PEM certificate of `pem` to `store`; returns how many were added
// (certificates already in the store and unreadable blocks do not count).
int AddPEMToStore(X509_STORE* store, std::string_view pem);
// The operating system's trust store.
Result<X509StorePtr> SystemStore();

struct TlsClientOptions {
  X509StorePtr roots;               // trusted roots; none means the system store
  bool insecureSkipVerify = false;  // do not verify the server's certificate
  int minVersion = TLS1_2_VERSION;
  std::string groups;  // key-exchange group preference, "P-521:X25519:..."; empty: library default
};

// A client context. Host-name checks are set per connection (PrepareClientStream).
Result<SslContextPtr> MakeClientContext(const TlsClientOptions& o);

// A client context trusting only the certificates of `anchorsPEM` (none: an
// empty pool, nothing verifies), TLS 1.2 at least, verification off when
// `insecure`.
Result<SslContextPtr> PinnedClientContext(std::string_view anchorsPEM, bool insecure);

// Keeps the newest session per server for client streams of `ctx`
// (TlsStream::EnableSessionResumption). MakeClientContext turns it on.
void EnableClientSessionCache(SSL_CTX* ctx);

// Sets SNI and the expected host name (or IP address) of the server on a
// client SSL object; no name check when the context does not verify
// (TlsClientOptions::insecureSkipVerify).
Error PrepareClientSsl(SSL* ssl, const std::string& host);

struct TlsServerOptions {
  std::string certPEM, keyPEM;
  int minVersion = TLS1_2_VERSION;
  std::vector<uint16_t> cipherSuites;  // IANA codes; empty: library default
  // Client certificates: when `clientRoots` is set, every handshake must
  // present a certificate that chains to them; `verifyClient` then checks the
  // verified chain (leaf first) and returns an error to refuse it.
  X509StorePtr clientRoots;
  std::function<Error(STACK_OF(X509) * chain)> verifyClient;
};

Result<SslContextPtr> MakeServerContext(const TlsServerOptions& o);

// The text of the error returned by TlsServerOptions::verifyClient during the
// handshake of `ssl`, if any.
std::string TakeVerifyError(SSL* ssl);

// The OpenSSL error queue as text (and clears it).
std::string OpenSSLErrors();

}  // namespace orv::netx

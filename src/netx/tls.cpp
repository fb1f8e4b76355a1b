#include "netx/tls.hpp"

#include "netx/fastgcm.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "misc/format.hpp"

namespace orv::netx {
namespace ssl = boost::asio::ssl;

namespace {
// I/O threads may still hold TLS streams while the process exits; OpenSSL's
// own clean-up at exit would free its locks under them.
[[maybe_unused]] const bool noCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {

// OpenSSL decodes a certificate's extensions on first use and caches them in
// the certificate. A store is shared by every handshake of its context, and
// that first use, made by concurrent handshakes on several threads, races
// inside OpenSSL (it checks the "cached" flag without its lock). Decoding
// once here, before the store is shared, leaves the handshakes only reading.
void settleExtensions(X509* cert) { (void)X509_get_extension_flags(cert); }

void settleExtensions(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) settleExtensions(cert);
  }
}

}  // namespace

int AddPEMToStore(X509_STORE* store, std::string_view pem) {
  int n = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    settleExtensions(cert);
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

X509StorePtr StoreFromPEM(std::string_view pem, int* added) {
  X509StorePtr store(X509_STORE_new(), X509_STORE_free);
  const int n = AddPEMToStore(store.get(), pem);
  if (added) *added = n;
  return store;
}

Result<X509StorePtr> SystemStore() {
  X509StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    return Error::New("failed to load system trust store: " + OpenSSLErrors());
  }
  settleExtensions(store.get());
  return store;
}

namespace {

void setStore(SSL_CTX* ctx, const X509StorePtr& store) {
  // the context takes its own reference
  X509_STORE_up_ref(store.get());
  SSL_CTX_set_cert_store(ctx, store.get());
}

// A context whose record ciphers prefer the built-in AES-GCM where it is in
// use (fastgcm.hpp).
Result<SslContextPtr> newContext(const SSL_METHOD* method) {
  SSL_CTX* native = SSL_CTX_new_ex(nullptr, FastGcmPropertyQuery(), method);
  if (!native) return Error::New("failed to create TLS context: " + OpenSSLErrors());
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  return std::make_shared<ssl::context>(native);  // takes ownership
}

}  // namespace

Result<SslContextPtr> MakeClientContext(const TlsClientOptions& o) {
  auto made = newContext(TLS_client_method());
  if (!made) return made.error();
  SslContextPtr ctx = *made;
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, o.minVersion);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (!o.groups.empty() && SSL_CTX_set1_groups_list(native, o.groups.c_str()) != 1) {
    return Error::New("failed to set key exchange groups: " + OpenSSLErrors());
  }
  if (o.roots) {
    setStore(native, o.roots);
  } else {
    auto sys = SystemStore();
    if (!sys) return sys.error();
    setStore(native, *sys);
  }
  SSL_CTX_set_verify(native, o.insecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  EnableClientSessionCache(native);
  return ctx;
}

Result<SslContextPtr> PinnedClientContext(std::string_view anchorsPEM, bool insecure) {
  TlsClientOptions o;
  o.roots = StoreFromPEM(anchorsPEM);
  o.insecureSkipVerify = insecure;
  return MakeClientContext(o);
}

Error PrepareClientSsl(SSL* ssl, const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  const bool isIP = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (!isIP && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  // the context's mode: verification is off only for an insecure context
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return Error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return Error::New("failed to set expected server name " + host);
  return Error();
}

namespace {

// IANA code → OpenSSL cipher name (TLS 1.2 suites) or TLS 1.3 suite name.
const char* cipherName(uint16_t code, bool& tls13) {
  tls13 = false;
  switch (code) {
    case 0x1301: tls13 = true; return "TLS_AES_128_GCM_SHA256";
    case 0x1302: tls13 = true; return "TLS_AES_256_GCM_SHA384";
    case 0x1303: tls13 = true; return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x002F: return "AES128-SHA";
    case 0x0035: return "AES256-SHA";
    case 0x003C: return "AES128-SHA256";
    case 0x009C: return "AES128-GCM-SHA256";
    case 0x009D: return "AES256-GCM-SHA384";
    case 0xC009: return "ECDHE-ECDSA-AES128-SHA";
    case 0xC00A: return "ECDHE-ECDSA-AES256-SHA";
    case 0xC013: return "ECDHE-RSA-AES128-SHA";
    case 0xC014: return "ECDHE-RSA-AES256-SHA";
    case 0xC023: return "ECDHE-ECDSA-AES128-SHA256";
    case 0xC027: return "ECDHE-RSA-AES128-SHA256";
    case 0xC02B: return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xC02C: return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0xC02F: return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xC030: return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xCCA8: return "ECDHE-RSA-CHACHA20-POLY1305";
    case 0xCCA9: return "ECDHE-ECDSA-CHACHA20-POLY1305";
    default: return nullptr;  // TLS_FALLBACK_SCSV and unknown codes are not cipher choices
  }
}

int verifyErrorIndex() {
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}

// Keeps `text` as the verification failure of the handshake that `sctx`
// belongs to (read back with TakeVerifyError).
void setVerifyError(X509_STORE_CTX* sctx, std::string text) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, verifyErrorIndex()));
  SSL_set_ex_data(ssl, verifyErrorIndex(), new std::string(std::move(text)));
}

}  // namespace

Result<SslContextPtr> MakeServerContext(const TlsServerOptions& o) {
  auto made = newContext(TLS_server_method());
  if (!made) return made.error();
  SslContextPtr ctx = *made;
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, o.minVersion);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // resumed sessions of clients with certificates need a context to belong to
  static const unsigned char sidCtx[] = "orv-server";
  SSL_CTX_set_session_id_context(native, sidCtx, sizeof sidCtx - 1);

  BIO* cb = BIO_new_mem_buf(o.certPEM.data(), static_cast<int>(o.certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(o.keyPEM.data(), static_cast<int>(o.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert) settleExtensions(cert);
  const bool ok = cert && key && SSL_CTX_use_certificate(native, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  // further certificates of the file are the chain
  if (ok) {
    BIO* chain = BIO_new_mem_buf(o.certPEM.data(), static_cast<int>(o.certPEM.size()));
    X509* first = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    X509_free(first);
    while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
      settleExtensions(extra);
      SSL_CTX_add_extra_chain_cert(native, extra);  // takes ownership
    }
    BIO_free(chain);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Error::New("tls: failed to load key pair: " + OpenSSLErrors());
  ERR_clear_error();

  if (!o.cipherSuites.empty()) {
    std::string list12, list13;
    for (uint16_t c : o.cipherSuites) {
      bool t13 = false;
      const char* name = cipherName(c, t13);
      if (!name) continue;
      std::string& l = t13 ? list13 : list12;
      if (!l.empty()) l += ":";
      l += name;
    }
    if (!list12.empty() && SSL_CTX_set_cipher_list(native, list12.c_str()) != 1) {
      return Error::New("tls: no usable cipher suites: " + OpenSSLErrors());
    }
    if (!list13.empty()) SSL_CTX_set_ciphersuites(native, list13.c_str());
  }

  if (o.clientRoots) {
    setStore(native, o.clientRoots);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (o.verifyClient) {
      // the subject check runs once the chain has been verified
      auto* fn = new std::function<Error(STACK_OF(X509)*)>(o.verifyClient);
      SSL_CTX_set_cert_verify_callback(
          native,
          [](X509_STORE_CTX* sctx, void* arg) -> int {
            if (X509_verify_cert(sctx) != 1) {
              // keep the verification failure as the handshake's cause
              setVerifyError(sctx, X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)));
              return 0;
            }
            auto* f = static_cast<std::function<Error(STACK_OF(X509)*)>*>(arg);
            STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
            if (Error e = (*f)(chain)) {
              X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
              setVerifyError(sctx, e.Text());
              return 0;
            }
            return 1;
          },
          fn);
      // the callback object lives as long as the context
      std::shared_ptr<std::function<Error(STACK_OF(X509)*)>> owner(fn);
      auto holder = std::shared_ptr<ssl::context>(ctx.get(), [ctx, owner](ssl::context*) {});
      return holder;
    }
  }
  return ctx;
}

std::string TakeVerifyError(SSL* ssl) {
  auto* p = static_cast<std::string*>(SSL_get_ex_data(ssl, verifyErrorIndex()));
  if (!p) return {};
  std::string r = *p;
  return r;
}

}  // namespace orv::netx

// The verification failure texts against real OpenSSL handshakes (client and
// server in memory), with certificates made here: an expired one, one from a
// CA the client does not trust, one for another name.
#include "netx/verifytext.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <regex>

#include "certs.hpp"

namespace orv::netx {
namespace {

using testsupport::Cert;
using testsupport::Key;
using testsupport::NewCert;

// Each case makes leaf certificates under one of two private CAs, drives an in-memory TLS
// handshake against a client that trusts only the first, and compares the resulting failure text.
// Further checks skip the handshake and pass OpenSSL verify codes directly to the overload that
// takes a code and an optional certificate.
Key newKey() { return testsupport::NewKey(); }

struct Pki {
  // The keys must stay declared before the certificates, whose initializers use them. Every leaf
  // is made with leafKey, so the server can load that one private key whichever leaf it presents.
  Key caKey = newKey(), otherCaKey = newKey(), leafKey = newKey();
  Cert ca = NewCert("Test CA", caKey.get(), nullptr, nullptr, true, -1, 30);
  Cert otherCa = NewCert("Other CA", otherCaKey.get(), nullptr, nullptr, true, -1, 30);
};

// Runs a handshake of a client trusting `pki.ca` for `host` against a server
// with `leaf`; returns the client's failure text.
std::string handshake(Pki& pki, X509* leaf, const std::string& host) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, leaf);
  SSL_CTX_use_PrivateKey(sctx, pki.leafKey.get());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Without SSL_VERIFY_PEER a client completes the handshake even when verification fails, and the
  // failing cases would not fail.
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), pki.ca.get());
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  // This makes the name check part of chain verification, so a mismatch surfaces as a verify error
  // like the others.
  SSL_set1_host(client, host.c_str());
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // Passing the same BIO for reading and writing hands over a single reference, so SSL_free later
  // releases it.
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool clientDone = false, serverDone = false, failed = false;
  // The two ends take turns on one thread. In round one the client sends its hello and wants a
  // read, then the server answers; the client judges the certificate in round two. The cap of 50
  // stops a stalled exchange from looping forever.
  for (int i = 0; i < 50 && !failed && !(clientDone && serverDone); ++i) {
    for (auto [ssl, done] : {std::pair{client, &clientDone}, std::pair{server, &serverDone}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        const int e = SSL_get_error(ssl, r);
        // Wanting a read or write only means the peer must move next; any other error ends the
        // loop after this round.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // The text is taken from the client's connection state, so this must precede SSL_free.
  std::string text = VerifyFailureText(client, host, "API_CA_CRT");
  EXPECT_EQ(text.empty(), clientDone && serverDone) << text;
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return text;
}

TEST(VerifyText, NamesOpenSSLsReasonAndTheTrustSetting) {
  Pki pki;
  Cert good = NewCert("server.test", pki.leafKey.get(), pki.ca.get(), pki.caKey.get(), false, -1, 30);
  Cert expired = NewCert("server.test", pki.leafKey.get(), pki.ca.get(), pki.caKey.get(), false, -30, -2);
  Cert future = NewCert("server.test", pki.leafKey.get(), pki.ca.get(), pki.caKey.get(), false, 2, 30);
  // Name and dates are valid here, leaving the untrusted issuer as the only reason to fail.
  Cert stranger = NewCert("server.test", pki.leafKey.get(), pki.otherCa.get(), pki.otherCaKey.get(), false, -1, 30);
  struct Case {
    const char* name;
    X509* leaf;
    std::string host, expected;
  } cases[] = {
      {"valid", good.get(), "server.test", ""},
      {"expired", expired.get(), "server.test", "certificate verify failed: certificate has expired"},
      {"not yet valid", future.get(), "server.test", "certificate verify failed: certificate is not yet valid"},
      {"unknown issuer", stranger.get(), "server.test",
       "certificate verify failed: unable to get local issuer certificate (the server's certificate is not issued by "
       "a CA in API_CA_CRT)"},
      {"name mismatch", good.get(), "other.test",
       "certificate verify failed: hostname mismatch (the certificate is not for \"other.test\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = handshake(pki, c.leaf, c.host);
    if (c.expected.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    }
  }
  // the dates, when the caller has the certificate (a failed handshake
  // keeps none; a verify callback sees it)
  const std::string notAfter = VerifyFailureText(X509_V_ERR_CERT_HAS_EXPIRED, expired.get(), "server.test", "");
  // The day is matched with one or more spaces before it because OpenSSL pads single digits, as in
  // "Jan  5".
  EXPECT_TRUE(std::regex_match(notAfter, std::regex("certificate verify failed: certificate has expired "
                                                    R"(\(notAfter \w{3} +\d+ \d\d:\d\d:\d\d \d{4} GMT\))")))
      << notAfter;
  const std::string notBefore = VerifyFailureText(X509_V_ERR_CERT_NOT_YET_VALID, future.get(), "server.test", "");
  EXPECT_TRUE(notBefore.starts_with("certificate verify failed: certificate is not yet valid (notBefore "))
      << notBefore;
}

TEST(VerifyText, TrustSettingIsNamedOnlyForAnUnknownIssuer) {
  EXPECT_EQ(VerifyFailureText(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, nullptr, "h", ""),
            "certificate verify failed: unable to get local issuer certificate");
  // A self-signed leaf counts as an unknown issuer too, so the setting is named.
  EXPECT_EQ(VerifyFailureText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, nullptr, "h", "tls.trust_anchors_file"),
            "certificate verify failed: self-signed certificate (the server's certificate is not issued by a CA in "
            "tls.trust_anchors_file)");
  EXPECT_EQ(VerifyFailureText(X509_V_ERR_CERT_REVOKED, nullptr, "h", "API_CA_CRT"),
            "certificate verify failed: certificate revoked");
}

}  // namespace
}  // namespace orv::netx

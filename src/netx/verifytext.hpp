// The text of a failed server-certificate verification, with OpenSSL's
// reason ("certificate has expired", "unable to get local issuer
// certificate", "hostname mismatch", ...) instead of the bare "certificate
// verify failed", and, when the issuer is not trusted, the setting that holds
// the trust anchors.
#pragma once

#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace orv::netx {

// `verifyResult` is an X509_V_ERR_* code (SSL_get_verify_result); `peer`
// the server's certificate when there is one (for its validity dates and
// names), `host` the name or address connected to, `trustSetting` the
// setting that holds the trust anchors of this connection (for example
// "API_CA_CRT"; empty: not named).
//
//   certificate verify failed: certificate has expired (notAfter Dec  1 00:00:00 2026 GMT)
//   certificate verify failed: unable to get local issuer certificate (the
//     server's certificate is not issued by a CA in API_CA_CRT)
//   certificate verify failed: hostname mismatch (the certificate is not for "example.test")
std::string VerifyFailureText(long verifyResult, const X509* peer, std::string_view host,
                              std::string_view trustSetting);

// The same for a TLS connection whose handshake failed: its verify result and
// peer certificate (OpenSSL keeps none after a failed verification, so the
// dates appear only when a verify callback passes the certificate to the
// form above). Empty when verification did not fail (the handshake failed
// for another reason).
std::string VerifyFailureText(const SSL* ssl, std::string_view host, std::string_view trustSetting);

}  // namespace orv::netx

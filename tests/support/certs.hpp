// Keys and certificates made in process with OpenSSL, for validity dates the
// openssl command line cannot produce (expired, not yet valid).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orv::testsupport {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A P-256 key.
Key NewKey();

// A certificate for `cn` (a leaf also gets it as its DNS name) valid from
// `fromDays` to `toDays` days from now, signed by `issuer` with
// `issuerKey`, or self-signed when they are null.
Cert NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, long fromDays,
             long toDays);

std::string CertPEM(X509* cert);

}  // namespace orv::testsupport

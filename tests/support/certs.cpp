/*
 * Builds X.509 certificates in memory and exports them as PEM; a self-signed CA made first can
 * then be the issuer of leaf certificates.
 */
#include "certs.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace orv::testsupport {

Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

Cert NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, long fromDays,
             long toDays) {
  // Atomic, so certificates made by concurrent tests in one process still get distinct serials.
  static std::atomic<long> serial{1};
  Cert c(X509_new(), X509_free);
  // The field counts from zero: 2 means v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // A negative day count lies in the past: -1 gives 86400 seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), toDays * 86400);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!ca) add(NID_subject_alt_name, "DNS:" + cn);
  // Must come last, since the signature covers every field set above.
  X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string CertPEM(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(b, &data);
  // Copied before BIO_free, because data points into the BIO's own buffer.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

}  // namespace orv::testsupport

#include "netx/verifytext.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace orv::netx {
namespace {

std::string timeText(const ASN1_TIME* t) {
  if (t == nullptr) return {};
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return {};
  ASN1_TIME_print(b, t);
  char* data = nullptr;
  const long len = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before BIO_free.
  std::string out(data, len > 0 ? static_cast<size_t>(len) : 0);
  BIO_free(b);
  return out;
}

bool unknownIssuer(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return true;
    default: return false;
  }
}

}  // namespace

std::string VerifyFailureText(long verifyResult, const X509* peer, std::string_view host,
                              std::string_view trustSetting) {
  std::string text = "certificate verify failed: ";
  text += X509_verify_cert_error_string(verifyResult);
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      // Without a certificate the date is left out and OpenSSL's reason stands alone.
      if (peer != nullptr) text += " (notAfter " + timeText(X509_get0_notAfter(peer)) + ")";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      if (peer != nullptr) text += " (notBefore " + timeText(X509_get0_notBefore(peer)) + ")";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (!host.empty()) text += " (the certificate is not for \"" + std::string(host) + "\")";
      break;
    default:
      if (unknownIssuer(verifyResult) && !trustSetting.empty()) {
        text += " (the server's certificate is not issued by a CA in " + std::string(trustSetting) + ")";
      }
  }
  return text;
}

std::string VerifyFailureText(const SSL* ssl, std::string_view host, std::string_view trustSetting) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  // The get0 call lends the certificate without a new reference, so it must not be freed here.
  return VerifyFailureText(result, SSL_get0_peer_certificate(ssl), host, trustSetting);
}

}  // namespace orv::netx

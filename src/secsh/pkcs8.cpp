#include "secsh/pkcs8.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "misc/format.hpp"
#include "secsh/pem.hpp"
#include "secsh/x509.hpp"

namespace orv::secsh {
namespace {

// The bytes written to a memory BIO. The BIO's buffer is cleared when the
// BIO is freed (BIO_s_secmem), since it holds key material.
std::string bioContents(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<std::string> MarshalPKCS8PrivateKey(const EVP_PKEY* key) {
  if (key == nullptr) return Errorf("no private key");
  ERR_clear_error();
  BioPtr bio(BIO_new(BIO_s_secmem()));
  // Without a cipher this writes an unencrypted PrivateKeyInfo, "PRIVATE KEY".
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("%s", OpenSSLErrorText("failed to encode private key"));
  }
  return bioContents(bio.get());
}

Result<PrivateKey> ParsePKCS8PrivateKeyPEM(std::string_view pem) {
  auto block = DecodePEMBlock(pem);
  if (!block) return Errorf("not in pem format");
  if (block->Type != "PRIVATE KEY") return Errorf("invalid private key");
  const auto* const data = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  const long len = static_cast<long>(block->Bytes.size());
  const unsigned char* p = data;
  Result<PrivateKey> out = Errorf("invalid private key");
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (p8 != nullptr && p == data + len) {
    EVP_PKEY* k = EVP_PKCS82PKEY(p8);
    if (k != nullptr) out = PrivateKey(k);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  return out;
}

}  // namespace orv::secsh

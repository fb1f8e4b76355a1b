#include "secsh/pkcs8.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "misc/format.hpp"
#include "secsh/x509.hpp"

namespace orv::secsh {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The bytes written to a memory BIO. The BIO's buffer is cleared when the
// BIO is freed (BIO_s_secmem), since it holds key material.
std::string bioContents(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<std::string> MarshalPKCS8PrivateKeyDER(const EVP_PKEY* key) {
  if (key == nullptr) return Errorf("no private key");
  ERR_clear_error();
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("%s", OpenSSLErrorText("failed to encode private key"));
  }
  return bioContents(bio.get());
}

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
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Errorf("%s", OpenSSLErrorText());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Errorf("not in pem format");
  }
  const std::string type(name);
  OPENSSL_free(name);
  OPENSSL_free(header);
  Result<PrivateKey> out = Errorf("invalid private key");
  if (type == "PRIVATE KEY") {
    const unsigned char* p = data;
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (p8 != nullptr && p == data + len) {
      EVP_PKEY* k = EVP_PKCS82PKEY(p8);
      if (k != nullptr) out = PrivateKey(k);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  ERR_clear_error();
  return out;
}

}  // namespace orv::secsh

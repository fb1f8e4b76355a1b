/*
 * Generates RSA keys through OpenSSL and hands them out in an owning handle.
 */
#include "secsh/asymmetric_rsa.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "misc/format.hpp"
#include "secsh/x509.hpp"

namespace orv::secsh {

void EvpPkeyDeleter::operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }

Result<PrivateKey> GenerateRsaKey(int bits) {
  if (bits <= 0) return Errorf("failed to generate RSA key: invalid key size %d", bits);
  // Empties this thread's OpenSSL error queue so older failures cannot mix into the message.
  ERR_clear_error();
  PrivateKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return Errorf("failed to generate RSA key: %s", OpenSSLErrorText());
  return key;
}

}  // namespace orv::secsh

// PKCS #8 encoding of private keys.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "misc/error.hpp"
#include "secsh/asymmetric_rsa.hpp"

namespace orv::secsh {

// `key` as unencrypted PKCS #8 inside one PEM block of type "PRIVATE KEY".
Result<std::string> MarshalPKCS8PrivateKey(const EVP_PKEY* key);

// The first PEM block of `pem`, which must be an unencrypted PKCS #8
// "PRIVATE KEY" block, as a key.
Result<PrivateKey> ParsePKCS8PrivateKeyPEM(std::string_view pem);

}  // namespace orv::secsh

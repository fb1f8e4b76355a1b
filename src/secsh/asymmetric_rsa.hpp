// RSA key generation and the owning handle of an OpenSSL key.
#pragma once

#include <openssl/types.h>

#include <memory>

#include "misc/error.hpp"

namespace orv::secsh {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept;
};
// An owned OpenSSL key (public, or private with its public half).
using PrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// A new RSA key of `bits` bits (public exponent 65537) from the platform's
// cryptographic random generator. Blocks for a noticeable time at 2048 bits
// and more: call it from a blocking pool, never from an I/O thread.
Result<PrivateKey> GenerateRsaKey(int bits);

}  // namespace orv::secsh

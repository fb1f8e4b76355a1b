/*
 * Asks OpenSSL whether its default library context has FIPS enabled by default and keeps the first
 * answer, so a later change goes unnoticed.
 */
#include "fips/fips.hpp"

#include <openssl/evp.h>

namespace orv::fips {

bool Enabled() {
  static const bool enabled = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  return enabled;
}

}  // namespace orv::fips

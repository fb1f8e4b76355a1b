/*
 * Lets OpenSSL find and decode the first PEM block of a text and copies its label and contents
 * into strings.
 */
#include "https/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace orv::https {

std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view data) {
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  std::optional<PEMBlock> out;
  if (PEM_read_bio(bio, &name, &header, &bytes, &len) == 1) {
    out = PEMBlock{name, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len))};
  }
  // Still null when nothing was read, which OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  BIO_free(bio);
  // A failed read must not leave errors queued for later OpenSSL calls.
  ERR_clear_error();
  return out;
}

}  // namespace orv::https

/*
 * Turns PEM text into typed, decoded blocks through OpenSSL's BIO reader. DecodePEMBlock wraps the
 * text in a memory BIO and takes one block, while a caller that keeps the BIO can call
 * ReadPEMBlock repeatedly, since each call resumes where the last one stopped.
 */
#include "secsh/pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace orv::secsh {

void BioDeleter::operator()(BIO* b) const noexcept { BIO_free(b); }

BioPtr NewMemoryBIO(std::string_view data) {
  // A negative length would make OpenSSL measure the data as a C string.
  if (data.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

PEMBlock::~PEMBlock() {
  if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
}

bool ReadPEMBlock(BIO* bio, PEMBlock* out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (bio == nullptr || PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  out->Type = name;
  // Assigning over the old contents would not erase them, so a block reused across calls is wiped
  // before it is overwritten.
  if (!out->Bytes.empty()) OPENSSL_cleanse(out->Bytes.data(), out->Bytes.size());
  out->Bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return true;
}

std::optional<PEMBlock> DecodePEMBlock(std::string_view data) {
  BioPtr bio = NewMemoryBIO(data);
  PEMBlock block;
  if (!ReadPEMBlock(bio.get(), &block)) return std::nullopt;
  return block;
}

}  // namespace orv::secsh

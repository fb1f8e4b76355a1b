// PEM blocks, and the memory BIOs they are read from.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::secsh {

struct BioDeleter {
  void operator()(BIO* b) const noexcept;
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// A read-only memory BIO over `data`, which must outlive it; null when the
// BIO cannot be made (or `data` is too long for one).
BioPtr NewMemoryBIO(std::string_view data);

// One PEM block. The decoded bytes may be key material, so they are wiped
// when the block is destroyed.
struct PEMBlock {
  std::string Type;   // "CERTIFICATE", "PRIVATE KEY", ...
  std::string Bytes;  // the decoded contents

  PEMBlock() = default;
  PEMBlock(const PEMBlock&) = default;
  PEMBlock(PEMBlock&&) noexcept = default;
  PEMBlock& operator=(const PEMBlock&) = default;
  PEMBlock& operator=(PEMBlock&&) noexcept = default;
  ~PEMBlock();
};

// Reads the next PEM block from `bio` into `out` (text before it is skipped;
// headers are dropped). False at the end of the input or when what follows is
// not a well-formed block; the OpenSSL error queue is then cleared.
bool ReadPEMBlock(BIO* bio, PEMBlock* out);

// The first PEM block of `data` (text before it is skipped), or nothing when
// there is none or it does not decode.
std::optional<PEMBlock> DecodePEMBlock(std::string_view data);

}  // namespace orv::secsh

// The first PEM block of a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::https {

struct PEMBlock {
  std::string Type;   // "CERTIFICATE", "PRIVATE KEY", ...
  std::string Bytes;  // the decoded contents
};

// The first PEM block of `data` (text before it is skipped), or nothing when
// there is none or it does not decode.
std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view data);

}  // namespace orv::https

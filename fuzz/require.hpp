// Property checks of the fuzz targets: a failed one prints what failed and
// the input (escaped byte by byte) and aborts, which libFuzzer reports as a
// crash with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv::fuzz {

inline void Require(bool ok, const char* what, const std::string& input) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace orv::fuzz

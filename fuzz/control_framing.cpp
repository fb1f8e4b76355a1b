// Fuzz target of the control-message framing (extenderutil/framing.hpp).
//
// Checked for every input:
//   - inputs of fewer than 5 bytes fail with "EOF" (0 or 1 byte) or
//     "unexpected EOF" (2 to 4 bytes);
//   - a successful parse yields the type byte and exactly the declared number
//     of bytes that follow the 5-byte head (never more than size - 5); a
//     failure is "Truncated message" exactly when the declared length exceeds
//     the bytes that follow, and leaves the input untouched;
//   - framing the parsed type and payload gives back the consumed prefix, and
//     framing the whole input as a payload parses back to type and input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extenderutil/framing.hpp"

namespace {

using orv::Error;

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "control framing fuzz: %s\ninput (%zu bytes): ", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

uint32_t declaredLength(const std::string& s) {
  return (uint32_t(uint8_t(s[1])) << 24) | (uint32_t(uint8_t(s[2])) << 16) | (uint32_t(uint8_t(s[3])) << 8) |
         uint32_t(uint8_t(s[4]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::extenderutil;
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string framed = input;
  uint8_t type = 0xA5;
  const Error err = ParseControlMessage(framed, type);

  if (size < 5) {
    const Error& want = size <= 1 ? orv::ErrEOF() : orv::ErrUnexpectedEOF();
    if (err != want) Fail("short input: wrong end-of-input error", input);
    if (type != 0xA5) Fail("short input: type written", input);
    if (framed != input) Fail("short input: input changed", input);
  } else {
    const uint32_t n = declaredLength(input);
    if (n > size - 5) {
      if (!err || err.Text() != "Truncated message") Fail("oversized length not reported as truncated", input);
      if (framed != input) Fail("failed parse changed the input", input);
    } else {
      if (err) Fail("well-formed message rejected", input);
      if (type != uint8_t(input[0])) Fail("wrong type", input);
      if (framed.size() != n || framed.size() > size - 5) Fail("payload length is not the declared length", input);
      if (framed.compare(0, std::string::npos, input, 5, n) != 0)
        Fail("payload is not the bytes after the head", input);
      if (FrameControlMessage(type, framed) != input.substr(0, 5 + n)) Fail("re-framing differs from the input", input);
    }
  }

  // Any payload survives a frame/parse round trip, whatever follows it.
  const uint8_t t = size ? uint8_t(input[size - 1]) : 0;
  std::string wire = FrameControlMessage(t, input);
  if (wire.size() != size + 5) Fail("framed size is not payload + 5", input);
  wire.append(input, 0, size / 2);  // trailing bytes are ignored
  uint8_t gotType = ~t;
  if (ParseControlMessage(wire, gotType)) Fail("framed message does not parse", input);
  if (gotType != t || wire != input) Fail("frame/parse round trip changed type or payload", input);
  return 0;
}

/*
 * Converts between a type with its payload and the byte string of a control message; the two
 * functions are inverses for payloads whose size fits in 32 bits.
 */
#include "extenderutil/framing.hpp"

#include <cstring>

namespace orv::extenderutil {

std::string FrameControlMessage(uint8_t type, std::string_view payload) {
  std::string buf;
  buf.resize(5 + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  buf[0] = static_cast<char>(type);
  // Narrowing keeps the low byte of each shift, highest byte first: a 258-byte payload gives 0, 0,
  // 1, 2.
  buf[1] = static_cast<char>(n >> 24);
  buf[2] = static_cast<char>(n >> 16);
  buf[3] = static_cast<char>(n >> 8);
  buf[4] = static_cast<char>(n);
  if (!payload.empty()) std::memcpy(buf.data() + 5, payload.data(), payload.size());
  return buf;
}

Error ParseControlMessage(std::string& framed, uint8_t& type) {
  if (framed.size() < 5) return framed.size() <= 1 ? ErrEOF() : ErrUnexpectedEOF();
  type = static_cast<uint8_t>(framed[0]);
  // Going through uint8_t keeps a negative char from sign-extending into the higher bits.
  const uint32_t n = (uint32_t(uint8_t(framed[1])) << 24) | (uint32_t(uint8_t(framed[2])) << 16) |
                     (uint32_t(uint8_t(framed[3])) << 8) | uint32_t(uint8_t(framed[4]));
  // The size is at least 5 here, so the subtraction cannot wrap. The type has already been written
  // when this fails.
  if (n > framed.size() - 5) return Error::New("Truncated message");
  framed.erase(0, 5);
  framed.resize(n);
  return Error();
}

}  // namespace orv::extenderutil

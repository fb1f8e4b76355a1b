// Framing of the agent's control messages: a type byte and a 4-byte
// big-endian payload length before the payload. Pure byte handling, kept apart
// from the transport so that it can be built and tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "misc/error.hpp"

namespace orv::extenderutil {

// The most payload a data message carries (one read of a relay, one UDP
// datagram), and the largest message a data WebSocket takes: that payload in
// a UDP datagram record (version, flow key and lengths), with room for a
// flow key of about 1 KiB. A larger message ends the relay.
inline constexpr size_t kMaxDataPayload = 65536;
inline constexpr size_t kDataMessageMax = kMaxDataPayload + 1024;

// Frames a control message: type byte, big-endian payload length, payload.
std::string FrameControlMessage(uint8_t type, std::string_view payload);
// Splits a framed control message into type and payload (the payload is the
// declared length; bytes after it are ignored). On success `framed` holds the
// payload; on failure it is left as it was. Fewer than 5 bytes fail with
// "EOF" (0 or 1 byte) or "unexpected EOF" (2 to 4 bytes); a declared length
// beyond the bytes that follow fails with "Truncated message".
Error ParseControlMessage(std::string& framed, uint8_t& type);

}  // namespace orv::extenderutil

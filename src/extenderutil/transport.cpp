#include "extenderutil/transport.hpp"

#include <cstring>

#include "misc/format.hpp"

namespace orv::extenderutil {

using wstransport::MessageType;

std::string FrameControlMessage(uint8_t type, std::string_view payload) {
  std::string buf;
  buf.resize(5 + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  buf[0] = static_cast<char>(type);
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
  const uint32_t n = (uint32_t(uint8_t(framed[1])) << 24) | (uint32_t(uint8_t(framed[2])) << 16) |
                     (uint32_t(uint8_t(framed[3])) << 8) | uint32_t(uint8_t(framed[4]));
  if (n > framed.size() - 5) return Error::New("Truncated message");
  framed.erase(0, 5);
  framed.resize(n);
  return Error();
}

ExtenderTransport::ExtenderTransport(netx::WsStreamPtr ws, wstransport::Strand strand, std::string remoteAddr)
    : ws_(wstransport::WsTransport::New(std::move(ws), std::move(strand), std::move(remoteAddr), true)) {}

awaitable<Error> ExtenderTransport::WriteControlMessage(uint8_t type, std::string_view payload) {
  const std::string buf = FrameControlMessage(type, payload);
  co_return co_await ws_->WriteMessage(MessageType::Binary, buf);
}

awaitable<ControlMessage> ExtenderTransport::ReadControlMessage() {
  ControlMessage out;
  auto r = co_await ws_->ReadMessage();
  if (r.err) {
    out.err = r.err;
    co_return out;
  }
  if (r.type != MessageType::Binary) {
    out.err = Errorf("Unexpected websocket message type %v", static_cast<int>(r.type));
    co_return out;
  }
  out.err = ParseControlMessage(r.data, out.type);
  if (!out.err) out.payload = std::move(r.data);
  co_return out;
}

awaitable<Error> ExtenderTransport::WriteDataMessage(std::string_view data) {
  co_return co_await ws_->WriteMessage(MessageType::Binary, data);
}

awaitable<DataMessage> ExtenderTransport::ReadDataMessage() {
  DataMessage out;
  auto r = co_await ws_->ReadMessage();
  if (r.err) {
    out.err = r.err;
    co_return out;
  }
  if (r.type != MessageType::Binary) {
    out.err = Errorf("Unexpected websocket message type %v", static_cast<int>(r.type));
    co_return out;
  }
  out.data = std::move(r.data);
  co_return out;
}

awaitable<Error> ExtenderTransport::CloseWrite() { co_return co_await ws_->SendEOF(); }
awaitable<Error> ExtenderTransport::Close() { co_return co_await ws_->Close(); }
awaitable<void> ExtenderTransport::SetKeepalive(std::chrono::nanoseconds interval) {
  co_await ws_->SetKeepalive(interval);
}
awaitable<void> ExtenderTransport::SetReadDeadline(platform::TimePoint t) { co_await ws_->SetReadDeadline(t); }
awaitable<void> ExtenderTransport::SetWriteDeadline(platform::TimePoint t) { co_await ws_->SetWriteDeadline(t); }
awaitable<void> ExtenderTransport::SetDeadline(platform::TimePoint t) {
  co_await ws_->SetWriteDeadline(t);
  co_await ws_->SetReadDeadline(t);
}

}  // namespace orv::extenderutil

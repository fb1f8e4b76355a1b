#include "extenderutil/transport.hpp"

#include "misc/format.hpp"

namespace orv::extenderutil {

using wstransport::MessageType;

ExtenderTransport::ExtenderTransport(netx::WsStreamPtr ws, wstransport::Strand strand, std::string remoteAddr)
    : ws_(wstransport::WsTransport::New(std::move(ws), std::move(strand), std::move(remoteAddr), true)) {}

awaitable<Error> ExtenderTransport::WriteControlMessage(uint8_t type, std::string_view payload) {
  // The framed copy lives in the coroutine frame until the write has finished, so the view handed
  // to the transport stays valid. The payload itself must stay alive until this coroutine has
  // started and copied it.
  const std::string buf = FrameControlMessage(type, payload);
  co_return co_await ws_->WriteMessage(MessageType::Binary, buf);
}

awaitable<ControlMessage> ExtenderTransport::ReadControlMessage() {
  DataMessage m = co_await ReadDataMessage();
  ControlMessage out;
  // A read error takes precedence and skips parsing. Parsing strips the header from m.data in
  // place, so what is moved out below is the payload alone. The type is meaningful only when err
  // is empty.
  out.err = m.err ? std::move(m.err) : ParseControlMessage(m.data, out.type);
  if (!out.err) out.payload = std::move(m.data);
  co_return out;
}

// The bytes are not copied here, so the caller keeps them alive until the awaited write completes.
awaitable<Error> ExtenderTransport::WriteDataMessage(std::string_view data) {
  co_return co_await ws_->WriteMessage(MessageType::Binary, data);
}

awaitable<Error> ExtenderTransport::WriteDataMessages(std::span<const std::string_view> data) {
  co_return co_await ws_->WriteMessages(MessageType::Binary, data);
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

awaitable<Error> ExtenderTransport::ReadDataMessageInto(boost::beast::flat_buffer& buf) {
  auto r = co_await ws_->ReadMessageInto(buf);
  if (r.err) co_return r.err;
  if (r.type != MessageType::Binary) {
    // Drops the rejected text message so that the caller cannot relay it as data.
    buf.clear();
    co_return Errorf("Unexpected websocket message type %v", static_cast<int>(r.type));
  }
  co_return Error();
}

awaitable<Error> ExtenderTransport::CloseWrite() { co_return co_await ws_->SendEOF(); }
awaitable<Error> ExtenderTransport::Close(int code) { co_return co_await ws_->Close(code); }
awaitable<void> ExtenderTransport::SetKeepalive(std::chrono::nanoseconds interval) {
  co_await ws_->SetKeepalive(interval);
}
awaitable<void> ExtenderTransport::SetReadDeadline(platform::Deadline t) { co_await ws_->SetReadDeadline(t); }
awaitable<void> ExtenderTransport::SetWriteDeadline(platform::Deadline t) { co_await ws_->SetWriteDeadline(t); }
awaitable<void> ExtenderTransport::SetWriteTimeout(std::chrono::nanoseconds d) { co_await ws_->SetWriteTimeout(d); }
awaitable<void> ExtenderTransport::SetDeadline(platform::Deadline t) {
  co_await ws_->SetWriteDeadline(t);
  co_await ws_->SetReadDeadline(t);
}

}  // namespace orv::extenderutil

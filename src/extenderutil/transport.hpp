// The agent's framing on a WebSocket transport: control messages carry a
// type byte and a 4-byte big-endian length before their payload; data
// messages are raw bytes. Every ExtenderTransport uses the end-of-stream
// marker.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "extenderutil/framing.hpp"
#include "misc/error.hpp"
#include "wstransport/wstransport.hpp"

namespace orv::extenderutil {

struct ControlMessage {
  uint8_t type = 0;
  std::string payload;
  Error err;
};

struct DataMessage {
  std::string data;
  Error err;
};

class ExtenderTransport {
 public:
  ExtenderTransport(netx::WsStreamPtr ws, wstransport::Strand strand, std::string remoteAddr);

  awaitable<Error> WriteControlMessage(uint8_t type, std::string_view payload);
  awaitable<ControlMessage> ReadControlMessage();
  awaitable<Error> WriteDataMessage(std::string_view data);
  // Several data messages sent together (see WsTransport::WriteMessages).
  awaitable<Error> WriteDataMessages(std::span<const std::string_view> data);
  awaitable<DataMessage> ReadDataMessage();
  // Reads the next data message into `buf` (cleared first; its storage is
  // reused): the relay's way, with no allocation per message.
  awaitable<Error> ReadDataMessageInto(boost::beast::flat_buffer& buf);
  // Whether bytes of a next message have been read from the socket already
  // (on the transport's executor only).
  bool InputBuffered() const { return ws_->InputBuffered(); }
  bool InputReadyNow() { return ws_->InputReadyNow(); }
  bool EOFMarkerReceived() const { return ws_->EOFMarkerReceived(); }
  awaitable<Error> CloseWrite();
  // `code`: see WsTransport::Close.
  awaitable<Error> Close(int code = 0);
  awaitable<void> SetKeepalive(std::chrono::nanoseconds interval);
  awaitable<void> SetReadDeadline(platform::Deadline t);
  awaitable<void> SetWriteDeadline(platform::Deadline t);
  awaitable<void> SetDeadline(platform::Deadline t);
  // See WsTransport::SetWriteTimeout.
  awaitable<void> SetWriteTimeout(std::chrono::nanoseconds d);
  bool WriteStalled() const { return ws_->WriteStalled(); }
  const std::string& RemoteAddr() const { return ws_->RemoteAddr(); }
  std::string LocalAddr() const { return ws_->LocalAddr(); }
  const wstransport::Strand& GetStrand() const { return ws_->GetStrand(); }
  const std::shared_ptr<wstransport::WsTransport>& Ws() const { return ws_; }

 private:
  std::shared_ptr<wstransport::WsTransport> ws_;
};

}  // namespace orv::extenderutil

// A WebSocket connection to the server with serialised reads and writes, an
// end-of-stream marker (the text message "EOF") that gives WebSocket
// connections a TCP-like half-close, a keep-alive that closes a silent
// connection, and an orderly close.
//
// Every operation runs on the transport's executor (one I/O context, run by
// one thread); callers on other executors are moved there for the duration of
// the call.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "misc/error.hpp"
#include "netx/ws.hpp"
#include "platform/async_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace orv::wstransport {

// WebSocket message types, numbered as the protocol's opcodes.
// Pongs are never written here: the WebSocket layer answers pings itself.
enum class MessageType : int { Text = 1, Binary = 2, Close = 8, Ping = 9 };

struct [[nodiscard]] ReadResult {
  MessageType type = MessageType::Binary;
  std::string data;
  Error err;
};

// The executor a transport lives on: one I/O context run by one thread, so it
// serialises what runs on it like a strand does.
using Strand = platform::IoExec;

// An orderly end of reading: the peer's end-of-stream marker, or a close with
// code 1000, 1001 or 1006.
bool IsOrderlyEnd(const Error& e);

class KeepAliveHandler;

class WsTransport : public std::enable_shared_from_this<WsTransport> {
 public:
  // `ws` must have been opened on `strand`.
  static std::shared_ptr<WsTransport> New(netx::WsStreamPtr ws, Strand strand, std::string remoteAddr, bool eofSupport);
  ~WsTransport();

  awaitable<Error> WriteMessage(MessageType type, std::string_view data);
  // Data messages of `type`, one frame each, encrypted together and sent
  // with one call (the storage of `data` must outlive the call).
  awaitable<Error> WriteMessages(MessageType type, std::span<const std::string_view> data);
  awaitable<ReadResult> ReadMessage();
  // Reads the next message into `buf`, which is cleared first: its storage
  // is reused from message to message and never zero-filled.
  // ReadResult::data stays empty.
  awaitable<ReadResult> ReadMessageInto(boost::beast::flat_buffer& buf);
  awaitable<Error> SendEOF();
  // Closes with an empty close frame, or with `code` (1001: going away)
  // when it is not zero.
  awaitable<Error> Close(int code = 0);
  // Stops the current keep-alive handler and, when `interval` is not zero,
  // starts a new one with that timeout.
  awaitable<void> SetKeepalive(std::chrono::nanoseconds interval);
  // Reads (writes) after `t` fail and close the connection; a zero time
  // removes the deadline.
  awaitable<void> SetReadDeadline(platform::Deadline t);
  awaitable<void> SetWriteDeadline(platform::Deadline t);
  // Bounds every message write from the moment it has its turn: a write the
  // connection has not taken within `d` means a peer that does not read, and
  // the connection is closed under it (the write fails with "i/o timeout");
  // every write waiting behind it then fails at once, and reads end as after
  // Close. Zero (the default): no bound beyond SetWriteDeadline's.
  awaitable<void> SetWriteTimeout(std::chrono::nanoseconds d);
  // Whether a write outlasted the write timeout and so ended the connection.
  bool WriteStalled() const { return stalled_.load(); }

  // Whether bytes read from the socket wait to be decoded (executor only).
  bool InputBuffered() const { return ws_->next_layer().HasBufferedInput(); }
  // InputBuffered, or else the socket's bytes are read ahead now if it has
  // any (never waits; executor only).
  bool InputReadyNow() { return ws_->next_layer().InputReadyNow(); }
  // Whether the end of input was the peer's "EOF" marker rather than its
  // close frame (executor only).
  bool EOFMarkerReceived() const { return eof_; }

  const std::string& RemoteAddr() const { return remoteAddr_; }
  std::string LocalAddr() const;
  const Strand& GetStrand() const { return strand_; }

  // Updates the keep-alive handler's last sign of life (strand only).
  void notifyAlive();

 private:
  friend class KeepAliveHandler;
  WsTransport(netx::WsStreamPtr ws, Strand strand, std::string remoteAddr, bool eofSupport);

  // Runs `op` on the strand (directly when already there).
  template <class T, class F>
  awaitable<T> onStrand(F op);

  awaitable<Error> writeImpl(MessageType type, std::span<const std::string_view> data);
  template <class DynamicBuffer>
  awaitable<ReadResult> readImpl(DynamicBuffer& buf);
  awaitable<Error> closeImpl(int code);
  // Closes the socket (once); whatever waits on it ends.
  Error closeSocket();
  awaitable<void> discard();
  void stopKeepAliveLocked();

  netx::WsStreamPtr ws_;
  Strand strand_;
  std::string remoteAddr_;
  std::string localAddr_;
  bool eofSupported_;
  bool eof_ = false;      // the peer's "EOF" has been read
  bool eofSent_ = false;  // our "EOF" has been sent; no more writes
  bool socketClosed_ = false;
  bool closing_ = false;  // Close has begun
  std::atomic<bool> stalled_{false};
  platform::AsyncMutex writeM_;
  platform::AsyncMutex readM_;
  std::shared_ptr<KeepAliveHandler> ka_;
  platform::Deadline readDeadline_{};
  platform::Deadline writeDeadline_{};
  std::chrono::nanoseconds writeTimeout_{0};
};

// How long Close waits for the write path (a write in progress, then its own
// close frame) and then for the peer's close frame: a peer that stops reading
// holds a Close for about twice this at most.
inline constexpr std::chrono::seconds kCloseWriteDeadline{1};

// Pings the peer every half timeout; closes the transport when nothing was
// heard from the peer for longer than the timeout. The ping is written by a
// task of its own, so a write stuck on a peer that stopped reading never
// delays the silence check; while one ping waits no other is queued.
class KeepAliveHandler : public std::enable_shared_from_this<KeepAliveHandler> {
 public:
  KeepAliveHandler(std::shared_ptr<WsTransport> trans, std::chrono::nanoseconds timeout);
  void UpdateLastResponseTime();
  // Asks the handler to stop (never waits).
  void Stop();
  awaitable<void> run();

 private:
  // Waits half the timeout; false when asked to stop.
  awaitable<bool> waitHalf();
  // Writes one ping; a failure closes the transport and stops the handler.
  awaitable<void> ping();

  std::weak_ptr<WsTransport> trans_;
  std::chrono::nanoseconds timeout_;
  platform::Deadline lastResponse_;
  bool terminate_ = false;
  bool pinging_ = false;  // a ping write is in progress
  asio::steady_timer terminateTimer_;
};

}  // namespace orv::wstransport

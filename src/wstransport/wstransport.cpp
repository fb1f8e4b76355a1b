#include "wstransport/wstransport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "logging/logging.hpp"
#include "netx/dial.hpp"

namespace orv::wstransport {
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

const Error& errClosedForWriting() {
  static const Error e = Error::New("transport is already closed for writing");
  return e;
}

// What a read returns once Close has begun.
const Error& errClosedHere() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

}  // namespace

bool IsOrderlyEnd(const Error& e) {
  const int code = e.CloseCode();
  return e.Is(ErrEOF()) || e.Is(errClosedHere()) || code == 1000 || code == 1001 || code == 1006;
}

std::shared_ptr<WsTransport> WsTransport::New(netx::WsStreamPtr ws, Strand strand, std::string remoteAddr,
                                              bool eofSupport) {
  return std::shared_ptr<WsTransport>(
      new WsTransport(std::move(ws), std::move(strand), std::move(remoteAddr), eofSupport));
}

WsTransport::WsTransport(netx::WsStreamPtr ws, Strand strand, std::string remoteAddr, bool eofSupport)
    : ws_(std::move(ws)),
      strand_(std::move(strand)),
      remoteAddr_(std::move(remoteAddr)),
      eofSupported_(eofSupport),
      writeM_(strand_),
      readM_(strand_) {
  localAddr_ = netx::LocalAddrText(boost::beast::get_lowest_layer(*ws_));
  // Pings are answered by the WebSocket layer itself with a pong carrying the
  // same payload; a pong from the peer is a sign of life.
  ws_->control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) notifyAlive();
  });
}

WsTransport::~WsTransport() = default;

std::string WsTransport::LocalAddr() const { return localAddr_; }

template <class T, class F>
awaitable<T> WsTransport::onStrand(F op) {
  // A coroutine on the transport's thread goes on directly (its context has
  // only that thread); any other one is moved there for the call.
  if (strand_.running_in_this_thread()) co_return co_await op();
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

void WsTransport::notifyAlive() {
  if (ka_) ka_->UpdateLastResponseTime();
}

awaitable<Error> WsTransport::WriteMessage(MessageType type, std::string_view data) {
  co_return co_await WriteMessages(type, std::span<const std::string_view>(&data, 1));
}

awaitable<Error> WsTransport::WriteMessages(MessageType type, std::span<const std::string_view> data) {
  auto self = shared_from_this();
  co_return co_await onStrand<Error>([self, type, data]() { return self->writeImpl(type, data); });
}

awaitable<Error> WsTransport::writeImpl(MessageType type, std::span<const std::string_view> data) {
  if (!co_await writeM_.Lock()) co_return Error::New("write cancelled");
  platform::AsyncMutex::Guard g(&writeM_);
  if (eofSent_) co_return errClosedForWriting();
  if (socketClosed_) co_return Error::New("websocket: close sent");

  boost::system::error_code ec;
  auto doWrite = [&]() -> awaitable<boost::system::error_code> {
    switch (type) {
      case MessageType::Ping: {
        const std::string_view p = data.empty() ? std::string_view() : data.front();
        auto [e] = co_await ws_->async_ping(websocket::ping_data(p.data(), std::min<size_t>(p.size(), 125)),
                                            use_nothrow);
        co_return e;
      }
      case MessageType::Close: {
        // an empty close frame, then the peer's close: both within the
        // write deadline Close has set
        asio::steady_timer t(strand_, kCloseWriteDeadline);
        auto r = co_await (ws_->async_close(websocket::close_reason{}, use_nothrow) || t.async_wait(use_nothrow));
        if (r.index() == 0) co_return std::get<0>(std::get<0>(r));
        co_return boost::system::error_code();
      }
      default: {
        // A data message is one frame, written by the TLS stream directly
        // (framed and masked in one pass, no buffer kept between messages).
        // Control frames the WebSocket layer writes itself (pongs, close) are
        // written whole as well, so the two never interleave.
        if (!ws_->is_open()) co_return boost::system::error_code(websocket::error::closed);
        auto [e, n] = co_await ws_->next_layer().async_write_frames(type == MessageType::Binary ? 2 : 1, data,
                                                                    use_nothrow);
        co_return e;
      }
    }
  };
  // The write's deadline: the one set, or its turn plus the write timeout
  // when that comes first (a stall, which ends the connection).
  platform::Deadline until = type == MessageType::Close ? platform::Deadline{} : writeDeadline_;
  bool stall = false;
  if (type != MessageType::Close && writeTimeout_ > std::chrono::nanoseconds::zero()) {
    const platform::Deadline t = platform::Mono() + writeTimeout_;
    if (until == platform::Deadline{} || t < until) {
      until = t;
      stall = true;
    }
  }
  if (until != platform::Deadline{}) {
    // An abandoned write leaves its frame whole in the stream's output (only
    // the wait for room is given up), so the stream stays consistent.
    auto r = co_await (doWrite() || platform::Sleep(platform::Until(until)));
    if (r.index() == 1) {
      if (!stall) co_return Error::New("i/o timeout");
      // The peer has not taken this message within the write timeout: the
      // connection ends here, and with it every write waiting for its turn.
      stalled_ = true;
      closing_ = true;
      stopKeepAliveLocked();
      (void)closeSocket();
      co_return Error::New("write tcp " + localAddr_ + "->" + remoteAddr_ + ": i/o timeout");
    }
    ec = std::get<0>(r);
  } else {
    ec = co_await doWrite();
  }
  if (ec) {
    if (ec == websocket::error::closed) co_return Error::New("websocket: close sent");
    co_return netx::WsReadError(ec, *ws_);
  }
  co_return Error();
}

awaitable<ReadResult> WsTransport::ReadMessage() {
  auto self = shared_from_this();
  co_return co_await onStrand<ReadResult>([self]() -> awaitable<ReadResult> {
    std::string data;
    auto buf = asio::dynamic_buffer(data, self->ws_->read_message_max());
    ReadResult r = co_await self->readImpl(buf);
    if (!r.err) r.data = std::move(data);
    co_return r;
  });
}

awaitable<ReadResult> WsTransport::ReadMessageInto(boost::beast::flat_buffer& buf) {
  auto self = shared_from_this();
  co_return co_await onStrand<ReadResult>([self, &buf]() -> awaitable<ReadResult> {
    buf.clear();
    ReadResult r = co_await self->readImpl(buf);
    if (r.err) buf.clear();
    co_return r;
  });
}

template <class DynamicBuffer>
awaitable<ReadResult> WsTransport::readImpl(DynamicBuffer& buf) {
  ReadResult out;
  if (!co_await readM_.Lock()) {
    out.err = Error::New("read cancelled");
    co_return out;
  }
  platform::AsyncMutex::Guard g(&readM_);
  if (eofSupported_ && eof_) {
    out.err = ErrEOF();
    co_return out;
  }
  boost::system::error_code ec;
  size_t n = 0;
  if (readDeadline_ != platform::Deadline{}) {
    auto r = co_await (ws_->async_read(buf, use_nothrow) || platform::Sleep(platform::Until(readDeadline_)));
    if (r.index() == 1) {
      notifyAlive();
      // the read was abandoned, which has closed the connection
      out.err = Error::New("read tcp " + localAddr_ + "->" + remoteAddr_ + ": i/o timeout");
      co_return out;
    }
    std::tie(ec, n) = std::get<0>(r);
  } else {
    std::tie(ec, n) = co_await ws_->async_read(buf, use_nothrow);
  }
  notifyAlive();
  if (ec) {
    out.err = closing_ ? errClosedHere() : netx::WsReadError(ec, *ws_);
    co_return out;
  }
  out.type = ws_->got_text() ? MessageType::Text : MessageType::Binary;
  if (eofSupported_ && out.type == MessageType::Text && n == 3 && buf.size() == 3) {
    char text[3];
    asio::buffer_copy(asio::buffer(text), buf.data());
    if (std::string_view(text, 3) == "EOF") {
      eof_ = true;
      asio::co_spawn(
          strand_, [self = shared_from_this()]() { return self->discard(); }, orv::detached);
      out.err = ErrEOF();
    }
  }
  co_return out;
}

// Keeps reading and dropping messages after the peer's end of stream, so
// that pongs and the close frame are still processed.
awaitable<void> WsTransport::discard() {
  std::string sink;
  for (;;) {
    sink.clear();
    auto buf = asio::dynamic_buffer(sink, ws_->read_message_max());
    auto [ec, n] = co_await ws_->async_read(buf, use_nothrow);
    notifyAlive();
    if (ec) break;
  }
  logging::HalcorTrace(5, "websocket message discarder exiting");
}

awaitable<Error> WsTransport::SendEOF() {
  if (!eofSupported_) co_return Error::New("transport does not support SendEOF");
  auto self = shared_from_this();
  co_return co_await onStrand<Error>([self]() -> awaitable<Error> {
    if (!co_await self->writeM_.Lock()) co_return Error::New("write cancelled");
    platform::AsyncMutex::Guard g(&self->writeM_);
    if (self->eofSent_) co_return errClosedForWriting();
    self->eofSent_ = true;
    if (!self->ws_->is_open()) co_return Error::New("websocket: close sent");
    auto [ec, n] = co_await self->ws_->next_layer().async_write_frame(1, "EOF", use_nothrow);
    if (ec) co_return netx::WsReadError(ec, *self->ws_);
    co_return Error();
  });
}

void WsTransport::stopKeepAliveLocked() {
  if (ka_) {
    ka_->Stop();
    ka_.reset();
  }
}

awaitable<void> WsTransport::SetKeepalive(std::chrono::nanoseconds interval) {
  auto self = shared_from_this();
  co_await onStrand<void>([self, interval]() -> awaitable<void> {
    self->stopKeepAliveLocked();
    if (interval != std::chrono::nanoseconds::zero()) {
      self->ka_ = std::make_shared<KeepAliveHandler>(self, interval);
      asio::co_spawn(
          self->strand_, [ka = self->ka_]() { return ka->run(); }, orv::detached);
    }
    co_return;
  });
}

awaitable<void> WsTransport::SetReadDeadline(platform::Deadline t) {
  auto self = shared_from_this();
  co_await onStrand<void>([self, t]() -> awaitable<void> {
    self->readDeadline_ = t;
    co_return;
  });
}

awaitable<void> WsTransport::SetWriteDeadline(platform::Deadline t) {
  auto self = shared_from_this();
  co_await onStrand<void>([self, t]() -> awaitable<void> {
    self->writeDeadline_ = t;
    co_return;
  });
}

awaitable<void> WsTransport::SetWriteTimeout(std::chrono::nanoseconds d) {
  auto self = shared_from_this();
  co_await onStrand<void>([self, d]() -> awaitable<void> {
    self->writeTimeout_ = d;
    co_return;
  });
}

awaitable<Error> WsTransport::Close(int code) {
  auto self = shared_from_this();
  co_return co_await onStrand<Error>([self, code]() { return self->closeImpl(code); });
}

awaitable<Error> WsTransport::closeImpl(int code) {
  closing_ = true;
  stopKeepAliveLocked();
  // The close frame goes through the write path: it waits for a write in
  // progress and is refused after our end-of-stream marker. A peer that has
  // stopped reading holds that write for ever, so the wait for the write path
  // has a deadline; once it has passed, the socket is closed under the stuck
  // write, which ends it. Writing the frame also waits (up to the same time)
  // for the peer's close frame.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWriteDeadline;
  if (co_await writeM_.LockUntil(deadline)) {
    platform::AsyncMutex::Guard g(&writeM_);
    if (!eofSent_ && !socketClosed_) {
      asio::steady_timer t(strand_, kCloseWriteDeadline);
      const websocket::close_reason reason = code ? websocket::close_reason(static_cast<websocket::close_code>(code))
                                                  : websocket::close_reason{};
      (void)co_await (ws_->async_close(reason, use_nothrow) || t.async_wait(use_nothrow));
    }
  } else {
    logging::Debugf("websocket close: a write did not finish within %v, closing the connection", kCloseWriteDeadline);
  }
  co_return closeSocket();
}

Error WsTransport::closeSocket() {
  if (socketClosed_) return Error::New("close: use of closed network connection");
  socketClosed_ = true;
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(*ws_).shutdown(asio::socket_base::shutdown_both, ec);
  boost::beast::get_lowest_layer(*ws_).close(ec);
  if (ec) return Error::New("close: " + netx::ErrorText(ec));
  return Error();
}

// ---------------------------------------------------------------- keep-alive

KeepAliveHandler::KeepAliveHandler(std::shared_ptr<WsTransport> trans, std::chrono::nanoseconds timeout)
    : trans_(trans), timeout_(timeout), terminateTimer_(trans->GetStrand(), asio::steady_timer::time_point::max()) {}

void KeepAliveHandler::UpdateLastResponseTime() { lastResponse_ = platform::Mono(); }

void KeepAliveHandler::Stop() {
  terminate_ = true;
  terminateTimer_.cancel();
}

awaitable<bool> KeepAliveHandler::waitHalf() {
  if (terminate_) co_return false;
  auto r = co_await (platform::Sleep(timeout_ / 2) || terminateTimer_.async_wait(use_nothrow));
  co_return !terminate_ && r.index() == 0;
}

awaitable<void> KeepAliveHandler::ping() {
  auto trans = trans_.lock();
  if (!trans) co_return;
  Error err = co_await trans->WriteMessage(MessageType::Ping, "keepalive");
  pinging_ = false;
  if (!err || terminate_) co_return;
  if (!IsOrderlyEnd(err)) logging::Errorf("Keepalive error: %v", err);
  Stop();
  (void)co_await trans->Close();  // ending: a failed close changes nothing
}

awaitable<void> KeepAliveHandler::run() {
  auto self = shared_from_this();
  logging::Debugf("Keepalive handler starting, timeout %v", timeout_);
  if (co_await waitHalf()) {
    lastResponse_ = platform::Mono();
    for (;;) {
      auto trans = trans_.lock();
      if (!trans) break;
      // a ping still waiting for the socket is not followed by another
      if (!pinging_) {
        pinging_ = true;
        asio::co_spawn(
            trans->GetStrand(), [self] { return self->ping(); }, orv::detached);
      }
      trans.reset();
      if (!co_await waitHalf()) break;
      if (platform::Mono() - lastResponse_ <= timeout_) continue;
      logging::Infof("Keepalive handler closing connection");
      if (auto t = trans_.lock()) (void)co_await t->Close();  // ending: a failed close changes nothing
      break;
    }
  }
  logging::Debugf("Keepalive handler exiting");
}

}  // namespace orv::wstransport

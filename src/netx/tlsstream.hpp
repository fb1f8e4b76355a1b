// A TLS stream on OpenSSL directly over a TCP socket, made for the relay's
// data path:
//   - reads go ahead from the socket into a buffer of the thread, lent to
//     the connection while it holds unread bytes, so a large WebSocket
//     message needs few system calls;
//   - a write (a whole WebSocket frame: header and payload) is encrypted into
//     one buffer and sent with one call; a small header shares the first
//     record with the payload instead of making a record of its own;
//   - nothing is buffered per connection while it is idle: output is staged
//     in a buffer of the thread and only what the socket did not take stays
//     with the connection until it is sent;
//   - an operation that can complete at once calls its handler at once, a
//     few deep at most (see finish).
// It meets Asio's AsyncStream requirements (Beast's WebSocket and HTTP code
// run over it). All operations of one stream must run on the thread of the
// socket's executor (one I/O context, one thread); one read and one write may
// be pending at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <sys/types.h>

#include "platform/asio.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orv::netx {

class TlsStream {
 public:
  using tcp = asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;
  using error_code = boost::system::error_code;

  TlsStream(tcp::socket sock, asio::ssl::context& ctx);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  const tcp::socket& next_layer() const noexcept { return sock_; }
  tcp::socket& lowest_layer() noexcept { return sock_; }
  SSL* native_handle() noexcept { return ssl_; }

  // Remembers sessions of this connection under `server` (for example
  // "host:port") and offers the newest one remembered for the same server,
  // settings and thread at the handshake: a later connection to the same
  // server resumes instead of making a full handshake. Client side, before
  // the handshake, on the stream's thread.
  void EnableSessionResumption(const std::string& server);
  // Whether the handshake resumed a session.
  bool SessionReused() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return asio::async_compose<Token, void(error_code)>(HandshakeOp{this, type}, token, sock_);
  }

  // Sends close_notify (the session stays resumable); does not wait for the
  // peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_compose<Token, void(error_code)>(ShutdownOp{this}, token, sock_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_compose<Token, void(error_code, size_t)>(ReadOp{this, first}, token, sock_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    size_t n = 0;
    error_code ec;
    beginWrite();
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b = *it;
      if (!encrypt(b.data(), b.size(), ec)) break;
      n += b.size();
    }
    endWrite(ec);
    return asio::async_compose<Token, void(error_code, size_t)>(WriteOp{this, ec, n}, token, sock_);
  }

  // Writes one whole WebSocket frame (FIN set) with `opcode` and `payload`:
  // masked with a fresh random key when this is the client side. The header
  // and the masked payload are encrypted together in one pass (no copy of
  // the payload beyond the masking one) and sent with one call. Completes
  // with the payload's size.
  template <class Token>
  auto async_write_frame(uint8_t opcode, std::string_view payload, Token&& token) {
    error_code ec;
    beginWrite();
    encryptFrame(opcode, payload, ec);
    endWrite(ec);
    return asio::async_compose<Token, void(error_code, size_t)>(WriteOp{this, ec, payload.size()}, token, sock_);
  }
  // Several whole frames, each as async_write_frame makes it, encrypted
  // together and sent with one call.
  template <class Token>
  auto async_write_frames(uint8_t opcode, std::span<const std::string_view> payloads, Token&& token) {
    error_code ec;
    size_t n = 0;
    beginWrite();
    for (const std::string_view p : payloads) {
      encryptFrame(opcode, p, ec);
      if (ec) break;
      n += p.size();
    }
    endWrite(ec);
    return asio::async_compose<Token, void(error_code, size_t)>(WriteOp{this, ec, n}, token, sock_);
  }
  bool IsClient() const { return ssl_ && SSL_is_server(ssl_) == 0; }

  // Whether bytes read from the socket wait to be decrypted or taken.
  bool HasBufferedInput() const { return inOff_ < inLen_ || (ssl_ && SSL_has_pending(ssl_) == 1); }
  // HasBufferedInput, or else whatever the socket holds now is read ahead
  // (one system call that never waits): whether a read would find input at
  // once (bytes, the end or an error).
  bool InputReadyNow();

  // Encrypted bytes waiting for room in the socket (back-pressure).
  size_t PendingOutput() const { return pending_.size() - pendingOff_; }

  // Ends the connection without a TLS goodbye (teardown after an error).
  void CloseSocket();
  // Queues close_notify and sends what the socket takes now (never waits).
  void ShutdownNow();

 private:
  enum class Step { Done, WantRead, WantWrite, Failed };

  // A handshake or read step; `ec` is set when Failed.
  Step handshakeStep(error_code& ec);
  Step readStep(void* p, size_t n, size_t& got, error_code& ec);
  Step shutdownStep(error_code& ec);
  // Encrypts `n` bytes as part of the current write (beginWrite/endWrite);
  // with `mask`, XORed with it (from byte `maskOff` of the key on).
  bool encrypt(const void* p, size_t n, error_code& ec, const uint8_t* mask = nullptr, size_t maskOff = 0);
  void encryptFrame(uint8_t opcode, std::string_view payload, error_code& ec);
  void beginWrite();
  void endWrite(error_code& ec);
  // Sends pending output; Done when none is left, WantWrite when the socket
  // is full, Failed on an error.
  Step flush(error_code& ec);
  // Hands what the last OpenSSL call produced to the socket; what it does
  // not take stays pending.
  void stageOutput(error_code& ec);
  error_code sslError(int ret);
  // What an OpenSSL call that did not succeed asks for: a wait, or the end
  // (with `ec` set).
  Step waitOrFail(int ret, error_code& ec);
  bool readyForIo(error_code& ec);

  friend struct TlsOutBio;
  friend struct TlsInBio;
  // Input for OpenSSL from the read-ahead buffer (refilled from the socket).
  int bioRead(char* out, size_t len, size_t* got);
  // One read of what the socket holds now into the read-ahead buffer (the
  // thread's spare one when the connection has none); recv's result, with
  // the end of input noted.
  ssize_t readAhead();
  void releaseInput();
  std::string* outTarget();

  // Completes a composed operation. One that completes inside its initiating
  // call (its bytes were already read ahead, or the socket took the whole
  // write) calls its handler there too, up to kInlineDepth such calls nested
  // on the thread; deeper ones go through the executor. A relay then reads
  // message after message without a round through the scheduler (and its
  // reactor poll) for each, while the stack stays bounded and other work on
  // the thread still gets its turn every few operations. The handlers are
  // Beast's composed operations and coroutines, which both allow this.
  template <class Self, class... A>
  static void finish(Self& self, bool inInitiation, A... a) {
    if (!inInitiation) return self.complete(a...);
    if (inlineDepth() < kInlineDepth) {
      struct Nested {
        Nested() { ++inlineDepth(); }
        ~Nested() { --inlineDepth(); }
      } nested;
      self.complete(a...);
      return;
    }
    auto ex = self.get_io_executor();
    asio::post(ex, [self = std::move(self), a...]() mutable { self.complete(a...); });
  }

  static constexpr int kInlineDepth = 8;
  static int& inlineDepth() {
    static thread_local int depth = 0;
    return depth;
  }

  struct HandshakeOp {
    TlsStream* s;
    asio::ssl::stream_base::handshake_type type;
    bool started = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      const bool first = !started;
      if (first) {
        started = true;
        s->setRole(type);
      } else if (ec) {
        return self.complete(ec);
      }
      const Step st = s->handshakeStep(ec);
      if (st == Step::Failed) return finish(self, first, ec);
      // what the handshake wrote goes out before we wait for the answer
      const Step f = s->flush(ec);
      if (f == Step::Failed) return finish(self, first, ec);
      if (f == Step::WantWrite) return s->sock_.async_wait(tcp::socket::wait_write, std::move(self));
      if (st == Step::Done) return finish(self, first, ec);
      return s->sock_.async_wait(tcp::socket::wait_read, std::move(self));
    }
  };

  struct ShutdownOp {
    TlsStream* s;
    bool started = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      const bool first = !started;
      if (first) {
        started = true;
        if (s->shutdownStep(ec) == Step::Failed) return finish(self, first, ec);
      } else if (ec) {
        return self.complete(ec);
      }
      const Step f = s->flush(ec);
      if (f == Step::WantWrite) return s->sock_.async_wait(tcp::socket::wait_write, std::move(self));
      finish(self, first, ec);
    }
  };

  struct ReadOp {
    TlsStream* s;
    asio::mutable_buffer buf;
    int state = 0;  // 0: start, 1: waited
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      const bool first = state == 0;
      state = 1;
      if (ec) return self.complete(ec, 0);
      if (buf.size() == 0) return finish(self, first, ec, size_t{0});
      size_t got = 0;
      const Step st = s->readStep(buf.data(), buf.size(), got, ec);
      switch (st) {
        case Step::WantRead: return s->sock_.async_wait(tcp::socket::wait_read, std::move(self));
        case Step::WantWrite: return s->sock_.async_wait(tcp::socket::wait_write, std::move(self));
        default: break;
      }
      finish(self, first, ec, got);
    }
  };

  struct WriteOp {
    TlsStream* s;
    error_code err;
    size_t n;
    int state = 0;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      const bool first = state == 0;
      state = 1;
      if (!ec) ec = err;
      if (!ec) {
        const Step f = s->flush(ec);
        if (f == Step::WantWrite) return s->sock_.async_wait(tcp::socket::wait_write, std::move(self));
      }
      finish(self, first, ec, ec ? size_t{0} : n);
    }
  };

  void setRole(asio::ssl::stream_base::handshake_type type);

  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> inBuf_;  // read ahead from the socket, while data flows
  size_t inOff_ = 0, inLen_ = 0;
  bool inEof_ = false;
  bool drained_ = false;  // the socket had nothing a moment ago
  std::string pending_;   // output the socket has not taken yet
  size_t pendingOff_ = 0;
  std::string* stage_ = nullptr;  // where OpenSSL's output goes during a call
  size_t coalesced_ = 0;          // bytes waiting in the thread's coalescing buffer
  bool failed_ = false;           // a fatal TLS error: no goodbye, no resumption
};

// Beast's WebSocket teardown for TlsStream: close_notify (best effort), then
// the socket is closed.
void teardown(boost::beast::role_type role, TlsStream& s, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& s, Handler&& handler) {
  s.ShutdownNow();
  s.CloseSocket();
  asio::post(s.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code()); });
}

}  // namespace orv::netx

#include "netx/ws.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "misc/format.hpp"
#include "netx/dial.hpp"
#include "netx/url.hpp"
#include "netx/verifytext.hpp"
#include "platform/runtime.hpp"

namespace orv::netx {
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

awaitable<Result<PreparedTls>> StartTls(tcp::socket sock, const Url& u, const WsDialOptions& opts) {
  if (!opts.tls) co_return Error::New("websocket: no TLS settings");
  PreparedTls out;
  out.remoteAddr = RemoteAddrText(sock);
  boost::system::error_code nd;
  sock.set_option(tcp::no_delay(true), nd);
  auto ws = std::make_unique<WsStream>(std::move(sock), *opts.tls);
  if (Error e = PrepareClientSsl(ws->next_layer().native_handle(), u.host)) co_return e;
  // a later connection to the same server resumes this one's session
  ws->next_layer().EnableSessionResumption(u.HostPort());
  auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) {
    // a failed verification names its reason and the setting that holds the trust anchors
    const std::string why = VerifyFailureText(ws->next_layer().native_handle(), u.host, opts.trustSetting);
    co_return Errorf("tls: handshake with %s failed: %s", u.HostPort(), why.empty() ? ErrorText(hec) : why);
  }
  out.ws = std::move(ws);
  co_return std::move(out);
}

namespace {

// TCP (through the proxy when one is set) and TLS to the server of `u`.
awaitable<Result<PreparedTls>> connectImpl(Url u, WsDialOptions opts) {
  std::optional<Url> proxy;
  if (opts.proxyFromEnvironment) {
    auto p = ProxyFromEnvironment(u);
    if (!p) co_return p.error();
    proxy = *p;
  }
  auto sock = co_await ConnectMaybeProxied(proxy, u.host, u.port, opts.lookupLane);
  if (!sock) co_return sock.error();
  co_return co_await StartTls(std::move(*sock), u, opts);
}

// The upgrade on a TLS connection; `answered` tells whether the server
// answered at all (false when the connection ended first).
awaitable<Result<WsDialResult>> upgradeImpl(PreparedTls tls, Url u, WsDialOptions opts, bool& answered) {
  WsDialResult res;
  res.remoteAddr = std::move(tls.remoteAddr);
  auto ws = std::move(tls.ws);
  ws->set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "orvane-extender");
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws->read_message_max(opts.readMessageMax);
  ws->auto_fragment(false);
  // (data messages are framed and masked by the TLS stream itself:
  // WsTransport writes them with TlsStream::async_write_frame)
  websocket::response_type resp;
  auto [wec] = co_await ws->async_handshake(resp, u.HostHeader(), u.target, use_nothrow);
  // the connection ending before an answer (the server closed it) is no
  // answer; anything else is the server's word
  answered = !(wec == http::error::end_of_stream || wec == http::error::partial_message || wec == asio::error::eof ||
               wec == asio::error::connection_reset || wec == asio::error::broken_pipe ||
               wec == asio::ssl::error::stream_truncated || wec.category() == asio::error::get_ssl_category());
  if (wec) {
    if (wec == websocket::error::upgrade_declined || resp.result_int() != 101) {
      co_return Errorf("websocket: bad handshake (HTTP status %d %s)", resp.result_int(), std::string(resp.reason()));
    }
    co_return Errorf("websocket: handshake with %s failed: %s", u.HostPort(), ErrorText(wec));
  }
  for (const auto& f : resp) {
    if (f.name() == http::field::set_cookie) res.setCookies.emplace_back(f.value());
  }
  res.ws = std::move(ws);
  co_return std::move(res);
}

awaitable<Result<WsDialResult>> dialImpl(Url u, WsDialOptions opts) {
  auto tls = co_await connectImpl(u, opts);
  if (!tls) co_return tls.error();
  bool answered = false;
  co_return co_await upgradeImpl(std::move(*tls), std::move(u), std::move(opts), answered);
}

// `op` within the handshake time limit, on a serial executor.
template <class T>
awaitable<Result<T>> limited(awaitable<Result<T>> op, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return Error::New("websocket: handshake timed out");
  co_return std::move(std::get<0>(r));
}

Result<Url> wssUrl(const std::string& url, const WsDialOptions& opts) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  if (u->scheme != "wss" && u->scheme != "https") return Errorf("websocket: unsupported URL scheme %q", u->scheme);
  if (!opts.tls) return Error::New("websocket: no TLS settings");
  return u;
}

// Whether the server has ended a connection that waited for its upgrade.
bool peerGone(TlsStream& s) {
  char c;
  const ssize_t n = ::recv(s.lowest_layer().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

awaitable<Result<WsDialResult>> DialWebSocket(std::string url, WsDialOptions opts) {
  co_return co_await DialWebSocket(std::move(url), std::move(opts), PreparedTls{});
}

awaitable<Result<WsDialResult>> DialWebSocket(std::string url, WsDialOptions opts, PreparedTls prepared) {
  auto u = wssUrl(url, opts);
  if (!u) co_return u.error();
  // The stream is made on the caller's executor (a relay's I/O context); the
  // race with the time limit needs a serial one, which that already is.
  auto ex = co_await asio::this_coro::executor;
  if (!platform::IsSerial(ex)) {
    co_return co_await asio::co_spawn(asio::make_strand(ex),
                                      DialWebSocket(std::move(url), std::move(opts), std::move(prepared)),
                                      asio::use_awaitable);
  }
  if (prepared.ws && !peerGone(prepared.ws->next_layer())) {
    bool answered = false;
    auto r = co_await limited(upgradeImpl(std::move(prepared), *u, opts, answered), opts.handshakeTimeout);
    // a connection the server ended while it waited is no answer: the dial
    // is made afresh
    if (r || answered) co_return r;
  }
  co_return co_await limited(dialImpl(std::move(*u), std::move(opts)), opts.handshakeTimeout);
}

awaitable<Result<PreparedTls>> PrepareWebSocket(std::string url, WsDialOptions opts) {
  auto u = wssUrl(url, opts);
  if (!u) co_return u.error();
  auto ex = co_await asio::this_coro::executor;
  if (!platform::IsSerial(ex)) {
    co_return co_await asio::co_spawn(asio::make_strand(ex), PrepareWebSocket(std::move(url), std::move(opts)),
                                      asio::use_awaitable);
  }
  co_return co_await limited(connectImpl(std::move(*u), std::move(opts)), opts.handshakeTimeout);
}

awaitable<Result<HttpRequest>> ReadRequest(TlsStream& s, beast::flat_buffer& buf) {
  HttpRequest req;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  auto [ec, n] = co_await http::async_read(s, buf, parser, use_nothrow);
  if (ec) co_return Error::New(ErrorText(ec));
  co_return parser.release();
}

awaitable<Error> AcceptWebSocket(WsStream& ws, const HttpRequest& req, HttpHeaders responseHeaders) {
  ws.set_option(websocket::stream_base::decorator([h = std::move(responseHeaders)](websocket::response_type& res) {
    for (const auto& [k, v] : h) res.insert(k, v);
  }));
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(req, use_nothrow);
  if (ec) co_return Error::New("websocket: accept failed: " + ErrorText(ec));
  co_return Error();
}

Error WsReadError(const boost::system::error_code& ec, const WsStream& ws) {
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    if (code == 1000) return ErrEOF();
    return Error::Close(code, std::string(reason.reason.c_str()));
  }
  if (ec == websocket::error::message_too_big) {
    return Errorf("websocket: message larger than the limit of %d bytes", ws.read_message_max());
  }
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout || ec == asio::error::broken_pipe) {
    return Error::Close(1006, "unexpected EOF");
  }
  return Error::New(ErrorText(ec));
}

}  // namespace orv::netx

// WebSocket connections over TLS: the client dial (with proxy, extra
// headers and a handshake time limit) and the server accept used by the
// simulated server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "misc/error.hpp"
#include "netx/lookup.hpp"
#include "netx/tls.hpp"
#include "netx/tlsstream.hpp"
#include "netx/url.hpp"
#include "platform/asio.hpp"

namespace orv::netx {

namespace beast = boost::beast;
using WsStream = beast::websocket::stream<TlsStream>;
using WsStreamPtr = std::unique_ptr<WsStream>;
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsDialOptions {
  SslContextPtr tls;  // client context (trust pool, minimum version)
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  HttpHeaders headers;  // extra request headers (such as Cookie)
  bool proxyFromEnvironment = true;
  size_t readMessageMax = 16 * 1024 * 1024;
  std::string trustSetting;                  // the setting that holds the trust anchors, named when verification fails
  LookupLane lookupLane = LookupLane::Dial;  // where the server's (or proxy's) name is looked up
};

struct WsDialResult {
  WsStreamPtr ws;
  std::string remoteAddr;               // the socket's peer ("ip:port")
  std::vector<std::string> setCookies;  // Set-Cookie values of the handshake response
};

// Opens a WebSocket to a wss:// (or https://) URL on the calling coroutine's
// executor: TCP (through the environment's proxy when set), TLS, handshake.
awaitable<Result<WsDialResult>> DialWebSocket(std::string url, WsDialOptions opts);

// A connection to a WebSocket server made ahead of need: connected (through
// the proxy when one is set) and past its TLS handshake, not yet upgraded.
struct PreparedTls {
  WsStreamPtr ws;
  std::string remoteAddr;
};

// The first half of DialWebSocket: TCP and TLS to the server of `url`, within
// the handshake time limit, on the calling coroutine's executor.
awaitable<Result<PreparedTls>> PrepareWebSocket(std::string url, WsDialOptions opts);

// TLS to the server of `u` on a connected socket (direct, or a tunnel through
// a proxy): the client handshake with the server's name checked, as
// PrepareWebSocket makes it after TCP. No time limit of its own.
awaitable<Result<PreparedTls>> StartTls(asio::ip::tcp::socket sock, const Url& u, const WsDialOptions& opts);

// DialWebSocket on a prepared connection (which must live on the calling
// coroutine's executor): only the upgrade is sent. A connection that the
// server ended while it waited (closed, or gone before any HTTP answer) is
// dropped and the dial made afresh; an empty one dials afresh at once.
awaitable<Result<WsDialResult>> DialWebSocket(std::string url, WsDialOptions opts, PreparedTls prepared);

// Server side: the TLS stream has completed its handshake; reads the upgrade
// request (returned so the caller can look at its path and headers) without
// answering it yet.
using HttpRequest = beast::http::request<beast::http::string_body>;

// Reads one HTTP request head+body from a TLS stream (server side).
awaitable<Result<HttpRequest>> ReadRequest(TlsStream& s, beast::flat_buffer& buf);

// Accepts the WebSocket upgrade of `req` on `ws`, adding `responseHeaders` to
// the 101 answer.
awaitable<Error> AcceptWebSocket(WsStream& ws, const HttpRequest& req, HttpHeaders responseHeaders);

// A close frame read by the peer, as an error value: code 1000 becomes the
// end-of-input error; an abrupt end of the connection becomes close 1006.
Error WsReadError(const boost::system::error_code& ec, const WsStream& ws);

}  // namespace orv::netx

// A small HTTP/1.1 client and server over Beast, with or without TLS.
// The client opens a fresh connection per request (no proxy, no pooling),
// follows redirects and enforces an overall time limit; the server serves one
// handler with a read-header time limit and graceful shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "misc/error.hpp"
#include "netx/lookup.hpp"
#include "netx/tls.hpp"
#include "platform/asio.hpp"

namespace orv::netx {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  SslContextPtr tls;                    // for https URLs
  std::chrono::nanoseconds timeout{0};  // whole request incl. redirects and body; 0: none
  int maxRedirects = 10;                // -1: no limit
  // Headers that carry credentials. They go only to the origin (scheme, host
  // and port) of the first request: once a redirect leaves it, they are
  // dropped for the rest of the chain. A redirect from https to http is
  // refused whatever the headers.
  std::vector<std::string> credentialHeaders = {"Authorization", "Cookie", "Proxy-Authorization"};
  // Called before each redirect is followed with (method, protocol, new URL,
  // URLs of the earlier requests).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&)>
      onRedirect;
  size_t maxBody = 64 * 1024 * 1024;
  // The setting that holds the trust anchors, named when the server's
  // certificate fails verification.
  std::string trustSetting;
  // Where the names of the servers are looked up.
  LookupLane lookupLane = LookupLane::Dial;
  // False: URLs in error texts and in onRedirect leave out their query (it
  // may carry a token).
  bool showQuery = true;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // "Not Found"
  std::string proto = "HTTP/1.1";
  HeaderList headers;
  std::string body;
  // Set when the status line and header arrived but the body could not be
  // read whole ("response body too large" over HttpClientOptions::maxBody, or
  // the connection's error); `body` then holds what was read.
  Error bodyError;
  std::string url;  // the URL finally answered (after redirects)

  std::string StatusLine() const { return std::to_string(status) + " " + reason; }  // "404 Not Found"
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// The request's method as it leads client error texts ("GET" → "Get").
std::string MethodOpName(const std::string& method);

// One request. Errors read `Get "https://h/p": <cause>`.
awaitable<Result<HttpResponse>> HttpDo(std::string method, std::string url, HeaderList headers, std::string body,
                                       HttpClientOptions opts);

// ---- server ----

struct HttpServerRequest {
  std::string method;
  std::string target;    // as received ("/a/b?x=1")
  std::string path;      // decoded path part of the target
  std::string rawQuery;  // encoded query
  std::string proto = "HTTP/1.1";
  std::string host;    // Host header
  HeaderList headers;  // in order received
  std::string body;
  Error bodyError;            // the body could not be read whole: why
  bool bodyTooLarge = false;  // ... because it is larger than HttpServerLimits::maxBody
  std::string remoteAddr;
};

struct HttpServerResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

using HttpHandler = std::function<awaitable<HttpServerResponse>(HttpServerRequest&)>;

// What one server lets a client take. Every wait on a client is bounded: the
// TLS handshake and the request head (readHeaderTimeout), the body, the
// answer, and the wait for the next request on a kept-alive connection.
struct HttpServerLimits {
  size_t maxBody = 64 * 1024 * 1024;
  // The request line and header fields together; a longer head is answered
  // 431 and the connection closed.
  size_t maxHeaderBytes = 64 * 1024;
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds readBodyTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
  // Until the next request's head is complete.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
  // Connections served at once (0: no limit). Over it, a new connection is
  // made room for by ending the kept-alive connection that has waited longest
  // for its next request; while none waits between requests (all are in their
  // handshake or a request), it waits until one ends or goes idle. Further
  // new connections wait in the listen queue meanwhile.
  size_t maxConnections = 0;
  // Connections served at once from one client IP address (0: no limit).
  // Over it, the address's own longest idle connection is ended to make room;
  // when it has none, the new connection is closed at once.
  size_t maxConnectionsPerPeer = 0;
};

struct HttpServerOptions {
  SslContextPtr tls;  // null: plain HTTP
  HttpServerLimits limits;
  // Connection-level errors (failed handshakes), already formatted.
  std::function<void(const std::string&)> logError;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  ~HttpServer();
  // Binds and listens on `address` ("host:port", ":port", "[::1]:port").
  static Result<std::shared_ptr<HttpServer>> Listen(const std::string& address, HttpServerOptions opts,
                                                    HttpHandler handler);
  // Serves until Shutdown; returns the reason ("http: Server closed" after Shutdown).
  awaitable<Error> Serve();
  // Stops accepting; running requests finish; idle connections close.
  void Shutdown();
  uint16_t Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Removes the hop-by-hop fields, which belong to one connection and are never
// passed on by a relay: Connection and every field it names, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Proxy-Connection, TE, Trailer,
// Transfer-Encoding and Upgrade (names compared ignoring case). The order of
// the others is kept.
void RemoveHopByHopHeaders(HeaderList& headers);

// The canonical form of a header name ("x-orvane-extender-authorization" →
// "X-Orvane-Extender-Authorization").
std::string CanonicalHeaderKey(std::string_view name);
// The status text of a code ("Not Found").
std::string StatusText(int code);

}  // namespace orv::netx

#include "netx/http.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <list>
#include <map>

#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "misc/mutex.hpp"
#include "misc/strings.hpp"
#include "netx/dial.hpp"
#include "netx/url.hpp"
#include "netx/verifytext.hpp"
#include "platform/runtime.hpp"

namespace orv::netx {
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

// Names match without regard to case, and values come back in the order received; a header that is
// absent gives an empty vector.
std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Upper-cases the first letter and any letter right after a dash, and lower-cases the rest:
// "content-TYPE" becomes "Content-Type". Other characters stay, but they use up the capital, so
// "x-1a" becomes "X-1a".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void RemoveHopByHopHeaders(HeaderList& headers) {
  static constexpr std::string_view kFixed[] = {"Connection",
                                                "Keep-Alive",
                                                "Proxy-Authenticate",
                                                "Proxy-Authorization",
                                                "Proxy-Connection",
                                                "TE",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade"};
  // the fields that Connection names, from every Connection field
  std::vector<std::string> named;
  for (const auto& [k, v] : headers) {
    if (!beast::iequals(k, "Connection")) continue;
    for (const std::string& token : misc::Split(v, ',')) {
      const std::string_view t = misc::TrimSpace(token);
      if (!t.empty()) named.emplace_back(t);
    }
  }
  std::erase_if(headers, [&named](const auto& h) {
    const auto is = [&h](std::string_view name) { return beast::iequals(h.first, name); };
    return std::any_of(std::begin(kFixed), std::end(kFixed), is) || std::any_of(named.begin(), named.end(), is);
  });
}

std::string StatusText(int code) { return std::string(http::obsolete_reason(static_cast<http::status>(code))); }

// Turns a method into the leading word of the client's error texts: "GET" becomes "Get". The first
// character is kept as given.
std::string MethodOpName(const std::string& method) {
  std::string r;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    r.push_back(c);
  }
  return r;
}

namespace {

template <class Stream>
awaitable<Result<HttpResponse>> exchange(Stream& s, http::request<http::string_body>& req, size_t maxBody, bool head) {
  auto [wec, wn] = co_await http::async_write(s, req, use_nothrow);
  if (wec) co_return Error::New(ErrorText(wec));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(maxBody);
  p.skip(head);
  auto bodyFailure = [](const boost::system::error_code& ec) {
    return Error::New(ec == http::error::body_limit ? "response body too large" : ErrorText(ec));
  };
  HttpResponse out;
  // the header first: once it is in, a failure while reading the body is the
  // response's, not the request's (a declared length over the limit is
  // reported before the header read completes)
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, use_nothrow);
  if (hec == http::error::body_limit && p.is_header_done()) {
    out.bodyError = bodyFailure(hec);
  } else if (hec) {
    co_return Error::New(ErrorText(hec));
  } else if (!p.is_done()) {
    auto [bec, bn] = co_await http::async_read(s, buf, p, use_nothrow);
    if (bec) out.bodyError = bodyFailure(bec);
  }
  auto res = p.release();
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  if (out.reason.empty()) out.reason = StatusText(out.status);
  out.proto = res.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  co_return out;
}

awaitable<Result<HttpResponse>> oneRequest(const std::string& method, const Url& u, const HeaderList& headers,
                                           const std::string& body, const HttpClientOptions& o) {
  auto sock = co_await ConnectTCP(u.host, u.port, o.lookupLane);
  if (!sock) co_return sock.error();
  http::request<http::string_body> req{http::string_to_verb(method), u.target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, u.HostHeader());
  req.set(http::field::user_agent, "orvane-extender");
  bool userAgentGiven = false;
  for (const auto& [k, v] : headers) {
    // framing headers are the client's own business
    if (beast::iequals(k, "Host") || beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection")) {
      continue;
    }
    if (beast::iequals(k, "User-Agent")) {
      if (!userAgentGiven) req.erase(http::field::user_agent);
      userAgentGiven = true;
    }
    req.insert(k, v);
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  // every request has a connection of its own
  req.keep_alive(false);
  const bool head = method == "HEAD";
  if (u.scheme == "https") {
    if (!o.tls) co_return Error::New("no TLS settings for an https URL");
    asio::ssl::stream<beast::tcp_stream> s(beast::tcp_stream(std::move(*sock)), *o.tls);
    if (Error e = PrepareClientSsl(s.native_handle(), u.host)) co_return e;
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (hec) {
      const std::string why = VerifyFailureText(s.native_handle(), u.host, o.trustSetting);
      co_return Error::New("tls: " + (why.empty() ? ErrorText(hec) : why));
    }
    auto r = co_await exchange(s, req, o.maxBody, head);
    beast::get_lowest_layer(s).close();
    co_return r;
  }
  if (u.scheme != "http") co_return Errorf("unsupported protocol scheme %q", u.scheme);
  beast::tcp_stream s(std::move(*sock));
  auto r = co_await exchange(s, req, o.maxBody, head);
  s.close();
  co_return r;
}

awaitable<Result<HttpResponse>> doWithRedirects(std::string method, std::string url, HeaderList headers,
                                                std::string body, HttpClientOptions o) {
  // URLs as error texts show them
  const auto shown = [&o](std::string_view u) { return RedactURL(o.showQuery ? u : WithoutQuery(u)); };
  const auto unparsed = [&](const std::string& u, const Error& e) {
    // the parser's own text holds the whole URL
    if (o.showQuery) return Errorf("%s %q: %v", MethodOpName(method), RedactURL(u), e);
    return Errorf("%s %q: invalid URL", MethodOpName(method), shown(u));
  };
  std::vector<std::string> via;
  auto firstUrl = ParseUrl(url);
  if (!firstUrl) co_return unparsed(url, firstUrl.error());
  const Url first = *firstUrl;
  for (int redirects = 0;; ++redirects) {
    auto u = ParseUrl(url);
    if (!u) co_return unparsed(url, u.error());
    auto r = co_await oneRequest(method, *u, headers, body, o);
    if (!r) co_return Errorf("%s %q: %v", MethodOpName(method), shown(url), r.error());
    const int st = r->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    auto loc = r->HeaderValues("Location");
    if (!redirect || loc.empty()) {
      r->url = url;
      co_return r;
    }
    if (o.maxRedirects >= 0 && redirects + 1 > o.maxRedirects) {
      co_return Errorf("%s %q: stopped after %d redirects", MethodOpName(method), shown(loc[0]), o.maxRedirects);
    }
    // resolve the new location against the current URL
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(loc[0]);
    if (!base || !ref) {
      co_return Errorf("%s %q: failed to parse Location header %q", MethodOpName(method), shown(url), shown(loc[0]));
    }
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *ref, next); !rr) {
      co_return Errorf("%s %q: failed to parse Location header %q", MethodOpName(method), shown(url), shown(loc[0]));
    }
    if (st == 301 || st == 302 || st == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
    }
    via.push_back(shown(url));
    url = std::string(next.buffer());
    if (o.onRedirect) o.onRedirect(method, "HTTP/1.1", shown(url), via);
    auto nu = ParseUrl(url);
    if (!nu) co_return unparsed(url, nu.error());
    if (u->scheme == "https" && nu->scheme != "https") {
      co_return Errorf("%s %q: redirect from https to %s refused", MethodOpName(method), shown(url), nu->scheme);
    }
    if (nu->scheme != first.scheme || misc::ToLowerASCII(nu->host) != misc::ToLowerASCII(first.host) ||
        nu->port != first.port) {
      std::erase_if(headers, [&o](const auto& h) {
        return std::any_of(o.credentialHeaders.begin(), o.credentialHeaders.end(),
                           [&h](const std::string& c) { return beast::iequals(h.first, c); });
      });
    }
  }
}

}  // namespace

awaitable<Result<HttpResponse>> HttpDo(std::string method, std::string url, HeaderList headers, std::string body,
                                       HttpClientOptions opts) {
  if (opts.timeout <= std::chrono::nanoseconds::zero()) {
    co_return co_await doWithRedirects(std::move(method), std::move(url), std::move(headers), std::move(body),
                                       std::move(opts));
  }
  // the race with the time limit runs on a serial executor
  co_return co_await platform::Serialised([](std::string method, std::string url, HeaderList headers, std::string body,
                                             HttpClientOptions opts) -> awaitable<Result<HttpResponse>> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(opts.timeout);
    const auto timeout = opts.timeout;
    const std::string m = method, u = opts.showQuery ? url : WithoutQuery(url);
    auto r = co_await (
        doWithRedirects(std::move(method), std::move(url), std::move(headers), std::move(body), std::move(opts)) ||
        t.async_wait(use_nothrow));
    if (r.index() == 1) {
      co_return Errorf("%s %q: request timed out after %v", MethodOpName(m), RedactURL(u), timeout);
    }
    co_return std::move(std::get<0>(r));
  }(std::move(method), std::move(url), std::move(headers), std::move(body), std::move(opts)));
}

// ---------------------------------------------------------------- server

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  HttpHandler handler;
  tcp::acceptor acceptor;
  // Woken (cancelled) on the acceptor's strand when a connection ends or the
  // server shuts down, while the accept loop waits for a free place.
  asio::steady_timer vacancy;
  misc::Mutex m;
  bool closed GUARDED_BY(m) = false;
  size_t active GUARDED_BY(m) = 0;                      // connections given a place and not yet ended
  std::map<std::string, size_t> perPeer GUARDED_BY(m);  // ... of each client IP address
  // The accept loop waits for a place: a connection going idle may make one.
  bool waiting GUARDED_BY(m) = false;
  uint64_t idleTurn GUARDED_BY(m) = 0;
  // Connections being served; at shutdown those waiting for a request are
  // closed, those in a request finish it first.
  struct Conn {
    std::shared_ptr<beast::tcp_stream> stream;
    std::string peer;  // the client's IP address
    // These three under the server's lock `m`.
    bool busy = false;
    // Waiting for the next request on a kept-alive connection: since which
    // turn (0: not so).
    uint64_t idleSince = 0;
    // Ended to make room for a new connection.
    bool ending = false;
  };
  std::list<std::shared_ptr<Conn>> conns GUARDED_BY(m);

  Impl(asio::any_io_executor ex) : acceptor(ex), vacancy(ex) {}

  bool isClosed() {
    misc::MutexLock lk(m);
    return closed;
  }

  // A short answer of the server's own, after which the connection closes.
  template <class Stream>
  awaitable<void> refuse(Stream& s, beast::tcp_stream& lowest, http::status status, unsigned version) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    // The result of the write is ignored: the callers end the connection either way.
    lowest.expires_after(opts.limits.writeTimeout);
    auto [wec, wn] = co_await http::async_write(s, res, use_nothrow);
    (void)wec;
  }

  // Reads the next request's head. On a kept-alive connection the wait for
  // its first byte is bounded by the idle time, the rest by the head's time;
  // while it waits, the connection may be ended to make room for a new one.
  template <class Stream>
  awaitable<boost::system::error_code> readHead(Stream& s, Conn& conn, beast::flat_buffer& buf,
                                                http::request_parser<http::string_body>& p, bool first) {
    const HttpServerLimits& lim = opts.limits;
    beast::tcp_stream& lowest = *conn.stream;
    if (!first && buf.size() == 0) {
      bool wake;
      {
        misc::MutexLock lk(m);
        conn.idleSince = ++idleTurn;
        wake = waiting;
      }
      if (wake) wakeAcceptLoop();
      lowest.expires_after(lim.idleTimeout);
      auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), use_nothrow);
      bool ending;
      {
        misc::MutexLock lk(m);
        conn.idleSince = 0;
        ending = conn.ending;
      }
      // a request that came with the end is not served
      if (ending) co_return asio::error::operation_aborted;
      if (ec) co_return ec;
      buf.commit(n);
    }
    lowest.expires_after(lim.readHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(s, buf, p, use_nothrow);
    co_return ec;
  }

  template <class Stream>
  awaitable<void> serveConn(Stream& s, Conn& conn, std::string remote) {
    const HttpServerLimits& lim = opts.limits;
    beast::tcp_stream& lowest = *conn.stream;
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> p;
      // the body limit is set once the header is in, so that a request
      // declaring a length over it is still answered
      p.body_limit(boost::none);
      p.header_limit(static_cast<uint32_t>(std::min<size_t>(lim.maxHeaderBytes, UINT32_MAX)));
      const boost::system::error_code hec = co_await readHead(s, conn, buf, p, first);
      if (hec == http::error::header_limit) {
        co_await refuse(s, lowest, http::status::request_header_fields_too_large, 11);
        co_return;
      }
      if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
          hec != http::error::end_of_stream && hec != http::error::partial_message) {
        co_await refuse(s, lowest, http::status::bad_request, 11);
        co_return;
      }
      if (hec) co_return;
      {
        misc::MutexLock lk(m);
        conn.busy = true;
      }
      boost::system::error_code bec;
      if (p.content_length().value_or(0) > lim.maxBody) {
        bec = http::error::body_limit;
      } else if (!p.is_done()) {
        p.body_limit(lim.maxBody);
        lowest.expires_after(lim.readBodyTimeout);
        bec = std::get<0>(co_await http::async_read(s, buf, p, use_nothrow));
      }
      // the handler's own work has its own bounds
      lowest.expires_never();
      if (bec && bec != http::error::body_limit && bec != http::error::partial_message) co_return;
      HttpServerRequest req;
      if (bec) {
        req.bodyTooLarge = bec == http::error::body_limit;
        req.bodyError = Error::New(req.bodyTooLarge ? Sprintf("request body larger than %d bytes", lim.maxBody)
                                                    : ErrorText(bec));
      }
      auto msg = p.release();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      req.remoteAddr = remote;
      for (const auto& f : msg) {
        if (f.name() == http::field::host) {
          req.host = std::string(f.value());
          continue;
        }
        req.headers.emplace_back(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
      }
      req.body = std::move(msg.body());
      const size_t q = req.target.find('?');
      const std::string rawPath = req.target.substr(0, q);
      req.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
      auto pv = boost::urls::parse_origin_form(req.target);
      req.path = pv ? std::string(pv->path()) : rawPath;
      // a body that could not be read whole leaves the connection unusable
      const bool keepAlive = msg.keep_alive() && !req.bodyError;

      HttpServerResponse out = co_await handler(req);
      http::response<http::string_body> res{static_cast<http::status>(out.status), msg.version()};
      bool hasType = false;
      for (const auto& [k, v] : out.headers) {
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
        if (beast::iequals(k, "Content-Type")) hasType = true;
        res.insert(k, v);
      }
      // statuses that carry no body
      const bool bodyless = out.status < 200 || out.status == 204 || out.status == 304;
      if (!bodyless) {
        if (!hasType && !out.body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::move(out.body);
      }
      res.keep_alive(keepAlive && !isClosed());
      if (!bodyless) res.prepare_payload();
      // a client that does not read its answer is dropped after the write time
      lowest.expires_after(lim.writeTimeout);
      auto [wec, wn] = co_await http::async_write(s, res, use_nothrow);
      {
        misc::MutexLock lk(m);
        conn.busy = false;
      }
      if (wec || !res.keep_alive()) co_return;
    }
  }

  awaitable<void> serveTLS(std::shared_ptr<Conn> conn, std::string remote) {
    // The TLS layer only borrows the TCP stream held by Conn, so Shutdown's cancel reaches the
    // same socket; conn must outlive s.
    asio::ssl::stream<beast::tcp_stream&> s(*conn->stream, *opts.tls);
    // The handshake gets the same time as a request head, so a silent client cannot hold its place
    // for long.
    conn->stream->expires_after(opts.limits.readHeaderTimeout);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hec) {
      std::string cause = TakeVerifyError(s.native_handle());
      if (cause.empty()) cause = ErrorText(hec);
      if (opts.logError) opts.logError(Sprintf("http: TLS handshake error from %s: %s", remote, cause));
      co_return;
    }
    co_await serveConn(s, *conn, remote);
    // The TLS closing exchange gets one second; a peer that does not reply must not keep the place
    // occupied.
    conn->stream->expires_after(std::chrono::seconds(1));
    auto [sec] = co_await s.async_shutdown(use_nothrow);
    (void)sec;
  }

  void wakeAcceptLoop() {
    asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->vacancy.cancel(); });
  }

  // One connection has ended: its place is free.
  void release(const std::string& peer) {
    {
      misc::MutexLock lk(m);
      --active;
      if (auto it = perPeer.find(peer); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    }
    wakeAcceptLoop();
  }

  // `self` keeps the server state alive for as long as the connection is
  // served, which may be longer than the server object lives. The
  // connection's place was taken by the accept loop.
  awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket sock, std::string peer) {
    const std::string remote = RemoteAddrText(sock);
    auto conn = std::make_shared<Conn>();
    conn->stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    conn->peer = std::move(peer);
    bool closedNow;
    {
      misc::MutexLock lk(m);
      closedNow = closed;
      if (!closedNow) conns.push_back(conn);
    }
    if (!closedNow) {
      try {
        if (opts.tls) {
          co_await serveTLS(conn, remote);
        } else {
          co_await serveConn(*conn->stream, *conn, remote);
        }
      } catch (const std::exception& e) {
        if (opts.logError) opts.logError(Sprintf("http: panic serving %s: %s", remote, e.what()));
      }
    }
    boost::system::error_code ignore;
    conn->stream->socket().close(ignore);
    {
      misc::MutexLock lk(m);
      conns.remove(conn);
    }
    self->release(conn->peer);
  }

  // The connection that has waited longest for its next request, of `peer`
  // only when given; null when none waits.
  std::shared_ptr<Conn> longestIdle(const std::string* peer) REQUIRES(m) {
    std::shared_ptr<Conn> found;
    for (const auto& c : conns) {
      if (c->idleSince == 0 || c->ending || (peer != nullptr && c->peer != *peer)) continue;
      if (!found || c->idleSince < found->idleSince) found = c;
    }
    return found;
  }

  enum class Place { kTaken, kRefused, kClosed };

  // Waits (on the acceptor's strand) until a new connection from `peer` may
  // be served: fewer than the maximum number of connections are open, in all
  // and from that address. Meanwhile idle kept-alive connections are ended to
  // make room, the longest idle first (of that address, when it is the
  // address that is at its limit). kRefused: the address is at its limit with
  // no idle connection of its own.
  awaitable<Place> waitForPlace(const std::string& peer) {
    const size_t max = opts.limits.maxConnections, maxPerPeer = opts.limits.maxConnectionsPerPeer;
    for (;;) {
      std::shared_ptr<Conn> victim;
      {
        misc::MutexLock lk(m);
        waiting = false;
        if (closed) co_return Place::kClosed;
        const auto it = perPeer.find(peer);
        const size_t fromPeer = it == perPeer.end() ? 0 : it->second;
        if ((max == 0 || active < max) && (maxPerPeer == 0 || fromPeer < maxPerPeer)) {
          ++active;
          ++perPeer[peer];
          co_return Place::kTaken;
        }
        // connections already being ended count as gone
        size_t ending = 0, endingOfPeer = 0;
        for (const auto& c : conns) {
          if (!c->ending) continue;
          ++ending;
          if (c->peer == peer) ++endingOfPeer;
        }
        if (maxPerPeer != 0 && fromPeer - endingOfPeer >= maxPerPeer) {
          victim = longestIdle(&peer);
          if (!victim) co_return Place::kRefused;
        } else if (max != 0 && active - ending >= max) {
          victim = longestIdle(nullptr);
        }
        if (victim) victim->ending = true;
        waiting = true;
      }
      if (victim) {
        asio::post(victim->stream->get_executor(), [victim] {
          boost::system::error_code ignore;
          victim->stream->socket().cancel(ignore);
        });
      }
      // a connection that ends or goes idle meanwhile posts its wake-up to
      // this strand, which runs only once this wait is pending
      vacancy.expires_at(asio::steady_timer::time_point::max());
      co_await vacancy.async_wait(use_nothrow);
    }
  }

  // The client's IP address, an IPv4 address mapped into IPv6 as IPv4.
  static std::string peerAddress(const tcp::endpoint& ep) {
    const asio::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
    }
    return addr.to_string();
  }

  awaitable<Error> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(platform::IoExecutor()), use_nothrow);
      if (ec) {
        if (isClosed()) co_return Error::New("http: Server closed");
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // too many open files: back off briefly and go on accepting
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
          co_await t.async_wait(use_nothrow);
          continue;
        }
        co_return Error::New("accept: " + ErrorText(ec));
      }
      // this connection waits here for its place, further ones in the
      // listen queue
      boost::system::error_code rec;
      const tcp::endpoint remote = sock.remote_endpoint(rec);
      const std::string peer = rec ? std::string() : peerAddress(remote);
      const Place place = co_await waitForPlace(peer);
      if (place == Place::kClosed) co_return Error::New("http: Server closed");
      if (place == Place::kRefused) {
        if (opts.logError) {
          opts.logError(Sprintf("http: connection from %s closed: %d connections from its address are open",
                                EndpointText(remote), opts.limits.maxConnectionsPerPeer));
        }
        continue;
      }
      boost::system::error_code nd;
      sock.set_option(tcp::no_delay(true), nd);
      WatchForDeadPeer(sock.native_handle());
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(self, std::move(sock), peer), orv::detached);
    }
  }
};

// Does not stop the server: a running accept loop and its sessions hold the state through pointers
// of their own. Shutdown is what ends them.
HttpServer::~HttpServer() = default;

// On success the socket is already listening, so clients can connect before Serve runs and wait in
// the backlog. A host name is looked up synchronously, which blocks the calling thread.
Result<std::shared_ptr<HttpServer>> HttpServer::Listen(const std::string& address, HttpServerOptions opts,
                                                       HttpHandler handler) {
  if (address.find(':') == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  auto hostPort = misc::SplitHostPort(address);
  if (!hostPort) return Errorf("listen tcp: %v", hostPort.error());
  const auto& [host, port] = *hostPort;
  boost::system::error_code ec;
  // strtoul alone would accept "+80" or "80x", so the digit check below decides what is valid. A
  // number too long for the type saturates and fails the 65535 test.
  const unsigned long portNum = std::strtoul(port.c_str(), nullptr, 10);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || portNum > 65535) {
    return Errorf("listen tcp %s: invalid port", address);
  }
  tcp::endpoint ep;
  if (host.empty()) {
    // An empty host, as in ":8080", listens on all addresses: an IPv6 socket that also takes IPv4
    // once v6_only is switched off below, which must happen before bind.
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(portNum));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver r(platform::IoExecutor());
      // Not a literal address, so it is looked up as a name; only the first result is used.
      auto res = r.resolve(host, port, ec);
      if (ec || res.empty()) return Errorf("listen tcp %s: lookup %s: no such host", address, host);
      ep = res.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, static_cast<uint16_t>(portNum));
    }
  }
  auto srv = std::shared_ptr<HttpServer>(new HttpServer());
  // The acceptor and the vacancy timer share this one strand, which is why neither needs the
  // mutex.
  srv->impl_ = std::make_shared<Impl>(asio::make_strand(platform::IoExecutor()));
  srv->impl_->opts = std::move(opts);
  srv->impl_->handler = std::move(handler);
  auto& acc = srv->impl_->acceptor;
  // Each step runs only if those before it succeeded, so ec keeps the first failure for the
  // message.
  acc.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp %s: %s", address, ErrorText(ec));
  return srv;
}

// Tells the real port after listening on port 0, where the system picks one; gives 0 once the
// acceptor is closed.
uint16_t HttpServer::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

awaitable<Error> HttpServer::Serve() {
  // the acceptor is only touched on its own strand
  auto impl = impl_;
  // Starts the loop on the acceptor's strand whatever executor the caller runs on. After Shutdown
  // the result is the Error "http: Server closed", so a normal stop is not an empty Error.
  co_return co_await asio::co_spawn(impl->acceptor.get_executor(), impl->acceptLoop(impl), asio::use_awaitable);
}

void HttpServer::Shutdown() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    std::vector<std::shared_ptr<Impl::Conn>> idle;
    {
      misc::MutexLock lk(impl->m);
      impl->closed = true;
      for (auto& c : impl->conns) {
        if (!c->busy) idle.push_back(c);
      }
    }
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->vacancy.cancel();
    // connections waiting for their next request end now
    for (auto& c : idle) {
      asio::post(c->stream->get_executor(), [c] {
        boost::system::error_code ignore;
        c->stream->socket().cancel(ignore);
      });
    }
  });
}

}  // namespace orv::netx

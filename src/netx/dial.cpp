/*
 * Opens outgoing TCP connections, directly or through an HTTP proxy, and sets the options of the
 * sockets. ConnectMaybeProxied leads to ConnectTCP, which turns the host into endpoints and hands
 * them to ConnectEndpoints; with a proxy, ProxyConnect then negotiates the tunnel on that same
 * socket. Failures come back as Error values whose text is built from EndpointText and ErrorText.
 * The dead-peer time-out is one process-wide atomic, read when WatchForDeadPeer runs, so a change
 * does not reach sockets already set up.
 */
#include "netx/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "misc/strings.hpp"
#include "netx/lookup.hpp"

namespace orv::netx {

std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // Two leading capitals are taken for an abbreviation and left alone: "Connection refused"
  // becomes "connection refused", but a text starting with "EOF" stays.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string RemoteAddrText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string LocalAddrText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::optional<tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port) {
  unsigned p = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be digits: "80x" stops the parse early and is refused, and the upper bound
  // keeps the cast to 16 bits exact. In ConnectTCP a refusal is no failure, it only sends host and
  // port to Lookup.
  if (perr != std::errc() || end != port.data() + port.size() || port.empty() || p > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<uint16_t>(p));
}

namespace {
std::atomic<int> deadPeerSeconds{static_cast<int>(kDefaultDeadPeerTimeout.count())};
}  // namespace

void SetDeadPeerTimeout(std::chrono::seconds t) {
  // A negative time counts as 0, which means off. The cap of one day also keeps the later product
  // in milliseconds small: 86400 * 1000 fits easily in an unsigned.
  deadPeerSeconds.store(static_cast<int>(std::clamp<int64_t>(t.count(), 0, 86400)));
}

std::chrono::seconds DeadPeerTimeout() { return std::chrono::seconds(deadPeerSeconds.load()); }

// Splits the time-out into keep-alive settings. For 120 s: idle 60, interval (120 - 60) / 6 = 10,
// six probes, user time-out 120000 ms. The minimum of 1 s stretches very short times: 5 s gives
// idle 2 and interval 1, so the probes take about 8 s. Zero or less returns the all-zero struct,
// whose count of 0 tells WatchForDeadPeer to leave the socket alone.
DeadPeerProbes DeadPeerProbesFor(std::chrono::seconds timeout) {
  DeadPeerProbes p;
  const int t = static_cast<int>(timeout.count());
  if (t <= 0) return p;
  // silence for half the time, then six probes over the other half; data
  // not acknowledged for the whole time ends the connection too
  p.idle = std::max(1, t / 2);
  p.interval = std::max(1, (t - p.idle) / 6);
  p.count = 6;
  p.userTimeoutMs = static_cast<unsigned>(t) * 1000u;
  return p;
}

void WatchForDeadPeer(int fd) {
  const DeadPeerProbes p = DeadPeerProbesFor(DeadPeerTimeout());
  if (p.count == 0) return;
  const int on = 1;
  // best effort: a socket that refuses an option keeps the others
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &p.idle, sizeof p.idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &p.interval, sizeof p.interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &p.count, sizeof p.count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &p.userTimeoutMs, sizeof p.userTimeoutMs);
}

void ResetOnClose(tcp::socket& s) {
  boost::system::error_code ec;
  // Closing then also discards data still waiting to be sent. A failure to set the option is
  // ignored.
  s.set_option(asio::socket_base::linger(true, 0), ec);
}

// Tries the endpoints one after the other, each on a fresh socket that is closed when its attempt
// fails. The parameters are taken by value so that they live in the coroutine frame across the
// suspensions.
awaitable<Result<tcp::socket>> ConnectEndpoints(std::vector<tcp::endpoint> eps, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  Error last;
  for (const auto& ep : eps) {
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(ep, use_nothrow);
    if (!cec) {
      boost::system::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      WatchForDeadPeer(sock.native_handle());
      co_return std::move(sock);
    }
    // Each failure replaces the one before, so the caller sees the error of the last endpoint
    // tried.
    last = Errorf("dial tcp %s: connect: %s", EndpointText(ep), ErrorText(cec));
  }
  // Still unset only when the list was empty, as each failed attempt sets it.
  if (!last) last = Errorf("dial tcp: lookup %s: no such host", host);
  co_return last;
}

awaitable<Result<tcp::socket>> ConnectTCP(std::string host, std::string port, LookupLane lane) {
  std::vector<tcp::endpoint> eps;
  if (auto lit = LiteralEndpoint(host, port)) {
    // an address needs no look-up (and no trip to the resolver's thread)
    eps.push_back(*lit);
  } else {
    auto found = co_await Lookup(host, port, lane);
    if (!found) co_return Errorf("dial tcp: lookup %s: %v", host, found.error());
    eps = std::move(*found);
  }
  co_return co_await ConnectEndpoints(std::move(eps), std::move(host));
}

// Needs a socket already connected to the proxy. On success the next byte read from it belongs to
// the tunnel; on an error the socket stays open and is the caller's to drop.
awaitable<Error> ProxyConnect(tcp::socket& sock, const Url& proxy, std::string host, std::string port) {
  const std::string authority = misc::JoinHostPort(host, port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.userinfo.empty()) req += "Proxy-Authorization: Basic " + misc::Base64Encode(proxy.userinfo) + "\r\n";
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), use_nothrow);
  if (wec) co_return Errorf("proxyconnect tcp: %s", ErrorText(wec));
  // read the answer head byte by byte so nothing of the tunnelled stream is consumed
  std::string head;
  char c;
  while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(&c, 1), use_nothrow);
    if (rec) co_return Errorf("proxyconnect tcp: %s", ErrorText(rec));
    head.push_back(c);
  }
  // "HTTP/1.1 200 Connection established"
  const size_t sp = head.find(' ');
  // Keeps the status line after the protocol version. In the example the space is at 8 and the
  // line end at 35, so 26 characters from position 9 remain: "200 Connection established".
  const std::string status = sp == std::string::npos ? "" : head.substr(sp + 1, head.find("\r\n") - sp - 1);
  if (!status.starts_with("200")) co_return Errorf("proxyconnect tcp: proxy refused the connection: %s", status);
  co_return Error();
}

awaitable<Result<tcp::socket>> ConnectMaybeProxied(const std::optional<Url>& proxy, std::string host, std::string port,
                                                   LookupLane lane) {
  if (!proxy) co_return co_await ConnectTCP(std::move(host), std::move(port), lane);
  // Only the proxy's own name is resolved here; the target's name goes to the proxy as it is,
  // inside the CONNECT request.
  auto sock = co_await ConnectTCP(proxy->host, proxy->port, lane);
  if (!sock) co_return sock.error();
  if (Error e = co_await ProxyConnect(*sock, *proxy, std::move(host), std::move(port))) co_return e;
  co_return std::move(*sock);
}

}  // namespace orv::netx

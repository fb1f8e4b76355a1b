// Outgoing TCP connections: name resolution, connect, and tunnelling through
// an HTTP proxy with CONNECT.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "misc/error.hpp"
#include "netx/lookup.hpp"
#include "netx/url.hpp"
#include "platform/asio.hpp"

namespace orv::netx {

using tcp = asio::ip::tcp;

// The endpoint of an IP address literal and a numeric port; nothing for a
// name (or a bad port).
std::optional<tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port);

// Resolves `host` and connects to the first address that accepts, on the
// calling coroutine's executor; a name is looked up in `lane`. Errors read
// like "dial tcp 10.0.0.1:22: connect: connection refused".
awaitable<Result<tcp::socket>> ConnectTCP(std::string host, std::string port, LookupLane lane = LookupLane::Dial);

// Connects to the first of `eps` that accepts, in order; `host` is named in
// the error when there is no address at all.
awaitable<Result<tcp::socket>> ConnectEndpoints(std::vector<tcp::endpoint> eps, std::string host);

// Asks the HTTP proxy at the other end of `sock` for a tunnel to host:port
// (CONNECT, with the proxy URL's user information as Basic credentials).
// Errors read "proxyconnect tcp: ...".
awaitable<Error> ProxyConnect(tcp::socket& sock, const Url& proxy, std::string host, std::string port);

// Connects to `target` ("host:port"), through `proxy` with an HTTP CONNECT
// request when one is given.
awaitable<Result<tcp::socket>> ConnectMaybeProxied(const std::optional<Url>& proxy, std::string host, std::string port,
                                                   LookupLane lane = LookupLane::Dial);

// Dead-peer detection on every TCP socket the agent opens or accepts: with a
// time-out T (default 120 s), TCP keep-alive probes start after T/2 of
// silence and are sent six times over the other half, and data that stays
// unacknowledged for T ends the connection (TCP_USER_TIMEOUT). A peer that
// vanishes (power loss, a NAT that dropped the mapping) is thus noticed
// within about T, whatever the server's own keep-alive. 0 turns it off.
inline constexpr std::chrono::seconds kDefaultDeadPeerTimeout{120};
void SetDeadPeerTimeout(std::chrono::seconds t);
std::chrono::seconds DeadPeerTimeout();
struct DeadPeerProbes {
  int idle = 0;      // s of silence before the first probe
  int interval = 0;  // s between probes
  int count = 0;     // unanswered probes that end the connection; 0: off
  unsigned userTimeoutMs = 0;
};
DeadPeerProbes DeadPeerProbesFor(std::chrono::seconds timeout);
// Applies the current settings to a connected socket (its descriptor).
void WatchForDeadPeer(int fd);
// Makes the socket's close a reset (SO_LINGER 0) rather than a FIN, so that
// the peer sees a cut transfer as cut.
void ResetOnClose(tcp::socket& s);

// "ip:port" of a socket's peer or local end ("[::1]:443" for IPv6); empty on error.
std::string EndpointText(const tcp::endpoint& ep);
std::string RemoteAddrText(const tcp::socket& s);
std::string LocalAddrText(const tcp::socket& s);

// The text of a system error in the style of the rest of the agent.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace orv::netx

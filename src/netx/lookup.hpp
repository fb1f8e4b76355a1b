// Name look-ups with a time limit. Address literals and names in the hosts
// file are answered at once, on the caller's thread. Other names go to
// getaddrinfo on threads of the agent's own (not Asio's single resolver
// thread), in two lanes: the dials' and the control sessions' own (their
// connections to the server, the connectivity check, the HA resolver's and
// the certificate requests), so that dials waiting for a slow resolver never
// delay a reconnect. Each lane has a bounded queue; a look-up whose caller
// has given up (its time limit passed or it was cancelled) leaves the queue
// and is never run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "misc/error.hpp"
#include "platform/asio.hpp"
#include "platform/clock.hpp"

namespace orv::netx {

// How long a look-up may take before it fails with "i/o timeout".
inline constexpr std::chrono::seconds kLookupTimeout{10};

// Whose look-up it is: the threads and the queue it waits for.
enum class LookupLane { Dial, Control };

// Threads per lane, and look-ups that may wait for one of them; past that a
// look-up fails at once ("too many look-ups waiting for the resolver").
inline constexpr int kDialLookupThreads = 8;
inline constexpr size_t kDialLookupsWaiting = 1024;
inline constexpr int kControlLookupThreads = 2;
inline constexpr size_t kControlLookupsWaiting = 64;

// The addresses of `host` (with `port` set), in the resolver's order.
// Errors read like the system's ("host not found (authoritative)", "i/o
// timeout"); the caller adds its context ("dial tcp: lookup <host>: ").
awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> Lookup(std::string host, std::string port,
                                                               LookupLane lane = LookupLane::Dial,
                                                               platform::Duration limit = kLookupTimeout);

// What a lane holds now: look-ups waiting for a thread, look-ups a thread
// is running (their callers may have given up), and look-ups not yet
// released by their caller or thread.
struct LookupLaneState {
  size_t waiting = 0;
  size_t running = 0;
  size_t held = 0;
};
LookupLaneState LookupLaneStateOf(LookupLane lane);

// Test seam: the blocking resolver that the lanes' threads call (getaddrinfo
// by default), with the lane it runs for; an empty function restores
// getaddrinfo. Literals and hosts-file names never reach it.
using LookupAnswer = std::pair<boost::system::error_code, std::vector<asio::ip::tcp::endpoint>>;
using BlockingResolver = std::function<LookupAnswer(const std::string& host, const std::string& port, LookupLane lane)>;
void SetResolverForTesting(BlockingResolver resolver);

}  // namespace orv::netx

// Name look-ups with a time limit. Each runs getaddrinfo on a small pool of
// threads of its own (not Asio's single resolver thread), so that one slow
// look-up delays no other dial, and is given up after the limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "misc/error.hpp"
#include "platform/asio.hpp"
#include "platform/clock.hpp"

namespace orv::netx {

// How long a look-up may take before it fails with "i/o timeout".
inline constexpr std::chrono::seconds kLookupTimeout{10};

// The addresses of `host` (with `port` set), in the resolver's order.
// Errors read like the system's ("host not found (authoritative)", "i/o
// timeout"); the caller adds its context ("dial tcp: lookup <host>: ").
awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> Lookup(std::string host, std::string port,
                                                               platform::Duration limit = kLookupTimeout);

// Test hook: runs before every look-up's getaddrinfo, on the look-up thread
// (a slow resolver is simulated by sleeping in it). nullptr removes it.
void SetLookupHookForTesting(void (*hook)(const std::string& host));

}  // namespace orv::netx

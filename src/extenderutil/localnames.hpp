// The host's own names for a new certificate: its interface addresses and its
// host name, and the host-name source used by the certificate subject rule.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "misc/error.hpp"
#include "misc/ip.hpp"

namespace orv::extenderutil {

// Whether `address` may appear among the local names of a certificate: false
// for the empty address (absent, or bytes of neither 4 nor 16 bytes), for
// loopback, unspecified and multicast addresses; true otherwise (private,
// public and link-local addresses). An IPv4 address in IPv6-mapped form
// counts as IPv4.
bool isValidLocalIP(const misc::IP& address);

// The local addresses accepted by isValidLocalIP (interface addresses, then
// the addresses the host name resolves to; no duplicates) followed by the
// host name as the last entry. Failures are logged at ERROR and shorten the
// list (see the .cpp). Blocks on the name look-up: call it at start-up or
// from a blocking pool.
std::vector<std::string> resolveSubjectAltNames();

// The machine's host name.
Result<std::string> Hostname();

// Sources of local names; tests replace them. An empty member means the real
// source: misc::InterfaceAddrs, gethostname(2), getaddrinfo(3).
struct LocalNameSources {
  std::function<Result<std::vector<misc::IP>>()> interfaceAddrs;
  std::function<Result<std::string>()> hostname;
  std::function<Result<std::vector<misc::IP>>(const std::string& host)> lookupHost;
};
void SetLocalNameSourcesForTesting(LocalNameSources sources);

}  // namespace orv::extenderutil

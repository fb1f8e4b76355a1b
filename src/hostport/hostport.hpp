// Splitting target addresses into host and port.
//
// A target address is "host:port", "[ipv6]:port", a bare host or IP, each
// optionally preceded by an extender prefix and "/" ("gw/10.0.0.1:22").
#pragma once

#include <string>
#include <string_view>

namespace orv::hostport {

struct HostPort {
  std::string host;  // with the prefix re-attached ("gw/10.0.0.1")
  std::string port;  // decimal digits, or empty when there is none
};

struct PrefixRest {
  std::string prefix;  // empty when there is none
  std::string rest;
};

// Splits `s` at its first "/": when the part before it is non-empty and
// holds no ":", it is the prefix and the part after it the rest; otherwise
// the prefix is empty and the rest is all of `s`.
PrefixRest ParseExtenderPrefix(std::string_view s);

// Splits an address into host and port:
//  1. the extender prefix is split off;
//  2. a rest of the form "<host>:<digits>" gives that host and port, unless
//     the whole rest is an IP address (fe80::1:22 is an IPv6 address with no
//     port); a bracketed host loses its brackets ("[fe80::1]:22");
//  3. any other rest is the host, losing brackets if bracketed, with no port;
//  4. a host that is an IP address is replaced by its canonical text
//     ("[::ffff:10.0.0.1]" gives 10.0.0.1);
//  5. the prefix, if any, is put back in front of the host with "/".
// Never fails: text that is no address comes back as the host.
HostPort Parse(std::string_view s);

namespace internal {
// The two patterns Parse is defined with, as POSIX extended expressions
// matched against the whole text. Exposed for tests that compare them with
// a regular-expression engine.

// ^(.*):([0-9]+)$ : on a match sets `host` and `port` to the two groups.
bool MatchHostPort(std::string_view s, std::string_view* host, std::string_view* port);
// ^[[](.+)[]]$ : on a match sets `inner` to the group.
bool MatchBrackets(std::string_view s, std::string_view* inner);
}  // namespace internal

}  // namespace orv::hostport

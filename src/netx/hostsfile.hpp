// Names of the hosts file answered without the resolver, as getaddrinfo
// answers them when the name service switch consults the file first ("hosts:
// files dns"): every line that names the host, in the file's order, then
// sorted the way getaddrinfo sorts destinations.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/asio.hpp"

namespace orv::netx {

// A hosts file larger than this is left to getaddrinfo.
inline constexpr size_t kMaxHostsFileBytes = 1 << 20;

// One hosts file: each name (in lower case) with the addresses of the lines
// that name it, in the file's order. Lines whose address does not parse are
// skipped, as the system does.
class HostsTable {
 public:
  static HostsTable Parse(std::string_view text);
  // nullptr for a name the file does not have; case does not matter.
  const std::vector<asio::ip::address>* Find(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::vector<asio::ip::address>> names_;
};

// Whether the "hosts:" line of an nsswitch.conf names "files" first (and
// does not go on after the file has answered). Without such a line the
// system asks the DNS first.
bool HostsFileFirst(std::string_view nsswitch);

// The address families getaddrinfo's AI_ADDRCONFIG keeps, from whether the
// host has IPv4 and IPv6 addresses other than 127.0.0.1 and ::1: both when it
// has both or neither.
std::vector<asio::ip::address> WithUsableFamilies(const std::vector<asio::ip::address>& addrs, bool haveV4,
                                                  bool haveV6);

// What the host would send from toward a destination: the source address
// (none: unreachable) and the prefix length of the interface address it
// belongs to.
struct RouteSource {
  std::optional<asio::ip::address> source;
  int prefixLength = 0;
};

// Destination address selection as getaddrinfo does it with the default
// policy table (RFC 3484 rules 1, 2, 5, 6, 8, 9 and 10; /etc/gai.conf, the
// deprecated-address and native-transport rules are not applied).
std::vector<asio::ip::tcp::endpoint> SortDestinations(
    std::vector<asio::ip::tcp::endpoint> dests,
    const std::function<RouteSource(const asio::ip::tcp::endpoint&)>& routeSource);

// The addresses the hosts file gives `host`, with `port` set, in
// getaddrinfo's order; nothing when the answer is not the file's to give
// (the name is not there, or not with an address family in use, the name
// service switch asks something else first, or a file cannot be read or is
// too large). The files are read again when they change.
std::optional<std::vector<asio::ip::tcp::endpoint>> HostsFileEndpoints(const std::string& host, uint16_t port);

// Test seam: the hosts file and nsswitch.conf to read; empty restores
// /etc/hosts and /etc/nsswitch.conf.
void SetNameFilesForTesting(std::string hosts, std::string nsswitch);

}  // namespace orv::netx

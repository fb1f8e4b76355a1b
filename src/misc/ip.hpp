// IP addresses and networks: parsing, canonical text, classification,
// socket-address conversion and the host's interface addresses.
//
// An IP is either empty (no address) or an IPv4 or IPv6 address. IPv4
// addresses are kept in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), so an
// IPv4 address and the same address written in mapped form are one value:
// they compare equal, print as dotted decimal and count as IPv4 everywhere.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "misc/error.hpp"

namespace orv::misc {

// Host and port of "host:port" or "[v6-host]:port". Errors read like
// "address h: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with brackets round a host that holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

class IP {
 public:
  // The empty IP.
  IP() = default;

  // An IPv4 address from its four octets.
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // An address from its 4 (IPv4) or 16 (IPv6) bytes in network order; any
  // other length gives the empty IP.
  static IP FromBytes(std::span<const uint8_t> bytes);

  bool empty() const noexcept { return !valid_; }
  explicit operator bool() const noexcept { return valid_; }

  // IPv4, written either way. False for the empty IP.
  bool Is4() const noexcept;
  // IPv6 other than the IPv4-mapped range. False for the empty IP.
  bool Is6() const noexcept { return valid_ && !Is4(); }

  // The four octets of an IPv4 address (zeros unless Is4()).
  std::array<uint8_t, 4> As4() const noexcept;
  // The 16 bytes of the address; IPv4 in mapped form (zeros when empty).
  const std::array<uint8_t, 16>& As16() const noexcept { return b_; }

  // Canonical text: dotted decimal for IPv4 (mapped form included); for IPv6
  // the RFC 5952 form (lower-case hexadecimal without leading zeros, the
  // first longest run of two or more zero groups written as "::"). The empty
  // IP prints as "<nil>".
  std::string String() const;

  bool IsUnspecified() const noexcept;              // 0.0.0.0, ::
  bool IsLoopback() const noexcept;                 // 127.0.0.0/8, ::1
  bool IsMulticast() const noexcept;                // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const noexcept;         // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const noexcept;       // 224.0.0.0/24, ffx2::/16
  bool IsInterfaceLocalMulticast() const noexcept;  // ffx1::/16
  bool IsPrivate() const noexcept;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  // Not empty, unspecified, loopback, multicast, link-local unicast or
  // the IPv4 broadcast address.
  bool IsGlobalUnicast() const noexcept;

  friend bool operator==(const IP& a, const IP& b) noexcept { return a.valid_ == b.valid_ && a.b_ == b.b_; }
  // An order for sorted containers: the empty IP first, then by bytes of
  // the 16-byte form (so IPv4 addresses sort among ::ffff:0:0/96).
  friend std::strong_ordering operator<=>(const IP& a, const IP& b) noexcept {
    if (a.valid_ != b.valid_) return a.valid_ ? std::strong_ordering::greater : std::strong_ordering::less;
    return a.b_ <=> b.b_;
  }

 private:
  std::array<uint8_t, 16> b_{};
  bool valid_ = false;
};

// Parses the text form of an address; the empty IP when the text is not one.
// Accepted: dotted decimal IPv4 with exactly four decimal fields of 0-255
// and no leading zeros ("010.0.0.1" is refused, it could be read as octal);
// IPv6 as eight groups of one to four hexadecimal digits, with at most one
// "::" standing for one or more zero groups, optionally ending in a dotted
// decimal IPv4 address in place of the last two groups ("::ffff:10.0.0.1").
// Zones ("fe80::1%eth0"), brackets, prefixes and white space are refused.
IP ParseIP(std::string_view text);

// An IP and port taken from a socket address.
struct IPPort {
  IP ip;
  uint16_t port = 0;
  uint32_t scopeId = 0;  // IPv6 scope (interface index), 0 for IPv4
};

// The IP, port and scope of an AF_INET or AF_INET6 socket address of at
// least `len` bytes; nullopt for a null pointer, any other family or a
// length too short for the family.
std::optional<IPPort> FromSockaddr(const sockaddr* sa, socklen_t len);
// Writes `ip` and `port` as a socket address: AF_INET for IPv4 (mapped form
// included), AF_INET6 otherwise. Returns its length, or 0 for the empty IP.
socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out, uint32_t scopeId = 0);

// A network in CIDR notation. The network address is stored with the bits
// beyond the prefix cleared. A network is IPv4 (prefix 0-32) or IPv6 (prefix
// 0-128). IPv4 addresses, written either way, are members only of IPv4
// networks: 10.0.0.0/8 contains ::ffff:10.1.2.3, while ::/0 contains no
// IPv4 address. A network written in mapped form with a prefix of at least
// 96 ("::ffff:10.0.0.0/104") is the IPv4 network of the remaining bits
// (10.0.0.0/8).
class IPNet {
 public:
  // The empty network (contains nothing).
  IPNet() = default;
  // The network of `prefixLen` leading bits of `ip`: at most 32 for IPv4, at
  // most 128 for IPv6; out-of-range lengths or an empty IP give the empty
  // network.
  static IPNet From(const IP& ip, int prefixLen);
  // The network holding just `ip`: /32 for IPv4 (mapped form included),
  // /128 for IPv6.
  static IPNet Host(const IP& ip);

  bool empty() const noexcept { return ip_.empty(); }
  const IP& Network() const noexcept { return ip_; }
  int PrefixLen() const noexcept { return bits_; }
  bool Is4() const noexcept { return ip_.Is4(); }

  bool Contains(const IP& ip) const noexcept;

  // "10.0.0.0/8", "fe80::/10"; "<nil>" for the empty network.
  std::string String() const;

  friend bool operator==(const IPNet& a, const IPNet& b) noexcept = default;

 private:
  IP ip_;
  int bits_ = 0;
};

// Parses "address/prefix-length" as described at IPNet. The address follows
// ParseIP; the length is decimal, at most 32 for a dotted IPv4 address and
// 128 for an IPv6 text. Host bits may be set; they are cleared. Any failure
// gives "invalid CIDR address: <text>".
Result<IPNet> ParseCIDR(std::string_view text);

// Every IPv4 and IPv6 address of the host's network interfaces, in the
// order the system lists them (duplicates removed). Fails with
// "list interface addresses: <reason>".
Result<std::vector<IP>> InterfaceAddrs();

}  // namespace orv::misc

template <>
struct std::hash<orv::misc::IP> {
  size_t operator()(const orv::misc::IP& ip) const noexcept;
};

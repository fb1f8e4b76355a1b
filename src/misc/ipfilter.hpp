// The agent's own policy on the addresses it connects to.
//
// An IPFilter refuses unspecified addresses, loopback addresses (unless
// allowed), the host's own interface addresses (unless allowed) and
// everything in its blacklist. It is applied to the peer address of a socket
// that has been connected, so that it judges where the connection actually
// went rather than a name.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string_view>
#include <vector>

#include "misc/error.hpp"
#include "misc/ip.hpp"

namespace orv::misc {

// Process-wide errors of the filter, made once; compare with Error::Is.
const Error& ErrInvalidAddress();              // "invalid address"
const Error& ErrAdministrativelyProhibited();  // "administratively prohibited"
const Error& ErrUnsupportedAddressType();      // "unsupported address type"

struct IPFilter {
  bool allowLoopBack = false;
  bool allowHostInterfaceAddrs = false;
  std::vector<IPNet> blacklist;
  // Lists the host's interface addresses; InterfaceAddrs unless replaced
  // (tests simulate the host with it).
  std::function<Result<std::vector<IP>>()> interfaceAddrs = InterfaceAddrs;

  // Checks a TCP, UDP or IP socket address (AF_INET or AF_INET6) by its IP;
  // any other kind of address gives "unsupported address type".
  Error Check(const sockaddr* addr, socklen_t len) const;
  Error Check(const sockaddr_storage& addr) const {
    return Check(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }

  // No error when `ip` may be connected to; else, in this order of checks:
  // "invalid address" (empty or unspecified), "administratively prohibited"
  // (loopback, a host interface address, or in the blacklist), or the error
  // of listing the host's interface addresses.
  Error checkIP(const IP& ip) const;
};

// A filter with the given switches and the blacklist text: a comma-separated
// list of IP addresses and CIDR networks, each item trimmed of white space.
// An address becomes a one-host network (/32 for IPv4, written either way;
// /128 for IPv6). An empty text gives an empty blacklist; any item that is
// neither an address nor a network, an empty item included, fails with
// "invalid CIDR address: <item>".
Result<IPFilter> NewIPFilter(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view blacklistText);

// The error of every item of a blacklist text that NewIPFilter refuses, in
// order (NewIPFilter fails with the first); empty when the text is good.
std::vector<Error> BlacklistErrors(std::string_view blacklistText);

}  // namespace orv::misc

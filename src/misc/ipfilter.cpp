#include "misc/ipfilter.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "misc/format.hpp"

namespace orv::misc {

namespace {

// White space as UTF-8: the ASCII blanks and the Unicode space characters
// (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Returns the length of the space character that `s` begins with
// (atEnd false) or ends with (atEnd true), or 0.
size_t spaceLen(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  const auto at = [&](size_t n, size_t k) {  // byte k of the last/first n bytes
    return static_cast<unsigned char>(atEnd ? s[s.size() - n + k] : s[k]);
  };
  const unsigned char c = at(1, 0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && at(2, 0) == 0xc2 && (at(2, 1) == 0x85 || at(2, 1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned char a = at(3, 0), b = at(3, 1), d = at(3, 2);
    if (a == 0xe1 && b == 0x9a && d == 0x80) return 3;  // U+1680
    if (a == 0xe2 && b == 0x80 && ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf))
      return 3;                                         // U+2000-200A, 2028, 2029, 202F
    if (a == 0xe2 && b == 0x81 && d == 0x9f) return 3;  // U+205F
    if (a == 0xe3 && b == 0x80 && d == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  for (size_t n; (n = spaceLen(s, false)) != 0;) s.remove_prefix(n);
  for (size_t n; (n = spaceLen(s, true)) != 0;) s.remove_suffix(n);
  return s;
}

Result<IPNet> parseItem(std::string_view item) {
  if (item.find('/') == std::string_view::npos) {
    const IP ip = ParseIP(item);
    if (ip.empty()) return Errorf("invalid CIDR address: %s", item);
    return IPNet::Host(ip);
  }
  return ParseCIDR(item);
}

}  // namespace

const Error& ErrInvalidAddress() {
  static const Error e = Error::New("invalid address");
  return e;
}

const Error& ErrAdministrativelyProhibited() {
  static const Error e = Error::New("administratively prohibited");
  return e;
}

const Error& ErrUnsupportedAddressType() {
  static const Error e = Error::New("unsupported address type");
  return e;
}

namespace {

// Calls `fn` with each item of a blacklist text (trimmed) and its parse
// result, in order, until `fn` returns false.
template <class Fn>
void forEachBlacklistItem(std::string_view text, Fn&& fn) {
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view item = trimSpace(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!fn(parseItem(item))) return;
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

}  // namespace

Result<IPFilter> NewIPFilter(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view blacklistText) {
  IPFilter f;
  f.allowLoopBack = allowLoopBack;
  f.allowHostInterfaceAddrs = allowHostInterfaceAddrs;
  Error err;
  forEachBlacklistItem(blacklistText, [&](Result<IPNet> net) {
    if (!net) {
      err = net.error();
      return false;
    }
    f.blacklist.push_back(*net);
    return true;
  });
  if (err) return err;
  return f;
}

std::vector<Error> BlacklistErrors(std::string_view blacklistText) {
  std::vector<Error> out;
  forEachBlacklistItem(blacklistText, [&](Result<IPNet> net) {
    if (!net) out.push_back(net.error());
    return true;
  });
  return out;
}

Error IPFilter::Check(const sockaddr* addr, socklen_t len) const {
  const auto a = FromSockaddr(addr, len);
  if (!a) return ErrUnsupportedAddressType();
  return checkIP(a->ip);
}

Error IPFilter::checkIP(const IP& ip) const {
  if (ip.empty() || ip.IsUnspecified()) return ErrInvalidAddress();
  if (ip.IsLoopback() && !allowLoopBack) return ErrAdministrativelyProhibited();
  if (!allowHostInterfaceAddrs) {
    auto addrs = interfaceAddrs ? interfaceAddrs() : InterfaceAddrs();
    if (!addrs) return addrs.error();
    // IPv4 addresses are held in one form, so mapped and plain compare equal.
    if (std::find(addrs->begin(), addrs->end(), ip) != addrs->end()) return ErrAdministrativelyProhibited();
  }
  for (const IPNet& n : blacklist) {
    if (n.Contains(ip)) return ErrAdministrativelyProhibited();
  }
  return Error();
}

}  // namespace orv::misc

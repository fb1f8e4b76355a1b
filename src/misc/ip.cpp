/*
 * Turns addresses and networks from text, raw bytes and socket structures into values and back,
 * and sorts addresses into classes by their leading bits. Text enters through ParseIP, which hands
 * it to one of two strict family parsers; the bytes they fill become an address through IP::V4 or
 * IP::FromBytes, which set the valid flag. Everything then works on the 16-byte form, so IPv4
 * tests read bytes 12 to 15 and IPv4 prefix lengths gain 96 before masking. Networks store masked
 * addresses, which lets membership be a plain byte comparison.
 */
#include "misc/ip.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "misc/file.hpp"
#include "misc/format.hpp"

namespace orv::misc {

// Splits at the last colon, so "[::1]:80" gives "[::1]" and "80" before the brackets come off. The
// port is returned as found: it may be empty or not a number, and callers must check it.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address %s: missing port in address", hostport);
  std::string host(hostport.substr(0, colon));
  std::string port(hostport.substr(colon + 1));
  // The emptiness test comes first because front() and back() need a character; ":80" is accepted
  // with an empty host.
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Errorf("address %s: missing ']' in address", hostport);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without brackets an IPv6 host is ambiguous: "::1" would otherwise split into host ":" and
    // port "1".
    return Errorf("address %s: too many colons in address", hostport);
  }
  return std::make_pair(std::move(host), std::move(port));
}

// Reverses SplitHostPort. The host must come without brackets, since one that holds a colon gets a
// pair here: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Value of one hexadecimal digit, or -1, which parseIPv6 takes as the end of a group.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal: exactly four fields of one to three digits, each 0-255,
// no leading zero in a field of more than one digit.
bool parseIPv4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, while "0" itself passes.
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      // Checked after each digit, so val never grows past 2559 and cannot overflow however long
      // the text is.
      if (val > 255) return false;
      ++digits;
    } else if (c == '.') {
      // Refuses an empty field and a fourth dot; the latter also keeps field within out.
      if (digits == 0 || field == 3) return false;
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // The last field has no dot after it, so it is checked and stored here. On failure out may
  // already hold earlier fields.
  if (digits == 0 || field != 3) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// Writes groups from the left as they are read and notes where "::" stood; once the text ends, the
// groups after that point move to the right end. Returns false on any malformed text, with ip then
// possibly half filled.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;  // byte position that "::" stands at
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::"
  }
  // Number of bytes written so far; each group adds two and a dotted tail four.
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hexValue(s[off]);
      if (h < 0) break;
      if (off == 4) return false;  // more than four hex digits
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return false;  // a group needs a digit
    if (off < s.size() && s[off] == '.') {
      // A trailing IPv4 address in place of the last two groups; the hex
      // digits read so far are its first field, read again as decimal.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIPv4(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // s[0] below is safe to read because a lone trailing colon, as in "1:", is turned away here.
    if (s[0] != ':' || s.size() == 1) return false;  // a colon must lead on
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;  // "::" at the end
    }
  }
  if (!s.empty()) return false;  // more than eight groups
  if (i < 16) {
    if (ellipsis < 0) return false;  // too few groups
    const int n = 16 - i;
    // Opens the gap for "::". For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 2-3 move to
    // 14-15 and bytes 2-13 become zero. Copying from the end backwards keeps overlapping source
    // bytes from being overwritten before they are read.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

// Clears every bit after the first `bits` bits of the 16-byte form.
void maskBytes(std::array<uint8_t, 16>& b, int bits) {
  for (int k = 0; k < 16; ++k) {
    // Number of bits to keep in byte k. With bits 12, byte 0 keeps 8, byte 1 keeps 4 (0xff00 >> 4
    // ends in 0xf0) and the rest keep none.
    const int keep = std::clamp(bits - 8 * k, 0, 8);
    b[k] &= static_cast<uint8_t>(0xff00u >> keep);
  }
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.b_.begin());
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  ip.valid_ = true;
  return ip;
}

IP IP::FromBytes(std::span<const uint8_t> bytes) {
  // Four bytes go through V4 to gain the mapped prefix. Sixteen bytes are taken as they are, so a
  // mapped address among them counts as IPv4 too.
  if (bytes.size() == 4) return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  IP ip;
  if (bytes.size() == 16) {
    std::copy(bytes.begin(), bytes.end(), ip.b_.begin());
    ip.valid_ = true;
  }
  return ip;
}

// The family is not stored but read from the first 12 bytes, so changing those bytes can change
// the family; masking code has to allow for this.
bool IP::Is4() const noexcept { return valid_ && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin()); }

std::array<uint8_t, 4> IP::As4() const noexcept {
  if (!Is4()) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

std::string IP::String() const {
  if (!valid_) return "<nil>";
  if (Is4()) {
    return std::to_string(b_[12]) + "." + std::to_string(b_[13]) + "." + std::to_string(b_[14]) + "." +
           std::to_string(b_[15]);
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b_[2 * k] << 8 | b_[2 * k + 1]);
  // First longest run of at least two zero groups.
  int zStart = -1, zLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison lets the first of equally long runs win: 2001:db8:0:0:1:0:0:1 prints
    // as 2001:db8::1:0:0:1.
    if (j - k >= 2 && j - k > zLen) {
      zStart = k;
      zLen = j - k;
    }
    k = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int k = 0; k < 8; ++k) {
    if (k == zStart) {
      out += "::";
      // Skips the rest of the run; the loop's own ++k accounts for its last group.
      k += zLen - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (k > 0 && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[k] >> shift) & 0xf;
      // Drops leading zeros but keeps the last digit, so 0x0db8 gives "db8" and a zero group "0".
      if (lead && d == 0 && shift > 0) continue;
      lead = false;
      out += kHex[d];
    }
  }
  return out;
}

bool IP::IsUnspecified() const noexcept {
  if (!valid_) return false;
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  return std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
}

bool IP::IsLoopback() const noexcept {
  if (!valid_) return false;
  if (Is4()) return b_[12] == 127;
  return std::all_of(b_.begin(), b_.begin() + 15, [](uint8_t x) { return x == 0; }) && b_[15] == 1;
}

bool IP::IsMulticast() const noexcept {
  if (!valid_) return false;
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const noexcept {
  if (!valid_) return false;
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsLinkLocalMulticast() const noexcept {
  if (!valid_) return false;
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // The low four bits hold the multicast scope; the flag bits above them are ignored, so ff02 and
  // ff12 both match.
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

bool IP::IsInterfaceLocalMulticast() const noexcept { return Is6() && b_[0] == 0xff && (b_[1] & 0x0f) == 0x01; }

bool IP::IsPrivate() const noexcept {
  if (!valid_) return false;
  if (Is4()) {
    // The mask on the second octet accepts 172.16 to 172.31.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsGlobalUnicast() const noexcept {
  if (!valid_) return false;
  if (*this == V4(255, 255, 255, 255)) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

IP ParseIP(std::string_view text) {
  // The first '.' or ':' tells the family; anything else (a zone's '%'
  // included) makes the text invalid in the parser it leads to.
  const size_t pos = text.find_first_of(".:");
  if (pos == std::string_view::npos) return IP();
  if (text[pos] == '.') {
    uint8_t v4[4];
    if (!parseIPv4(text, v4)) return IP();
    return IP::V4(v4[0], v4[1], v4[2], v4[3]);
  }
  std::array<uint8_t, 16> v6{};
  if (!parseIPv6(text, v6)) return IP();
  return IP::FromBytes(v6);
}

std::optional<IPPort> FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    // Copied into a local structure rather than read through a cast pointer, which avoids
    // alignment and aliasing trouble. The address bytes stay in network order, as FromBytes
    // expects; only the port is converted.
    std::memcpy(&in, sa, sizeof in);
    uint8_t b[4];
    std::memcpy(b, &in.sin_addr.s_addr, 4);
    return IPPort{IP::FromBytes(b), ntohs(in.sin_port), 0};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    return IPPort{IP::FromBytes(std::span<const uint8_t>(in6.sin6_addr.s6_addr, 16)), ntohs(in6.sin6_port),
                  in6.sin6_scope_id};
  }
  return std::nullopt;
}

socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out, uint32_t scopeId) {
  // Clears the whole storage first, so padding and unused fields are zero, also when 0 is returned
  // for the empty IP.
  std::memset(out, 0, sizeof *out);
  if (ip.empty()) return 0;
  if (ip.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    const auto v4 = ip.As4();
    std::memcpy(&in.sin_addr.s_addr, v4.data(), 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scopeId;
  std::memcpy(in6.sin6_addr.s6_addr, ip.As16().data(), 16);
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

IPNet IPNet::From(const IP& ip, int prefixLen) {
  IPNet n;
  if (ip.empty() || prefixLen < 0 || prefixLen > (ip.Is4() ? 32 : 128)) return n;
  std::array<uint8_t, 16> b = ip.As16();
  maskBytes(b, ip.Is4() ? prefixLen + 96 : prefixLen);
  n.ip_ = IP::FromBytes(b);
  n.bits_ = prefixLen;
  return n;
}

IPNet IPNet::Host(const IP& ip) { return From(ip, ip.Is4() ? 32 : 128); }

bool IPNet::Contains(const IP& ip) const noexcept {
  // Families must agree before masking, or ::/0 would clear every bit of an IPv4 address and match
  // it.
  if (ip_.empty() || ip.empty() || ip.Is4() != ip_.Is4()) return false;
  std::array<uint8_t, 16> a = ip.As16();
  maskBytes(a, ip_.Is4() ? bits_ + 96 : bits_);
  return a == ip_.As16();
}

std::string IPNet::String() const {
  if (ip_.empty()) return "<nil>";
  return ip_.String() + "/" + std::to_string(bits_);
}

Result<IPNet> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Errorf("invalid CIDR address: %s", text); };
  // Only the first slash splits; a second one lands in the length and fails the digit check.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addr = text.substr(0, slash);
  const std::string_view len = text.substr(slash + 1);
  const IP ip = ParseIP(addr);
  if (ip.empty() || len.empty()) return fail();
  // The family of the text decides the range: a mapped address written in
  // IPv6 form takes an IPv6 prefix length.
  const bool dotted = addr.find(':') == std::string_view::npos;
  const int maxBits = dotted ? 32 : 128;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
    // Tested inside the loop, so a long run of digits stops before bits can overflow.
    if (bits > maxBits) return fail();
  }
  if (dotted) return IPNet::From(ip, bits);
  if (ip.Is4()) {
    // ::ffff:a.b.c.d/n: with n >= 96 the IPv4 network of n-96 bits;
    // shorter prefixes cut into the ::ffff: part and give an IPv6 network
    // that holds no IPv4 address.
    if (bits >= 96) return IPNet::From(ip, bits - 96);
    // From takes the family from the address, so it would read ip as IPv4 and refuse a length such
    // as 90. Masking first leaves 0xc0 in byte 11, which is no longer the mapped prefix, and From
    // then sees IPv6.
    std::array<uint8_t, 16> b = ip.As16();
    maskBytes(b, bits);  // clears at least the last bit of the ffff group
    return IPNet::From(IP::FromBytes(b), bits);
  }
  return IPNet::From(ip, bits);
}

Result<std::vector<IP>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Errorf("list interface addresses: %s", ErrnoText(errno));
  }
  std::vector<IP> out;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr) continue;
    // Other families get length 0, which makes FromSockaddr return nullopt so that they are
    // skipped below.
    const socklen_t len = p->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                          : p->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                               : 0;
    const auto a = FromSockaddr(p->ifa_addr, len);
    if (!a || a->ip.empty()) continue;
    // Compares addresses without their scope, so one link-local address present on two interfaces
    // is listed once. The values are copies and outlive the system's list.
    if (std::find(out.begin(), out.end(), a->ip) == out.end()) out.push_back(a->ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orv::misc

// Agrees with operator==: both spellings of an IPv4 address hold the same bytes and so hash alike.
// The multiplication wraps around, which is well defined for size_t.
size_t std::hash<orv::misc::IP>::operator()(const orv::misc::IP& ip) const noexcept {
  if (ip.empty()) return 0;
  size_t h = 1469598103934665603ull;
  for (uint8_t x : ip.As16()) h = (h ^ x) * 1099511628211ull;
  return h;
}

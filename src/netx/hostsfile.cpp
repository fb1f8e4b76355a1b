#include "netx/hostsfile.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "misc/mutex.hpp"
#include "misc/strings.hpp"

namespace orv::netx {
namespace {

using tcp = asio::ip::tcp;
using address = asio::ip::address;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first line of `text`, taken off it.
std::string_view takeLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// The blank-separated words of a line up to its comment.
std::vector<std::string_view> words(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// An address as the system's hosts-file parser takes it: inet_pton's forms
// only (no "127.1", no scope).
std::optional<address> fileAddress(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> b{};
  if (::inet_pton(AF_INET, s.c_str(), b.data()) == 1) {
    return address(asio::ip::address_v4({b[0], b[1], b[2], b[3]}));
  }
  if (::inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return address(asio::ip::address_v6(b));
  return std::nullopt;
}

// The address in IPv6 form (IPv4 as ::ffff:a.b.c.d), for the policy tables.
std::array<unsigned char, 16> v6Bytes(const address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

struct PolicyEntry {
  std::array<unsigned char, 16> prefix;
  unsigned bits;
  int value;
};

// getaddrinfo's default tables (those of RFC 3484, with labels of its own
// for site-local, unique-local and Teredo addresses).
constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<unsigned char, 16> k6to4{0x20, 0x02};
constexpr std::array<unsigned char, 16> kAny{};
constexpr std::array<unsigned char, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::array<unsigned char, 16> kSiteLocal{0xfe, 0xc0};
constexpr std::array<unsigned char, 16> kUniqueLocal{0xfc};
constexpr std::array<unsigned char, 16> kTeredo{0x20, 0x01};
const PolicyEntry kLabels[] = {{kLoopback6, 128, 0}, {k6to4, 16, 2},       {kAny, 96, 3},    {kMapped, 96, 4},
                               {kSiteLocal, 10, 5},  {kUniqueLocal, 7, 6}, {kTeredo, 32, 7}, {kAny, 0, 1}};
const PolicyEntry kPrecedences[] = {
    {kLoopback6, 128, 50}, {k6to4, 16, 30}, {kAny, 96, 20}, {kMapped, 96, 10}, {kAny, 0, 40}};

template <size_t N>
int policyOf(const address& a, const PolicyEntry (&table)[N]) {
  const auto b = v6Bytes(a);
  for (const auto& e : table) {
    unsigned bits = e.bits;
    size_t i = 0;
    while (bits >= 8 && b[i] == e.prefix[i]) {
      ++i;
      bits -= 8;
    }
    if (bits >= 8) continue;
    const unsigned mask = (0xff00u >> bits) & 0xffu;
    if (bits == 0 || (b[i] & mask) == (e.prefix[i] & mask)) return e.value;
  }
  return 0;
}

int scopeOf(const address& a) {
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    if ((v & 0xffff0000u) == 0xa9fe0000u || (v & 0xff000000u) == 0x7f000000u) return 2;
    return 14;
  }
  const auto v6 = a.to_v6();
  if (v6.is_multicast()) return v6.to_bytes()[1] & 0xf;
  if (v6.is_link_local() || v6.is_loopback()) return 2;
  if (v6.is_site_local()) return 5;
  return 14;
}

// Leading bits that two 32-bit words share.
int sharedBits(uint32_t a, uint32_t b) { return std::countl_zero(a ^ b); }

uint32_t word(const std::array<unsigned char, 16>& b, size_t i) {
  return uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
}

// Rule 9's length of the prefix a destination shares with its source.
std::pair<int, int> matchingPrefixes(const address& d1, const RouteSource& s1, const address& d2,
                                     const RouteSource& s2) {
  if (d1.is_v4()) {
    auto inSubnet = [](const address& d, const RouteSource& s) {
      const uint32_t dst = d.to_v4().to_uint(), src = s.source->to_v4().to_uint();
      // a prefix length of 0 is taken as 32, as getaddrinfo's shift does
      const int len = s.prefixLength;
      const uint32_t mask = len <= 0 || len >= 32 ? 0xffffffffu : 0xffffffffu << (32 - len);
      return (src & mask) == (dst & mask) ? sharedBits(dst, src) : 0;
    };
    return {inSubnet(d1, s1), inSubnet(d2, s2)};
  }
  const auto a = d1.to_v6().to_bytes(), as = s1.source->to_v6().to_bytes();
  const auto b = d2.to_v6().to_bytes(), bs = s2.source->to_v6().to_bytes();
  for (size_t i = 0; i < 4; ++i) {
    if (word(a, i) != word(as, i) || word(b, i) != word(bs, i)) {
      return {sharedBits(word(a, i), word(as, i)), sharedBits(word(b, i), word(bs, i))};
    }
  }
  return {0, 0};
}

// The source the kernel picks toward `dst`: a UDP socket connected to it
// (which sends nothing).
RouteSource routeSourceOf(const tcp::endpoint& dst, const std::vector<std::pair<address, int>>& local) {
  RouteSource out;
  const int fd = ::socket(dst.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::connect(fd, dst.data(), static_cast<socklen_t>(dst.size())) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp::endpoint src;
    std::memcpy(src.data(), &ss, std::min<size_t>(len, sizeof(sockaddr_in6)));
    out.source = src.address();
  }
  ::close(fd);
  if (!out.source) return out;
  // any loopback source stands for 127.0.0.1, the interface's address
  address key = *out.source;
  if (key.is_v4() && (key.to_v4().to_uint() & 0xff000000u) == 0x7f000000u) key = asio::ip::address_v4::loopback();
  for (const auto& [a, prefix] : local) {
    if (a == key) out.prefixLength = prefix;
  }
  return out;
}

// The host's interface addresses with their prefix lengths.
std::vector<std::pair<address, int>> interfaceAddresses() {
  std::vector<std::pair<address, int>> out;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    tcp::endpoint a, m;
    const size_t size = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(a.data(), i->ifa_addr, size);
    int prefix = 0;
    if (i->ifa_netmask) {
      std::memcpy(m.data(), i->ifa_netmask, size);
      if (m.address().is_v4()) {
        prefix = std::popcount(m.address().to_v4().to_uint());
      } else {
        for (unsigned char byte : m.address().to_v6().to_bytes()) prefix += std::popcount(byte);
      }
    }
    out.emplace_back(a.address(), prefix);
  }
  ::freeifaddrs(ifs);
  return out;
}

// The identity of a file's present contents.
struct FileKey {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey keyOf(const struct stat& st) {
  FileKey k;
  k.exists = true;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.size = st.st_size;
  k.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  k.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return k;
}

FileKey keyOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? keyOf(st) : FileKey{};
}

// The contents of a regular file of at most kMaxHostsFileBytes, and the key
// they belong to; nothing otherwise.
std::optional<std::string> readSmallFile(const std::string& path, FileKey& key) {
  key = FileKey{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0) {
    key = keyOf(st);
    if (S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxHostsFileBytes) {
      std::string data(kMaxHostsFileBytes + 1, '\0');
      size_t got = 0;
      for (;;) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == data.size()) break;
      }
      if (got <= kMaxHostsFileBytes) {
        data.resize(got);
        out = std::move(data);
      }
    }
  }
  ::close(fd);
  return out;
}

// The hosts file and nsswitch.conf as last read, read again when either
// changes: one parsed table at a time, of a bounded file.
struct NameFiles {
  misc::Mutex m;
  std::string hostsPath GUARDED_BY(m) = "/etc/hosts";
  std::string nsswitchPath GUARDED_BY(m) = "/etc/nsswitch.conf";
  bool loaded GUARDED_BY(m) = false;
  FileKey hostsKey GUARDED_BY(m), nsswitchKey GUARDED_BY(m);
  std::shared_ptr<const HostsTable> table GUARDED_BY(m);  // none: unreadable or too large
  bool filesFirst GUARDED_BY(m) = false;

  // The table to answer from; none when the file is not to be used.
  std::shared_ptr<const HostsTable> current() {
    std::string hosts, nsswitch;
    {
      misc::MutexLock lk(m);
      hosts = hostsPath;
      nsswitch = nsswitchPath;
    }
    const FileKey hk = keyOf(hosts), nk = keyOf(nsswitch);
    misc::MutexLock lk(m);
    if (hosts != hostsPath || nsswitch != nsswitchPath) return nullptr;  // changed by a test meanwhile
    if (!loaded || hk != hostsKey) {
      auto text = readSmallFile(hosts, hostsKey);
      table = text ? std::make_shared<const HostsTable>(HostsTable::Parse(*text)) : nullptr;
    }
    if (!loaded || nk != nsswitchKey) {
      auto text = readSmallFile(nsswitch, nsswitchKey);
      filesFirst = text && HostsFileFirst(*text);
    }
    loaded = true;
    return filesFirst ? table : nullptr;
  }
};

NameFiles& nameFiles() {
  static auto* f = new NameFiles();
  return *f;
}

}  // namespace

HostsTable HostsTable::Parse(std::string_view text) {
  HostsTable t;
  while (!text.empty()) {
    const auto line = words(takeLine(text));
    if (line.size() < 2) continue;
    const auto addr = fileAddress(line[0]);
    if (!addr) continue;
    std::vector<std::string> seen;
    for (size_t i = 1; i < line.size(); ++i) {
      std::string name = misc::ToLowerASCII(line[i]);
      // a name twice on one line is one match of that line
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      t.names_[std::move(name)].push_back(*addr);
    }
  }
  return t;
}

const std::vector<address>* HostsTable::Find(std::string_view name) const {
  auto it = names_.find(misc::ToLowerASCII(name));
  return it == names_.end() ? nullptr : &it->second;
}

bool HostsFileFirst(std::string_view nsswitch) {
  while (!nsswitch.empty()) {
    std::string_view line = takeLine(nsswitch);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || misc::TrimSpace(line.substr(0, colon)) != "hosts") continue;
    const auto services = words(line.substr(colon + 1));
    if (services.empty() || services[0] != "files") return false;
    // "files [SUCCESS=continue] dns" goes on after the file has answered
    if (services.size() > 1 && services[1].starts_with('[') &&
        misc::ToLowerASCII(services[1]).find("success") != std::string::npos) {
      return false;
    }
    return true;
  }
  return false;
}

std::vector<address> WithUsableFamilies(const std::vector<address>& addrs, bool haveV4, bool haveV6) {
  if (haveV4 == haveV6) return addrs;
  std::vector<address> out;
  for (const auto& a : addrs) {
    if (haveV6) {
      if (a.is_v6()) out.push_back(a);
      continue;
    }
    // IPv4 only: the system's parser takes a mapped address as its IPv4
    // address and ::1 as 127.0.0.1
    if (a.is_v4()) {
      out.push_back(a);
    } else if (a.to_v6().is_v4_mapped()) {
      out.push_back(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    } else if (a.to_v6().is_loopback()) {
      out.push_back(asio::ip::address_v4::loopback());
    }
  }
  return out;
}

std::vector<tcp::endpoint> SortDestinations(std::vector<tcp::endpoint> dests,
                                            const std::function<RouteSource(const tcp::endpoint&)>& routeSource) {
  if (dests.size() < 2) return dests;
  struct Entry {
    tcp::endpoint dst;
    RouteSource src;
  };
  std::vector<Entry> es;
  for (auto& d : dests) es.push_back({d, routeSource(d)});
  // whether a goes before b (rule 10: otherwise the order stays)
  auto before = [](const Entry& a, const Entry& b) {
    const address ad = a.dst.address(), bd = b.dst.address();
    // rule 1: avoid unusable destinations
    if (a.src.source.has_value() != b.src.source.has_value()) return a.src.source.has_value();
    const bool reachable = a.src.source.has_value();
    const int aScope = scopeOf(ad), bScope = scopeOf(bd);
    if (reachable) {
      // rule 2: prefer matching scope
      const bool am = aScope == scopeOf(*a.src.source), bm = bScope == scopeOf(*b.src.source);
      if (am != bm) return am;
      // rule 5: prefer matching label
      const bool al = policyOf(ad, kLabels) == policyOf(*a.src.source, kLabels);
      const bool bl = policyOf(bd, kLabels) == policyOf(*b.src.source, kLabels);
      if (al != bl) return al;
    }
    // rule 6: prefer higher precedence
    const int ap = policyOf(ad, kPrecedences), bp = policyOf(bd, kPrecedences);
    if (ap != bp) return ap > bp;
    // rule 8: prefer smaller scope
    if (aScope != bScope) return aScope < bScope;
    // rule 9: use longest matching prefix
    if (reachable && ad.is_v4() == bd.is_v4() && a.src.source->is_v4() == ad.is_v4() &&
        b.src.source->is_v4() == bd.is_v4()) {
      const auto [am, bm] = matchingPrefixes(ad, a.src, bd, b.src);
      if (am != bm) return am > bm;
    }
    return false;
  };
  std::stable_sort(es.begin(), es.end(), before);
  for (size_t i = 0; i < es.size(); ++i) dests[i] = es[i].dst;
  return dests;
}

std::optional<std::vector<tcp::endpoint>> HostsFileEndpoints(const std::string& host, uint16_t port) {
  const auto table = nameFiles().current();
  if (!table) return std::nullopt;
  const auto* found = table->Find(host);
  if (!found) return std::nullopt;
  const auto local = interfaceAddresses();
  bool haveV4 = false, haveV6 = false;
  for (const auto& [a, prefix] : local) {
    if (a.is_v4() && a != address(asio::ip::address_v4::loopback())) haveV4 = true;
    if (a.is_v6() && !a.to_v6().is_loopback()) haveV6 = true;
  }
  const auto addrs = WithUsableFamilies(*found, haveV4, haveV6);
  // none of a family in use: the system goes on to its next source
  if (addrs.empty()) return std::nullopt;
  std::vector<tcp::endpoint> eps;
  for (const auto& a : addrs) eps.emplace_back(a, port);
  return SortDestinations(std::move(eps), [&](const tcp::endpoint& d) { return routeSourceOf(d, local); });
}

void SetNameFilesForTesting(std::string hosts, std::string nsswitch) {
  auto& f = nameFiles();
  misc::MutexLock lk(f.m);
  f.hostsPath = hosts.empty() ? "/etc/hosts" : std::move(hosts);
  f.nsswitchPath = nsswitch.empty() ? "/etc/nsswitch.conf" : std::move(nsswitch);
  f.loaded = false;
}

}  // namespace orv::netx

/*
 * Collects the names for a new certificate in a fixed order: interface addresses, then the
 * addresses the host name resolves to, then the host name. The sources sit behind a mutex, and
 * current() copies them and fills each unset one with the real system call, so the slow look-ups
 * run on the copy with no lock held. A step that fails is logged and ends the collecting, and what
 * was gathered before it is returned.
 */
#include "extenderutil/localnames.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"

namespace orv::extenderutil {
namespace {

// The sources in force (tests replace them).
struct Sources {
  misc::Mutex m;
  LocalNameSources s GUARDED_BY(m);
};
Sources& sources() {
  static Sources s;
  return s;
}

Result<std::string> realHostname() {
  // Zero-filled and passed as one byte shorter, so the text stays terminated even when gethostname
  // cuts a long name without a null byte.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Errorf("gethostname: %s", misc::ErrnoText(errno));
  return std::string(buf);
}

Result<std::vector<misc::IP>> realLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // errno describes the failure only for EAI_SYSTEM; the other codes have their text in
    // gai_strerror.
    const std::string reason = rc == EAI_SYSTEM ? misc::ErrnoText(errno) : std::string(::gai_strerror(rc));
    return Errorf("lookup %s: %s", host, reason);
  }
  std::vector<misc::IP> out;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    const auto a = misc::FromSockaddr(p->ai_addr, p->ai_addrlen);
    if (a && !a->ip.empty()) out.push_back(a->ip);
  }
  ::freeaddrinfo(res);
  return out;
}

LocalNameSources current() {
  Sources& src = sources();
  misc::MutexLock lk(src.m);
  LocalNameSources s = src.s;
  if (!s.interfaceAddrs) s.interfaceAddrs = [] { return misc::InterfaceAddrs(); };
  if (!s.hostname) s.hostname = realHostname;
  if (!s.lookupHost) s.lookupHost = realLookupHost;
  return s;
}

}  // namespace

bool isValidLocalIP(const misc::IP& address) {
  if (address.empty()) return false;
  return !address.IsLoopback() && !address.IsUnspecified() && !address.IsMulticast();
}

Result<std::string> Hostname() { return current().hostname(); }

void SetLocalNameSourcesForTesting(LocalNameSources s) {
  Sources& src = sources();
  misc::MutexLock lk(src.m);
  src.s = std::move(s);
}

std::vector<std::string> resolveSubjectAltNames() {
  const LocalNameSources src = current();
  std::vector<misc::IP> ips;
  auto addIP = [&ips](const misc::IP& ip) {
    // A linear search keeps the order of first appearance, which a set would lose.
    if (isValidLocalIP(ip) && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  };
  auto texts = [&ips] {
    std::vector<std::string> out;
    out.reserve(ips.size() + 1);
    for (const auto& ip : ips) out.push_back(ip.String());
    return out;
  };

  auto addrs = src.interfaceAddrs();
  if (!addrs) {
    logging::Errorf("Failed to resolve local IP addresses: %v", addrs.error());
    // Without interface addresses the list is empty: not even the host name is tried.
    return {};
  }
  for (const auto& ip : *addrs) addIP(ip);

  auto host = src.hostname();
  if (!host) {
    logging::Errorf("Failed to get hostname: %v", host.error());
    return texts();
  }
  auto looked = src.lookupHost(*host);
  if (!looked) {
    logging::Errorf("Failed to resolve hostname: %v", looked.error());
    // The host name is left out here too, although it is known: it is added only when its look-up
    // succeeded.
    return texts();
  }
  for (const auto& ip : *looked) addIP(ip);

  std::vector<std::string> out = texts();
  out.push_back(*host);
  return out;
}

}  // namespace orv::extenderutil

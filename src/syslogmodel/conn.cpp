#include "syslogmodel/conn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "misc/file.hpp"
#include "misc/format.hpp"

namespace orv::syslogmodel {

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

Error dialError(std::string_view network, std::string_view address, std::string_view what) {
  return Error::New(Sprintf("dial %s %s: %s", network, address, what));
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view network, std::string_view address) {
  if (network == "unix" || network == "unixgram") {
    const bool dgram = network == "unixgram";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.size() >= sizeof(sa.sun_path)) return dialError(network, address, "invalid address");
    std::memcpy(sa.sun_path, address.data(), address.size());
    const int fd = ::socket(AF_UNIX, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return dialError(network, address, "socket: " + misc::ErrnoText(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      const int e = errno;
      ::close(fd);
      return dialError(network, address, "connect: " + misc::ErrnoText(e));
    }
    std::unique_ptr<Conn> c(new Conn(fd));
    c->datagram_ = dgram;
    return c;
  }

  int family = AF_UNSPEC;
  int type;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    type = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    type = SOCK_DGRAM;
  } else {
    return Error::New(Sprintf("dial %s: unknown network %s", network, network));
  }
  if (network.ends_with('4')) family = AF_INET;
  if (network.ends_with('6')) family = AF_INET6;

  // host:port, with brackets round an IPv6 host
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return dialError(network, address, "missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return dialError(network, address, std::string("lookup ") + host + ": " + gai_strerror(rc));
  }
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = dialError(network, address, "socket: " + misc::ErrnoText(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = dialError(network, address, "connect: " + misc::ErrnoText(errno));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    std::unique_ptr<Conn> c(new Conn(fd));
    c->datagram_ = type == SOCK_DGRAM;
    return c;
  }
  ::freeaddrinfo(res);
  if (!last) last = dialError(network, address, "no address");
  return last;
}

Error Conn::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write: connection closed");
  if (datagram_) {
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) return Error::New("write: " + misc::ErrnoText(errno));
    return Error();
  }
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: " + misc::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    return std::string(a->sun_path);
  }
  return {};
}

}  // namespace orv::syslogmodel

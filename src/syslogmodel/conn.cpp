/*
 * Opens a client socket for a tcp, udp or unix network and sends text through it, limiting how
 * long a slow receiver can hold a send. Dial connects the socket and hands its descriptor to a
 * Conn, which owns it until Close or destruction. Write then loops until a stream has taken all
 * the text, or sends one datagram and drops it when there is no room. The drop count is shared by
 * the process and atomic; the descriptor and stall flag have no lock, so calls on one Conn must
 * not overlap.
 */
#include "syslogmodel/conn.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"

namespace orv::syslogmodel {

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the Conn as closed, so the destructor after an explicit Close cannot close a
    // descriptor number the system has since given to something else.
    fd_ = -1;
  }
}

namespace {

// A receiver that stops reading (or never answers a connect) may hold the
// log writer thread at most this long per attempt.
constexpr std::chrono::seconds kStreamTimeout{5};
// A datagram receiver that does not read: the wait for room before the
// datagram is dropped (none while the previous one was dropped, so a stuck
// receiver costs the writer nothing per line).
constexpr std::chrono::milliseconds kDatagramWait{100};

std::atomic<uint64_t> datagramsDropped{0};

Error dialError(std::string_view network, std::string_view address, std::string_view what) {
  return Error::New(Sprintf("dial %s %s: %s", network, address, what));
}

// connect(2) that gives up after `timeout` with ETIMEDOUT. Returns 0 or the
// errno of the failure; the socket is left blocking.
int connectWithin(int fd, const sockaddr* sa, socklen_t len, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (::connect(fd, sa, len) != 0) {
    err = errno;
    // An interrupted connect carries on in the background, so EINTR is waited out like EINPROGRESS
    // instead of calling connect again.
    if (err == EINPROGRESS || err == EINTR) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        // Recomputed each round so that interrupted polls do not extend the total wait. Rounding
        // up turns a remainder of 0.4 ms into a 1 ms wait; rounded down it would be 0 and count as
        // expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
        } else if (n == 0) {
          err = ETIMEDOUT;
        } else {
          // Writable only means the attempt has ended. SO_ERROR puts its outcome into err: 0 when
          // connected, otherwise the errno of the failure.
          socklen_t errLen = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
        }
        break;
      }
    }
  }
  // Stream writes rely on a send that waits, so the original flags return before the socket is
  // used.
  if (err == 0 && ::fcntl(fd, F_SETFL, flags) != 0) err = errno;
  return err;
}

// Sends on a stream socket fail after `timeout` without progress.
void setSendTimeout(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view network, std::string_view address) {
  if (network == "unix" || network == "unixgram") {
    const bool dgram = network == "unixgram";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte is kept for the terminating zero that the zeroed struct supplies: with the 108
    // bytes Linux gives sun_path, the longest address accepted is 107.
    if (address.size() >= sizeof(sa.sun_path)) return dialError(network, address, "invalid address");
    std::memcpy(sa.sun_path, address.data(), address.size());
    const int fd = ::socket(AF_UNIX, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return dialError(network, address, "socket: " + misc::ErrnoText(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return dialError(network, address, "connect: " + misc::ErrnoText(e));
    }
    if (!dgram) setSendTimeout(fd, kStreamTimeout);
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
  // The suffix restricts the lookup to one address family; plain "tcp" or "udp" leaves both open.
  if (network.ends_with('4')) family = AF_INET;
  if (network.ends_with('6')) family = AF_INET6;

  // host:port, with brackets round an IPv6 host
  if (address.find(':') == std::string_view::npos) return dialError(network, address, "missing port in address");
  auto hostPort = misc::SplitHostPort(address);
  if (!hostPort) return dialError(network, address, hostPort.error().Text());
  auto& [host, port] = *hostPort;
  if (host.empty()) host = "localhost";

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return dialError(network, address, std::string("lookup ") + host + ": " + gai_strerror(rc));
  }
  Error last;
  // Addresses are tried in resolver order and the first to connect wins; otherwise the last
  // failure is reported. The stream timeout applies to each address, so three silent ones take
  // about 15 seconds.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = dialError(network, address, "socket: " + misc::ErrnoText(errno));
      continue;
    }
    // Connecting a udp socket only fixes its peer, without a handshake, so it needs no timeout.
    const int cerr = type == SOCK_STREAM ? connectWithin(fd, ai->ai_addr, ai->ai_addrlen, kStreamTimeout)
                                         : (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 ? errno : 0);
    if (cerr != 0) {
      last = dialError(network, address, "connect: " + misc::ErrnoText(cerr));
      ::close(fd);
      continue;
    }
    if (type == SOCK_STREAM) setSendTimeout(fd, kStreamTimeout);
    ::freeaddrinfo(res);
    std::unique_ptr<Conn> c(new Conn(fd));
    c->datagram_ = type == SOCK_DGRAM;
    return c;
  }
  ::freeaddrinfo(res);
  if (!last) last = dialError(network, address, "no address");
  return last;
}

const Error& ErrReceiverBusy() {
  static const Error e = Error::New("write: the receiver is not reading");
  return e;
}

uint64_t DatagramsDropped() { return datagramsDropped.load(std::memory_order_relaxed); }

Error Conn::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write: connection closed");
  if (datagram_) {
    const auto deadline = std::chrono::steady_clock::now() + kDatagramWait;
    for (;;) {
      // MSG_NOSIGNAL turns a SIGPIPE into an error return. MSG_DONTWAIT makes a full buffer return
      // at once, leaving the waiting to the poll below.
      if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        stalled_ = false;
        return Error();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New("write: " + misc::ErrnoText(errno));
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // After a drop, the next datagram gets a single attempt; a successful send clears the flag
      // and restores the wait. When the poll times out, the loop still tries one last send before
      // giving up here.
      if (stalled_ || left <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    }
    stalled_ = true;
    // Relaxed order is enough, since the count guards no other data.
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return ErrReceiverBusy();
  }
  // A send may take only part: of 1000 bytes it may accept 600, and the loop goes on with the
  // other 400. On an error the earlier part may already be out. Empty text succeeds without a
  // send.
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
  if (auto ipPort = misc::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len)) {
    return misc::JoinHostPort(ipPort->ip.String(), std::to_string(ipPort->port));
  }
  // Dial never binds its unix sockets, so the path is normally empty, and the zeroed storage makes
  // that an empty string.
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    return std::string(a->sun_path);
  }
  return {};
}

}  // namespace orv::syslogmodel

/*
 * Sends service state lines to the datagram socket named in the environment, opening and closing a
 * socket for each message. NotifyReadyOnce adds a process-wide flag on top of Notify.
 */
#include "sdnotify/sdnotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv::sdnotify {

std::string Notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string_view name(env);
  if (name[0] != '/' && name[0] != '@')
    return "NOTIFY_SOCKET is neither a path nor an abstract name: " + std::string(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused as well, which leaves room for the terminating NUL of a path.
  if (name.size() >= sizeof(addr.sun_path)) return "NOTIFY_SOCKET is too long";
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace, no terminating NUL
  } else {
    // A path's length includes its NUL, already present in the zeroed address: "/run/n" counts 6 +
    // 1 bytes after the offset.
    ++len;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return "sendto " + std::string(name) + ": " + std::strerror(err);
  if (static_cast<size_t>(n) != state.size()) return "sendto " + std::string(name) + ": short write";
  return {};
}

std::string NotifyReadyOnce(std::string_view status) {
  static std::atomic<bool> sent{false};
  // The exchange lets exactly one of several concurrent callers through. The flag is set before
  // sending, so a failed first attempt is not repeated by later calls.
  if (sent.exchange(true)) return {};
  if (status.empty()) return Notify("READY=1");
  return Notify("READY=1\nSTATUS=" + std::string(status));
}

}  // namespace orv::sdnotify

// Notifications reach a datagram socket bound where NOTIFY_SOCKET says, as a
// service manager would receive them.
#include "sdnotify/sdnotify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testsupport.hpp"

namespace orv::sdnotify {
namespace {

// A bound datagram socket: a path, or an abstract name when `abstractName`.
class Listener {
 public:
  Listener(const std::string& name, bool abstractName) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed, so copying an abstract name to index 1 leaves the leading zero
    // byte that marks the abstract namespace; a path is copied to index 0.
    std::memcpy(a.sun_path + (abstractName ? 1 : 0), name.data(), name.size());
    // The extra byte is the terminating zero of a path or the leading zero of an abstract name.
    // For abstract sockets each counted byte belongs to the name, so passing the full struct size
    // would bind a different one.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    // Bounds recv, so a lost datagram fails the test instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd_); }
  // The next datagram ("" after 2 s without one).
  std::string Receive() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

TEST(SdNotify, SendsToPathAndAbstractSockets) {
  testsupport::TempDir dir;
  const std::string abstractName = "orv-sdnotify-test-" + std::to_string(::getpid());
  struct Case {
    std::string env, bindName;
    bool abstractName;
  } cases[] = {{dir.file("notify"), dir.file("notify"), false}, {"@" + abstractName, abstractName, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // Bound before Notify runs, because a datagram has no receiver until the socket exists.
    Listener l(c.bindName, c.abstractName);
    testsupport::EnvVar env("NOTIFY_SOCKET", c.env.c_str());
    EXPECT_EQ(Notify("STATUS=connecting\nMAINPID=1"), "");
    EXPECT_EQ(l.Receive(), "STATUS=connecting\nMAINPID=1");
  }
}

TEST(SdNotify, ReportsWhyNothingWasSent) {
  testsupport::TempDir dir;
  {
    testsupport::EnvVar env("NOTIFY_SOCKET", nullptr);
    EXPECT_EQ(Notify("READY=1"), "");  // no service manager: nothing to do
  }
  {
    // No socket was created at this path in the fresh directory, so the send fails, and the
    // message has to name the target.
    testsupport::EnvVar env("NOTIFY_SOCKET", dir.file("nobody-listens").c_str());
    EXPECT_NE(Notify("READY=1").find("sendto " + dir.file("nobody-listens") + ": "), std::string::npos);
  }
  {
    testsupport::EnvVar env("NOTIFY_SOCKET", "relative/path");
    EXPECT_NE(Notify("READY=1"), "");
  }
}

TEST(SdNotify, ReadyIsSentOnce) {
  testsupport::TempDir dir;
  Listener l(dir.file("notify"), false);
  testsupport::EnvVar env("NOTIFY_SOCKET", dir.file("notify").c_str());
  // Nothing is received until the sends are done; the datagrams queue in the socket in order, so a
  // repeated READY=1 would show up ahead of STOPPING=1.
  EXPECT_EQ(NotifyReadyOnce("Registered: extender-service"), "");
  EXPECT_EQ(NotifyReadyOnce(), "");
  EXPECT_EQ(Notify("STOPPING=1"), "");
  EXPECT_EQ(l.Receive(), "READY=1\nSTATUS=Registered: extender-service");
  EXPECT_EQ(l.Receive(), "STOPPING=1");  // not a second READY=1
}

}  // namespace
}  // namespace orv::sdnotify

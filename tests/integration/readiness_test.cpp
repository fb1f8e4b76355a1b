// Readiness of the real agent under a service manager (Type=notify): the test
// plays systemd's part with a datagram socket named by NOTIFY_SOCKET. READY=1
// comes once, and only after a control connection has registered.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "startup_e2e.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next datagram, or "" when none comes within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

class ReadinessE2E : public StartupE2E {};

TEST_F(ReadinessE2E, ReadyOnceAfterTheFirstRegistration) {
  testsupport::TempDir dir;
  NotifySocket notify(dir.file("notify"));
  // registrations are refused at first: the agent retries and is not ready
  auto accept = server->GetRegistrationPolicy();
  auto refuse = accept;
  refuse.refuse = true;
  server->SetRegistrationPolicy(refuse);

  auto o = Opts(Common() + Service("extender-service"));
  o.env.push_back("NOTIFY_SOCKET=" + dir.file("notify"));
  testsupport::AgentProcess a(o);
  const auto refused = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < refused && server->Registrations().empty()) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(server->Registrations().empty()) << a.Output();
  EXPECT_FALSE(server->Registrations()[0].accepted);
  EXPECT_EQ(notify.Receive(2000ms), "") << a.Output();

  server->SetRegistrationPolicy(accept);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 60s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  EXPECT_EQ(notify.Receive(10000ms), "READY=1") << a.Output();

  // a second connection registers: no second notification
  const int first = sessions[0]->ID();
  sessions[0]->CloseBlocking(1001);
  std::shared_ptr<sim::AgentSession> next;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!next && std::chrono::steady_clock::now() < end) {
    for (const auto& s : server->WaitForSessionsBlocking(1, "extender-service", 1000ms)) {
      if (s->ID() > first) next = s;
    }
  }
  ASSERT_TRUE(next) << a.Output();
  ASSERT_TRUE(next->WaitStatusBlocking({}, 20s)) << a.Output();
  EXPECT_EQ(notify.Receive(1000ms), "") << a.Output();
}

}  // namespace
}  // namespace orv::e2e

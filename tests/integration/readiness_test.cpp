// Readiness of the real agent under a service manager (Type=notify): the test
// plays systemd's part with a datagram socket named by NOTIFY_SOCKET. READY=1
// comes once, and only when the agent is fully started: a control connection
// has registered, the certificate issued to it is stored, and the deployment
// relay (when enabled) listens. STOPPING=1 comes with the stop signal.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "startup_e2e.hpp"
#include "targets.hpp"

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
  ~NotifySocket() {
    ::close(fd_);
    for (int fd : fillers_) ::close(fd);
  }
  // Fills the socket's receive queue with datagrams of the test's own, so
  // that the agent's next notification waits in its send (as with a
  // service manager that has not read yet). Returns how many were queued.
  int Fill(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int queued = 0;
    // a fresh sender whose first datagram is refused: the queue is full
    for (int senders = 0; senders < 64; ++senders) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      int sent = 0;
      while (sent < 4096 && ::sendto(fd, "FILL", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 4) ++sent;
      queued += sent;
      if (sent == 0) return queued;
    }
    ADD_FAILURE() << "the notification socket's queue did not fill";
    return queued;
  }
  // The next datagram, or "" when none comes within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // The next datagram that is not one of Fill's, or "" (bounded).
  std::string ReceiveAfterFill(std::chrono::milliseconds timeout) {
    for (int i = 0; i < 10000; ++i) {
      const std::string d = Receive(timeout);
      if (d != "FILL") return d;
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const char* const kReady = "READY=1\nSTATUS=Registered: extender-service";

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
  EXPECT_EQ(notify.Receive(10000ms), kReady) << a.Output();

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

TEST_F(ReadinessE2E, ReadyOnlyOnceTheIssuedCertificateIsStored) {
  testsupport::TempDir dir;
  NotifySocket notify(dir.file("notify"));
  // a service manager that does not read yet: the agent's READY=1 waits in
  // its send, and whatever the agent had not done before it stays undone
  ASSERT_GT(notify.Fill(dir.file("notify")), 0);
  auto o = Opts(Common() + Service("extender-service"));
  o.env.push_back("NOTIFY_SOCKET=" + dir.file("notify"));
  testsupport::AgentProcess a(o);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 60s);
  ASSERT_EQ(sessions.size(), 1u) << ReadAvailable(a);
  ASSERT_FALSE(sessions[0]->Registration().CSR.empty());
  const std::string cert = a.Path("extender/e2e-gw.crt"), key = a.Path("extender/e2e-gw.key");
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(exists(cert) && exists(key)) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exists(key) && exists(cert)) << "READY=1 was sent before the certificate was stored\n"
                                           << ReadAvailable(a);
  // the service manager reads: READY=1 follows
  EXPECT_EQ(notify.ReceiveAfterFill(10000ms), kReady) << ReadAvailable(a);
}

TEST_F(ReadinessE2E, ReadyOnlyOnceTheDeploymentRelayListens) {
  testsupport::TempDir dir;
  NotifySocket notify(dir.file("notify"));
  const int port = testsupport::FreePort();
  auto o = Opts(Common() + Service("extender-service") + "orvane_deployment_proxy_enabled = true\n" +
                "host_deployment_listen_address = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  o.env.push_back("NOTIFY_SOCKET=" + dir.file("notify"));
  testsupport::AgentProcess a(o);
  // a fresh agent: the relay waits for the certificate of the registration
  ASSERT_EQ(notify.Receive(60000ms), kReady) << ReadAvailable(a);
  bool connected = false;
  const int fd = testsupport::ConnectLoopback(port, &connected);
  ::close(fd);
  EXPECT_TRUE(connected) << "READY=1 came before the deployment relay listened\n" << ReadAvailable(a);
}

TEST_F(ReadinessE2E, StoppingIsSentAtTheStopSignalBeforeTheGracePeriod) {
  testsupport::TempDir dir;
  NotifySocket notify(dir.file("notify"));
  auto o = Opts(Common() + Service("extender-service") + "allow_connect_to_local_addresses = true\n" +
                "shutdown_grace_period_sec = 30\n");
  o.env.push_back("NOTIFY_SOCKET=" + dir.file("notify"));
  testsupport::AgentProcess a(o);
  ASSERT_EQ(notify.Receive(60000ms), kReady) << ReadAvailable(a);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 10s);
  ASSERT_EQ(sessions.size(), 1u) << ReadAvailable(a);
  testsupport::TcpTarget echo;
  auto d = sessions[0]->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << ReadAvailable(a);

  a.Process().Signal(SIGTERM);
  // at once, while the open relay may still finish
  EXPECT_EQ(notify.Receive(5000ms), "STOPPING=1") << ReadAvailable(a);
  ASSERT_FALSE(d.conn->WriteBlocking("still relayed"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "still relayed");
  ASSERT_FALSE(d.conn->SendEOFBlocking());
  EXPECT_TRUE(d.conn->ReadBlocking().eof);
  EXPECT_EQ(Finish(a, 20000ms), 0) << a.Output();
}

}  // namespace
}  // namespace orv::e2e

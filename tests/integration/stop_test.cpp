// SIGTERM with a relay moving data: the relay may finish within the grace
// period and the agent exits 0 having closed its WebSockets with 1001; once
// the period is over, what is left is reset towards the target (not ended
// with a FIN), so a cut transfer is visible as cut.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e.hpp"
#include "startup_e2e.hpp"
#include "targets.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 whose one connection the test reads itself.
class RawTarget {
 public:
  RawTarget() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawTarget() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Accept(int timeoutMs = 10000) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // Reads until the connection ends; returns the errno of the end (0: a
  // normal end of input), or -1 when it does not end within the time.
  int ReadToEnd(std::string& got, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return 0;
      if (n < 0) return errno;
      got.append(buf, static_cast<size_t>(n));
    }
    return -1;
  }

 private:
  int lfd_ = -1, fd_ = -1, port_ = 0;
};

class StopE2E : public StartupE2E {
 protected:
  std::shared_ptr<sim::AgentSession> Start(testsupport::AgentProcess*& out, int grace) {
    agent_ = std::make_unique<testsupport::AgentProcess>(
        Opts(Common() + Service("extender-service") + "allow_connect_to_local_addresses = true\n" +
             "shutdown_grace_period_sec = " + std::to_string(grace) + "\n"));
    out = agent_.get();
    auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30000ms);
    if (sessions.size() != 1) return nullptr;
    return sessions[0];
  }
  // A relay to the echo target through session `s`; `first` has gone through
  // it and back.
  sim::DialResult EchoRelay(const std::shared_ptr<sim::AgentSession>& s, const std::string& first) {
    auto d = s->DialBlocking("", "tcp", echo_.Address());
    if (!d.ok()) {
      ADD_FAILURE() << "dial: " << d.status << d.err.Text();
      return d;
    }
    EXPECT_FALSE(d.conn->WriteBlocking(first));
    EXPECT_EQ(d.conn->ReadBlocking().data, first);
    return d;
  }
  std::unique_ptr<testsupport::AgentProcess> agent_;
  testsupport::TcpTarget echo_;
};

TEST_F(StopE2E, OpenRelayFinishesWithinTheGracePeriod) {
  testsupport::AgentProcess* a = nullptr;
  auto s = Start(a, 10);
  ASSERT_TRUE(s) << ReadAvailable(*a);
  auto d = EchoRelay(s, "before the signal");
  ASSERT_TRUE(d.ok()) << ReadAvailable(*a);

  a->Process().Signal(SIGTERM);
  ASSERT_TRUE(a->WaitFor("stopping, 1 open connections may finish within 10 s")) << a->Output();
  // new dials are refused, the open relay goes on
  auto refused = s->DialBlocking("", "tcp", echo_.Address());
  EXPECT_EQ(refused.status, "the agent is stopping");
  ASSERT_FALSE(d.conn->WriteBlocking("during the grace period"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "during the grace period");
  // the relay ends by itself: our end of input, the target's, the agent's
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(d.conn->SendEOFBlocking());
  EXPECT_TRUE(d.conn->ReadBlocking().eof);
  // the agent then ends at once, its control connection closed with 1001
  const int rc = Finish(*a, 15000ms);
  EXPECT_EQ(rc, 0) << a->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 8s) << "the agent waited out the grace period";
  EXPECT_NE(a->Output().find("Stopped"), std::string::npos) << a->Output();
  EXPECT_TRUE(s->WaitClosedBlocking(5000ms));
}

TEST_F(StopE2E, WhatIsLeftAfterTheGracePeriodIsReset) {
  testsupport::AgentProcess* a = nullptr;
  auto s = Start(a, 1);
  ASSERT_TRUE(s) << ReadAvailable(*a);
  RawTarget target;
  auto d = s->DialBlocking("", "tcp", target.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text() << ReadAvailable(*a);
  ASSERT_TRUE(target.Accept());
  // a transfer in the middle: bytes on their way to the target
  ASSERT_FALSE(d.conn->WriteBlocking(std::string(50000, 'x')));
  ASSERT_FALSE(d.conn->WriteBlocking(std::string(50000, 'x')));

  const auto signalled = std::chrono::steady_clock::now();
  a->Process().Signal(SIGTERM);
  std::string got;
  // the target sees a reset, not an end of input
  EXPECT_EQ(target.ReadToEnd(got, 15000), ECONNRESET) << a->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms) << "the grace period was not given";
  // the server sees the data WebSocket go away with 1001
  auto r = d.conn->ReadBlocking(10000ms);
  EXPECT_EQ(r.err.CloseCode(), 1001) << r.err.Text();
  EXPECT_EQ(Finish(*a, 15000ms), 0) << a->Output();
  EXPECT_NE(a->Output().find("Grace period over: resetting 1 open connections"), std::string::npos) << a->Output();
}

TEST_F(StopE2E, SecondSignalEndsAtOnce) {
  testsupport::AgentProcess* a = nullptr;
  auto s = Start(a, 60);
  ASSERT_TRUE(s) << ReadAvailable(*a);
  auto d = EchoRelay(s, "before the signal");
  ASSERT_TRUE(d.ok()) << ReadAvailable(*a);
  a->Process().Signal(SIGTERM);
  ASSERT_TRUE(a->WaitFor("may finish within 60 s")) << a->Output();
  const auto second = std::chrono::steady_clock::now();
  a->Process().Signal(SIGINT);
  EXPECT_EQ(Finish(*a, 10000ms), 0) << a->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s);
}

TEST_F(StopE2E, HangUpLeavesTheAgentAndItsRelaysRunning) {
  testsupport::AgentProcess* a = nullptr;
  auto s = Start(a, 10);
  ASSERT_TRUE(s) << ReadAvailable(*a);
  auto d = EchoRelay(s, "before the hang-up");
  ASSERT_TRUE(d.ok()) << ReadAvailable(*a);

  // what systemctl reload sends; twice, as a second reload would
  for (int i = 0; i < 2; ++i) {
    a->Process().Signal(SIGHUP);
    ASSERT_TRUE(
        a->WaitFor("[INFO] Received SIGHUP: settings are read at start only; restart the agent to apply changes"))
        << a->Output();
  }
  EXPECT_EQ(a->Wait(500ms), -1) << "the agent ended on SIGHUP\n" << a->Output();
  // the open relay still moves bytes both ways, and new dials are taken
  ASSERT_FALSE(d.conn->WriteBlocking("after the hang-up"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "after the hang-up");
  auto again = EchoRelay(s, "a new relay");
  ASSERT_TRUE(again.ok()) << ReadAvailable(*a);
  EXPECT_EQ(a->Output().find("stopping"), std::string::npos) << a->Output();
  EXPECT_FALSE(s->WaitClosedBlocking(200ms)) << "the control connection ended";

  // a stop signal still stops it
  a->Process().Signal(SIGTERM);
  ASSERT_FALSE(d.conn->SendEOFBlocking());
  ASSERT_FALSE(again.conn->SendEOFBlocking());
  EXPECT_EQ(Finish(*a, 20000ms), 0) << a->Output();
}

}  // namespace
}  // namespace orv::e2e

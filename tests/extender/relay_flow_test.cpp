// The TCP relay under back-pressure: a target that does not read for a while
// (the relay's writes to it then come back partial or would block), and a
// server that does not read for a while (the relay's reads from the target
// then outrun its WebSocket writes). The bytes must arrive intact and in
// order, and both ends must see the other's end of input. And a syslog
// receiver that does not read holds up neither log calls nor relays.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "extender/client.hpp"
#include "extenderutil/framing.hpp"
#include "logging/logging.hpp"
#include "platform/runtime.hpp"
#include "rsyslog/rsyslog.hpp"
#include "server-sim/serversim.hpp"
#include "stderr_capture.hpp"
#include "stuck_receiver.hpp"
#include "syslogmodel/conn.hpp"
#include "targets.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace sim = serversim;
using extender::Client;
using testsupport::RunAsync;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// One TCP connection on 127.0.0.1, served by a thread: it sends `send` at
// once and ends its sending side, waits `pause`, then reads until the end of
// input.
class SlowTarget {
 public:
  SlowTarget(std::string send, std::chrono::milliseconds pause) : send_(std::move(send)), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything read, once the end of input came (bounded wait).
  std::optional<std::string> Received(std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return ended_; })) return std::nullopt;
    return received_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{20, 0};  // no read or write waits forever
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (size_t off = 0; off < send_.size();) {
      const ssize_t n = ::send(c, send_.data() + off, send_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    std::this_thread::sleep_for(pause_);
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    std::lock_guard lk(m_);
    received_ = std::move(got);
    ended_ = true;
    cv_.notify_all();
  }

  std::string send_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string received_;
  bool ended_ = false;
};

class RelayFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    sim::RegistrationPolicy p;
    p.clientID = "agent-flow";
    p.clientSecret = "flow-secret";
    server_->SetRegistrationPolicy(p);
    extender::ClientParameters cp;
    cp.BaseURL = server_->BaseURL("extender-service");
    cp.TrustAnchorCertificate = server_->Pki().caCertPEM;
    cp.ClientID = "agent-flow";
    cp.ClientSecret = "flow-secret";
    cp.Protocol = "extender-service";
    cp.ServiceIdentifier = "1";
    cp.AllowLoopBackTarget = true;
    cp.AllowLocalTarget = true;
    auto c = RunAsync(Client::NewClient(std::move(cp)));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    run_ = asio::co_spawn(platform::IoExecutor(), client_->Run(), asio::use_future);
    auto ss = server_->WaitForSessionsBlocking(1, "extender-service", 10000ms);
    ASSERT_EQ(ss.size(), 1u);
    session_ = ss[0];
  }
  void TearDown() override {
    if (client_) {
      RunAsync(client_->Close());
      EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
    }
  }

  std::unique_ptr<sim::Server> server_;
  std::shared_ptr<Client> client_;
  std::future<void> run_;
  std::shared_ptr<sim::AgentSession> session_;
};

// Far more than the socket buffers between the agent and the target hold, in
// messages of the most a data message carries (the agent refuses larger
// ones).
constexpr size_t kVolume = 8u << 20;
constexpr size_t kMessage = extenderutil::kMaxDataPayload;

TEST_F(RelayFlowTest, TargetThatReadsLateGetsEveryByteInOrder) {
  const std::string data = randomBytes(kVolume, 11);
  SlowTarget target("", 1500ms);
  auto d = session_->DialBlocking("", "tcp", target.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += kMessage) {
      ASSERT_FALSE(d.conn->WriteBlocking(data.substr(off, kMessage)));
    }
    (void)d.conn->SendEOFBlocking();  // (see the other test: the target's end of input is what counts)
  });
  // the target ended its sending at once: the end-of-stream marker, nothing else
  auto first = d.conn->ReadBlocking(10000ms);
  EXPECT_TRUE(first.eof) << first.err.Text();
  EXPECT_TRUE(first.data.empty());
  auto got = target.Received(60s);
  writer.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data) << "the bytes arrived changed or out of order";
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (client_->numActiveTargetConnections() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << "the relay did not end after both ends of input";
}

TEST_F(RelayFlowTest, ServerThatReadsLateGetsEveryTargetByteInOrder) {
  const std::string data = randomBytes(kVolume, 12);
  SlowTarget target(data, 0ms);
  auto d = session_->DialBlocking("", "tcp", target.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  std::this_thread::sleep_for(1500ms);  // the target's bytes pile up in the agent's direction
  auto got = d.conn->ReadAllBlocking(60000ms, kVolume + 1);
  EXPECT_TRUE(got.eof) << got.err.Text();
  EXPECT_TRUE(got.eofMarker);
  ASSERT_EQ(got.data.size(), data.size());
  EXPECT_TRUE(got.data == data) << "the bytes arrived changed or out of order";
  // (the agent ends the relay as soon as this marker arrives, which may
  // abort the server's write before it reports success: the target's end of
  // input is what counts)
  (void)d.conn->SendEOFBlocking();
  auto rest = target.Received(10s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
}

// Dials and closes at the same time from many threads: every relay carries
// its bytes, each end (an end-of-stream marker, a close, a dropped
// connection) empties the connection table, and nothing is left behind.
TEST_F(RelayFlowTest, ConcurrentDialsAndClosesLeaveAnEmptyTable) {
  testsupport::TcpTarget echo(testsupport::TcpTarget::Mode::Echo);
  constexpr int kThreads = 8, kPerThread = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto d = session_->DialBlocking("", "tcp", echo.Address());
        if (!d.ok()) {
          ADD_FAILURE() << d.status << d.err.Text();
          continue;
        }
        const std::string msg = randomBytes(1000 + 997 * i, static_cast<unsigned>(t * 100 + i));
        if (d.conn->WriteBlocking(msg)) {
          ADD_FAILURE() << "write failed";
          continue;
        }
        std::string back;
        for (int k = 0; k < 50 && back.size() < msg.size(); ++k) {
          auto r = d.conn->ReadBlocking(10000ms);
          if (r.err || r.eof) break;
          back += r.data;
        }
        EXPECT_EQ(back, msg);
        switch ((t + i) % 3) {
          case 0: (void)d.conn->SendEOFBlocking(); break;  // the target ends in turn
          case 1: d.conn->CloseBlocking(1000); break;
          default: d.conn->CloseBlocking(1006); break;  // dropped connection
        }
        ++good;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  EXPECT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      if (client_->numActiveTargetConnections() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << client_->numActiveTargetConnections()
       << " relays still open";
}

// Logging never holds up the relays: with the syslog receiver stuck (a unix
// datagram socket that never reads), log calls return at once, relays keep
// moving bytes and new dials are answered, the lines syslog could not take
// are counted, and syslog gets lines again once its receiver reads.
TEST_F(RelayFlowTest, StuckSyslogHoldsUpNeitherLogCallsNorRelays) {
  orv::testing::StderrCapture console;  // (the console lines are not looked at)
  orv::testing::StuckDatagramReceiver rx;
  ASSERT_TRUE(rx.Bound());
  rsyslog::ResetForTesting();
  rsyslog::Setup(rx.EventSinkSettings());
  ASSERT_GE(rx.Fill(), 0);

  testsupport::TcpTarget echo(testsupport::TcpTarget::Mode::Echo);
  auto d = session_->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  const uint64_t droppedBefore = syslogmodel::DatagramsDropped();

  // a relay echoing round after round while the log calls run
  std::atomic<bool> logCalls{true};
  std::atomic<int> rounds{0};
  std::atomic<bool> relayFailed{false};
  std::thread relay([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; std::chrono::steady_clock::now() < end && (logCalls || i < 20); ++i) {
      const std::string msg = "round " + std::to_string(i) + std::string(4000, 'r');
      if (d.conn->WriteBlocking(msg)) {
        relayFailed = true;
        return;
      }
      std::string back;
      while (back.size() < msg.size()) {
        auto r = d.conn->ReadBlocking(5000ms);
        if (r.err || r.eof) break;
        back += r.data;
      }
      if (back != msg) {
        relayFailed = true;
        return;
      }
      ++rounds;
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) logging::Infof("log call %d while syslog is stuck", i);
  const auto took = std::chrono::steady_clock::now() - t0;
  // a new relay is dialled and carries bytes meanwhile (each dial logs too)
  testsupport::TcpTarget second(testsupport::TcpTarget::Mode::Echo);
  auto d2 = session_->DialBlocking("", "tcp", second.Address());
  logCalls = false;
  relay.join();

  EXPECT_LT(took, 1s) << "5,000 log calls waited for the syslog receiver";
  EXPECT_FALSE(relayFailed);
  EXPECT_GE(rounds.load(), 20);
  ASSERT_TRUE(d2.ok()) << d2.status << d2.err.Text();
  EXPECT_FALSE(d2.conn->WriteBlocking("second relay"));
  auto r2 = d2.conn->ReadBlocking(5000ms);
  EXPECT_EQ(r2.data, "second relay");
  ASSERT_TRUE(logging::Flush(10s)) << "the writer did not catch up";
  EXPECT_GE(syslogmodel::DatagramsDropped() - droppedBefore, 4000u) << "syslog took lines it had no room for";

  // the receiver reads again: lines reach it again
  rx.Drain();
  logging::Infof("syslog reads again");
  ASSERT_TRUE(logging::Flush(10s));
  bool arrived = false;
  for (int i = 0; i < 200 && !arrived; ++i) {
    arrived = rx.Drain() > 0;
    if (!arrived) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(arrived);

  d.conn->CloseBlocking(1000);
  d2.conn->CloseBlocking(1000);
  rsyslog::ResetForTesting();
}

}  // namespace
}  // namespace orv

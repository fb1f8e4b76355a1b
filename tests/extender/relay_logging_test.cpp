// Logging never holds up the relays: with the syslog receiver stuck (a unix
// datagram socket that never reads), log calls return at once, relays keep
// moving bytes and new dials are answered, the lines syslog could not take
// are counted, and syslog gets lines again once its receiver reads.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "extender/client.hpp"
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
using Clock = std::chrono::steady_clock;

TEST(RelayLoggingTest, StuckSyslogHoldsUpNeitherLogCallsNorRelays) {
  orv::testing::StderrCapture console;  // (the console lines are not looked at)
  orv::testing::StuckDatagramReceiver rx;
  ASSERT_TRUE(rx.Bound());
  rsyslog::ResetForTesting();
  syslogmodel::SyslogSettings s;
  s.EventsToStdout = true;
  s.EventsToSyslog = true;
  s.Protocol = "unixgram";
  s.Address = rx.Path();
  rsyslog::Setup(s);
  ASSERT_GE(rx.Fill(), 0);

  auto srv = sim::Server::Start({});
  ASSERT_TRUE(srv) << srv.error().Text();
  auto server = std::move(*srv);
  extender::ClientParameters cp;
  cp.BaseURL = server->BaseURL("extender-service");
  cp.TrustAnchorCertificate = server->Pki().caCertPEM;
  cp.ClientID = "agent-log";
  cp.ClientSecret = "log-secret";
  cp.Protocol = "extender-service";
  cp.ServiceIdentifier = "1";
  cp.AllowLoopBackTarget = true;
  cp.AllowLocalTarget = true;
  auto c = RunAsync(Client::NewClient(std::move(cp)));
  ASSERT_TRUE(c) << c.error().Text();
  std::shared_ptr<Client> client = *c;
  auto run = asio::co_spawn(platform::IoExecutor(), client->Run(), asio::use_future);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 10000ms);
  ASSERT_EQ(sessions.size(), 1u);
  auto session = sessions[0];

  testsupport::TcpTarget echo(testsupport::TcpTarget::Mode::Echo);
  auto d = session->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  const uint64_t droppedBefore = syslogmodel::DatagramsDropped();

  // a relay echoing round after round while the log calls run
  std::atomic<bool> logging{true};
  std::atomic<int> rounds{0};
  std::atomic<bool> relayFailed{false};
  std::thread relay([&] {
    const auto end = Clock::now() + 20s;
    for (int i = 0; Clock::now() < end && (logging || i < 20); ++i) {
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

  const auto t0 = Clock::now();
  for (int i = 0; i < 5000; ++i) logging::Infof("log call %d while syslog is stuck", i);
  const auto took = Clock::now() - t0;
  // a new relay is dialled and carries bytes meanwhile (each dial logs too)
  testsupport::TcpTarget second(testsupport::TcpTarget::Mode::Echo);
  auto d2 = session->DialBlocking("", "tcp", second.Address());
  logging = false;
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
  RunAsync(client->Close());
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  rsyslog::ResetForTesting();
}

}  // namespace
}  // namespace orv

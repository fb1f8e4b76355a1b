// The real agent with metrics.listen_address set: the scrape endpoint is on
// loopback, and its values follow a control session, relays (TCP and UDP)
// and how they ended, dial times,
// the bytes they carry, a failed dial and the enrolled certificate.

#include <chrono>

#include "e2e.hpp"
#include "scrape.hpp"
#include "targets.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(AgentE2E, MetricsFollowSessionsRelaysAndBytes) {
  testsupport::AgentProcess agent(Options("[metrics]\nlisten_address = \"0\"\n"));
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 20000ms);
  ASSERT_EQ(sessions.size(), 1u) << agent.Output();
  auto s = sessions[0];
  const int port = MetricsPort(agent);
  ASSERT_NE(port, 0) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("Received tls certificate")) << agent.Output();

  // waits (bounded) until a scrape satisfies `ok`
  auto until = [&](const std::function<bool(const Scrape&)>& ok) {
    Scrape last = Until<Scrape>([&] { return ScrapeMetrics(port); }, ok, "the metrics", 10s);
    if (!ok(last)) ADD_FAILURE() << last.body;
    return last;
  };

  // the enrolled certificate's end is noted once it is stored
  auto expiryOf = [](const Scrape& x) {
    for (const auto& [k, v] : x.values) {
      if (k.starts_with("orv_certificate_expiry_timestamp_seconds{file=") &&
          k.find("e2e-gw.crt") != std::string::npos) {
        return v;
      }
    }
    return -1.0;
  };
  Scrape first = until([&](const Scrape& x) { return x.status == 200 && expiryOf(x) > 0; });
  EXPECT_NE(first.body.find("# TYPE orv_control_sessions_up gauge\n"), std::string::npos) << first.body;
  bool up = false;
  for (const auto& [k, v] : first.values) {
    if (k.starts_with("orv_control_sessions_up{service=\"extender-service\",instance=")) up = v == 1;
  }
  EXPECT_TRUE(up) << first.body;
  EXPECT_EQ(first.Get("orv_relays_open{kind=\"tcp\"}"), 0);  // no relay yet, the series is there
  EXPECT_EQ(first.Get("orv_log_lines_dropped_total{reason=\"queue_full\"}"), 0);
  // some 30 days ahead
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const double expiry = expiryOf(first);
  EXPECT_GT(expiry, now + 20 * 86400) << first.body;
  EXPECT_LT(expiry, now + 40 * 86400);
  EXPECT_EQ(ScrapeMetrics(port, "/other").status, 404);

  // during a TCP relay
  testsupport::TcpTarget echo;
  auto d = s->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << agent.Output();
  const std::string chunk(50000, 'm');
  std::string back;
  ASSERT_FALSE(d.conn->WriteBlocking(chunk));
  while (back.size() < chunk.size()) {
    auto r = d.conn->ReadBlocking(5000ms);
    ASSERT_FALSE(r.err || r.eof);
    back += r.data;
  }
  Scrape during = until([](const Scrape& x) {
    return x.Get("orv_relays_open{kind=\"tcp\"}") == 1 &&
           x.Get("orv_relayed_bytes_total{direction=\"to_target\"}") >= 50000 &&
           x.Get("orv_relayed_bytes_total{direction=\"to_server\"}") >= 50000;
  });
  EXPECT_EQ(during.Get("orv_dials_total{outcome=\"connected\"}"), 1);

  // a UDP relay alongside, with one flow
  testsupport::UdpEcho udpEcho;
  auto u = s->DialBlocking("", "udp", udpEcho.Address());
  ASSERT_TRUE(u.ok()) << u.status;
  ASSERT_FALSE(u.conn->WriteDatagramBlocking("10.1.2.3:4444", "ping"));
  EXPECT_EQ(u.conn->ReadDatagramBlocking().payload, "echo:ping");
  Scrape both = until([](const Scrape& x) {
    return x.Get("orv_relays_open{kind=\"udp\"}") == 1 && x.Get("orv_udp_flows_open") == 1 &&
           x.Get("orv_relays_open{kind=\"tcp\"}") == 1;
  });
  EXPECT_GE(both.Get("orv_relayed_bytes_total{direction=\"to_target\"}"), 50004);
  EXPECT_GE(both.Get("orv_relayed_bytes_total{direction=\"to_server\"}"), 50009);

  // a dial to a port nobody listens on
  int closedPort;
  {
    testsupport::TcpTarget gone;
    closedPort = gone.Port();
  }
  auto bad = s->DialBlocking("", "tcp", "127.0.0.1:" + std::to_string(closedPort));
  EXPECT_FALSE(bad.ok());

  // a relay that ends in order both ways
  auto done = s->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(done.ok()) << done.status;
  ASSERT_FALSE(done.conn->WriteBlocking("bye"));
  ASSERT_FALSE(done.conn->SendEOFBlocking());
  auto rest = done.conn->ReadAllBlocking(5000ms);
  EXPECT_EQ(rest.data, "bye");
  EXPECT_TRUE(rest.eofMarker);
  until([](const Scrape& x) { return x.Get("orv_relays_ended_total{kind=\"tcp\",reason=\"done\"}") == 1; });

  // the relays end: their gauges go back
  d.conn->CloseBlocking(1000);
  u.conn->CloseBlocking(1000);
  Scrape after = until([](const Scrape& x) {
    return x.Get("orv_relays_open{kind=\"tcp\"}") == 0 && x.Get("orv_relays_open{kind=\"udp\"}") == 0 &&
           x.Get("orv_udp_flows_open") == 0;
  });
  EXPECT_EQ(after.Get("orv_dials_total{outcome=\"connected\"}"), 3);
  EXPECT_EQ(after.Get("orv_dials_total{outcome=\"failed\"}"), 1);
  EXPECT_EQ(after.Get("orv_control_reconnects_total{service=\"extender-service\"}"), 0);
  // both relays were closed by the server; the dials' times are counted by outcome
  EXPECT_EQ(after.Get("orv_relays_ended_total{kind=\"tcp\",reason=\"server_closed\"}"), 1) << after.body;
  EXPECT_EQ(after.Get("orv_relays_ended_total{kind=\"udp\",reason=\"server_closed\"}"), 1) << after.body;
  EXPECT_EQ(after.Get("orv_relays_ended_total{kind=\"tcp\",reason=\"done\"}"), 1);
  EXPECT_EQ(after.Get("orv_relays_ended_total{kind=\"tcp\",reason=\"target_error\"}"), 0);
  EXPECT_EQ(after.Get("orv_dial_duration_seconds_count{outcome=\"connected\"}"), 3);
  EXPECT_EQ(after.Get("orv_dial_duration_seconds_count{outcome=\"failed\"}"), 1);
  EXPECT_EQ(after.Get("orv_dial_duration_seconds_bucket{outcome=\"connected\",le=\"+Inf\"}"), 3);
  EXPECT_GT(after.Get("orv_dial_duration_seconds_sum{outcome=\"connected\"}"), 0);

  // the server drops the control session: the agent connects again
  s->CloseBlocking(1006);
  until([](const Scrape& x) {
    return x.Get("orv_control_reconnects_total{service=\"extender-service\"}") == 1 &&
           x.Get("orv_control_sessions_up{service=\"extender-service\",instance=\"1\"}") == 1;
  });
}

}  // namespace
}  // namespace orv::e2e

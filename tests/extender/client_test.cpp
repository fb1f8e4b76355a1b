// The control session and its relays against the simulated server, over real
// TLS on loopback, with real target servers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "extender/client.hpp"
#include "extender/memtrim.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "extenderutil/framing.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"
#include "serversim.hpp"
#include "log_environment.hpp"
#include "stderr_capture.hpp"
#include "targets.hpp"
#include "testsupport.hpp"

namespace orv {
namespace {

using extender::Client;
using extender::ClientParameters;
using namespace std::chrono_literals;
namespace proto = extender_protocol;
namespace sim = serversim;
using testsupport::RunAsync;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::Options o;
    auto s = sim::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    sim::RegistrationPolicy p;
    p.clientID = "agent-1";
    p.clientSecret = "s3cret";
    server_->SetRegistrationPolicy(p);
    server_->SetTargetRegistrationPolicy({});
    server_->SetLoadBalancer({});
  }

  static ClientParameters params(const std::string& service = "extender-service") {
    ClientParameters p;
    p.BaseURL = server_->BaseURL(service);
    p.TrustAnchorCertificate = server_->Pki().caCertPEM;
    p.ClientID = "agent-1";
    p.ClientSecret = "s3cret";
    p.Protocol = service;
    p.ServiceIdentifier = "1";
    // loopback targets are also addresses of the host's own interfaces
    p.AllowLoopBackTarget = true;
    p.AllowLocalTarget = true;
    p.UDPConnectionTimeout = 30s;
    p.AllowRemoteUpgrades = true;
    return p;
  }

  // A registered client whose dispatch loop runs, and the server's session.
  struct Running {
    std::shared_ptr<Client> client;
    std::future<void> run;
    std::shared_ptr<sim::AgentSession> session;
    bool Ended(std::chrono::milliseconds wait) { return run.wait_for(wait) == std::future_status::ready; }
  };

  static Running start(ClientParameters p) {
    const size_t before = server_->Sessions(false).size();
    auto c = RunAsync(Client::NewClient(std::move(p)));
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    Running r;
    r.client = *c;
    r.run = asio::co_spawn(platform::IoExecutor(), r.client->Run(), asio::use_future);
    for (int i = 0; i < 500 && server_->Sessions(false).size() <= before; ++i) std::this_thread::sleep_for(10ms);
    auto all = server_->Sessions(false);
    EXPECT_GT(all.size(), before);
    if (all.size() > before) r.session = all.back();
    return r;
  }

  static void stop(Running& r) {
    if (!r.client) return;
    RunAsync(r.client->Close());
    EXPECT_TRUE(r.Ended(10s));
  }

  // A session whose UDP flows end after 300 ms without traffic, the
  // descriptors open before it has a relay, and a UDP relay to `target`.
  struct UdpRelay {
    Running r;
    size_t baseline = 0;
    sim::DialResult d;
  };
  static UdpRelay startUdpRelay(const std::string& target);

  static sim::Server* server_;
};

sim::Server* ClientTest::server_ = nullptr;

TEST_F(ClientTest, RegistrationCarriesTheAgentsIdentity) {
  auto p = params("ssh-proxy");
  p.CSR = "-----BEGIN CERTIFICATE REQUEST-----\nnot really\n-----END CERTIFICATE REQUEST-----\n";
  server_->SetRegistrationPolicy([] {
    sim::RegistrationPolicy pol;
    pol.clientID = "agent-1";
    pol.clientSecret = "s3cret";
    pol.issueCertificates = false;
    pol.subnets = {"10.0.0.0/8", "127.0.0.0/8"};
    return pol;
  }());
  auto r = start(p);
  ASSERT_TRUE(r.session);
  const auto& reg = r.session->Registration();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(reg.Version, 4u);
  EXPECT_EQ(reg.ClientID, "agent-1");
  EXPECT_EQ(reg.ClientSecret, "s3cret");
  EXPECT_EQ(reg.Hostname, host);
  EXPECT_EQ(reg.Protocol, "ssh-proxy");
  EXPECT_EQ(reg.CSR, p.CSR);
  EXPECT_TRUE(reg.AllowRemoteUpgrades);
  EXPECT_TRUE(reg.FipsCapable);
  EXPECT_EQ(r.client->AllowedSubnets(), (std::vector<std::string>{"10.0.0.0/8", "127.0.0.0/8"}));
  // no certificate in the reply: nothing to store
  EXPECT_EQ(r.client->GetExtenderEECertificate(), (std::pair<std::string, std::string>{"", ""}));
  stop(r);
}

TEST_F(ClientTest, RegistrationFailuresBecomeTheErrorText) {
  struct Case {
    std::string name;
    std::function<void(sim::RegistrationPolicy&)> policy;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"refused", [](auto& p) { p.refuse = true, p.refusalMessage = "Agent agent-1 is disabled"; },
       "Agent agent-1 is disabled"},
      {"wrong secret", [](auto& p) { p.clientSecret = "other"; }, "Registration refused: invalid client credentials"},
      {"exactly 16384 bytes", [](auto& p) { p.replyPayloadSize = 16384; }, ""},
      {"16385 bytes", [](auto& p) { p.replyPayloadSize = 16385; }, "Too long registration reply"},
      {"wrong version", [](auto& p) { p.replyVersion = 2; },
       "Failed to decode registration reply: Unsupported protocol version 2"},
      {"wrong type", [](auto& p) { p.replyType = proto::MSG_DIAL_REPLY; },
       "Received unexpected message while waiting for registration reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RegistrationPolicy p;
    p.clientID = "agent-1";
    p.clientSecret = "s3cret";
    c.policy(p);
    server_->SetRegistrationPolicy(p);
    auto res = RunAsync(Client::NewClient(params()));
    if (c.want.empty()) {
      ASSERT_TRUE(res) << res.error().Text();
      RunAsync((*res)->Close());
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), c.want);
    }
  }
}

TEST_F(ClientTest, NoTrustAnchorMeansNoConnectionAttempt) {
  const size_t before = server_->Registrations().size();
  auto p = params();
  p.TrustAnchorCertificate = "not a certificate";
  auto res = RunAsync(Client::NewClient(p));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Failed to parse Orvane trust anchor certificate");
  auto bad = params();
  bad.TargetBlacklist = "10.0.0.0/8,";
  EXPECT_FALSE(RunAsync(Client::NewClient(bad)));
  EXPECT_EQ(server_->Registrations().size(), before);
}

TEST_F(ClientTest, AServerCertificateFromAnotherCASaysWhyAndWhereTheAnchorsAre) {
  auto p = params();
  p.TrustAnchorCertificate = testsupport::SharedOtherPKI().caPEM;
  auto res = RunAsync(Client::NewClient(p));
  ASSERT_FALSE(res);
  const std::string text = res.error().Text();
  EXPECT_TRUE(text.starts_with("tls: handshake with 127.0.0.1:")) << text;
  EXPECT_NE(text.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos) << text;
  EXPECT_NE(text.find("API_CA_CRT"), std::string::npos) << text;
}

TEST_F(ClientTest, SilentServerDoesNotHoldTheAttemptForever) {
  platform::FakeClock clock;
  platform::SetClockForTesting(&clock);
  sim::RegistrationPolicy p;
  p.neverAnswer = true;
  server_->SetRegistrationPolicy(p);
  auto fut = asio::co_spawn(platform::IoExecutor(), Client::NewClient(params()), asio::use_future);
  // the agent's wait for the reply (the simulated server waits on the same clock)
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto r = clock.Requested();
    return std::find(r.begin(), r.end(), platform::Duration(extender::kRegistrationReplyWait)) != r.end();
  }));
  clock.Advance(extender::kRegistrationReplyWait);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto res = fut.get();
  platform::SetClockForTesting(nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("Failed to receive registration reply: ")) << res.error().Text();
}

TEST_F(ClientTest, LoadBalancerCookieIsPresentedAndRefreshed) {
  sim::LoadBalancer lb;
  lb.cookieName = "SIMLB";
  lb.instances = {{"app-a", "a1"}};
  lb.refreshOnUpgrade = true;
  server_->SetLoadBalancer(lb);
  auto p = params();
  p.Cookie = netx::Cookie{"SIMLB", "a1"};
  auto r = start(p);
  ASSERT_TRUE(r.session);
  EXPECT_NE(r.session->Cookie().find("SIMLB=a1"), std::string::npos) << r.session->Cookie();
  // the handshake answer set a new value for the same name
  auto ck = r.client->GetSessionCookie();
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->Name, "SIMLB");
  EXPECT_NE(ck->Value, "a1");
  stop(r);

  // a client without a cookie does not pick one up
  auto r2 = start(params());
  EXPECT_FALSE(r2.client->GetSessionCookie());
  stop(r2);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST_F(ClientTest, TcpRelayCarriesAMebibyteBothWaysIntact) {
  testsupport::TcpTarget echo;
  auto r = start(params());
  auto d = r.session->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  EXPECT_EQ(d.replyType, proto::MSG_DIAL_REPLY);
  EXPECT_EQ(r.client->numActiveTargetConnections(), 1u);
  const std::string data = randomBytes(1 << 20, 7);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += extenderutil::kMaxDataPayload) {
      ASSERT_FALSE(d.conn->WriteBlocking(data.substr(off, extenderutil::kMaxDataPayload)));
    }
    // our end of input becomes the target's; the echo target then ends too
    ASSERT_FALSE(d.conn->SendEOFBlocking());
  });
  auto got = d.conn->ReadAllBlocking(20s);
  writer.join();
  EXPECT_TRUE(got.eof) << got.err.Text();
  EXPECT_TRUE(got.eofMarker);
  ASSERT_EQ(got.data.size(), data.size());
  EXPECT_TRUE(got.data == data);
  // both directions ended: the connection leaves the table
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }));
  stop(r);
}

TEST_F(ClientTest, QuickDialsRunOnSpareConnectionsThatEndWithTheSession) {
  testsupport::TcpTarget echo;
  auto p = params();
  p.SpareConnectionIdle = 60s;
  auto r = start(p);
  const int tls0 = server_->TlsHandshakes();
  const int idle0 = server_->EndedWithoutRequest();
  // TLS connections after each dial: the first two dial afresh, the second
  // leaves a spare behind; the third and fourth run on a spare and leave the
  // next one
  const int wantTls[] = {1, 3, 4, 5};
  std::vector<sim::DialResult> relays;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto d = r.session->DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
    const std::string text = "through relay " + std::to_string(i);
    ASSERT_FALSE(d.conn->WriteBlocking(text));
    auto got = d.conn->ReadBlocking();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.data, text);
    // (the server finishes a handshake after the client)
    if (i >= 1) ASSERT_TRUE(testsupport::WaitFor([&] { return r.client->SparesReady() == 1; }, 30s));
    EXPECT_TRUE(testsupport::WaitFor([&] { return server_->TlsHandshakes() >= tls0 + wantTls[i]; }, 30s));
    EXPECT_EQ(server_->TlsHandshakes(), tls0 + wantTls[i]);
    relays.push_back(std::move(d));
  }
  // a dial that fails before its WebSocket gives the spare it was given back
  const int closedPort = testsupport::FreePort();
  auto refused = r.session->DialBlocking("", "tcp", "127.0.0.1:" + std::to_string(closedPort));
  EXPECT_NE(refused.status.find("connection refused"), std::string::npos) << refused.status;
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->SparesReady() == 1; }, 30s));
  EXPECT_EQ(server_->TlsHandshakes(), tls0 + 5);
  EXPECT_EQ(server_->EndedWithoutRequest(), idle0);
  EXPECT_EQ(server_->OrphanDataConnections(), 0);
  // the spare left ends with the session (the relays outlive it)
  stop(r);
  EXPECT_TRUE(testsupport::WaitFor([&] { return server_->EndedWithoutRequest() == idle0 + 1; }, 30s));
  EXPECT_EQ(r.client->SparesReady(), 0u);
  for (auto& d : relays) {
    ASSERT_FALSE(d.conn->WriteBlocking("still here"));
    auto got = d.conn->ReadBlocking();
    EXPECT_EQ(got.data, "still here");
  }
}

// Each relay is placed on the I/O context with the fewest connections, so
// relays dialled one after another spread evenly over the contexts (more
// relays than contexts too), and each leaves its context's count when it
// ends, as the control session does when it ends.
TEST_F(ClientTest, RelaysSpreadOverTheIoContextsAndLeaveThemWhenTheyEnd) {
  auto total = [](const std::vector<size_t>& v) { return std::accumulate(v.begin(), v.end(), size_t{0}); };
  auto spread = [](const std::vector<size_t>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
  };
  testsupport::TcpTarget echo;
  // relays of the test before that outlived its session leave their
  // contexts a moment after it: the counts start once none is left
  ASSERT_TRUE(testsupport::WaitForConnectionsCounted(0))
      << ::testing::PrintToString(platform::ConnectionsPerContext()) << " still counted from earlier tests";
  auto p = params();
  p.SpareConnectionIdle = 0s;  // no spares: each dial is one connection
  auto r = start(p);
  ASSERT_TRUE(r.session);
  EXPECT_EQ(total(platform::ConnectionsPerContext()), 1u);
  std::vector<sim::DialResult> relays;
  for (size_t i = 0; i < platform::IoThreads() + 2; ++i) {
    SCOPED_TRACE(i);
    auto d = r.session->DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
    relays.push_back(std::move(d));
    const auto now = platform::ConnectionsPerContext();
    EXPECT_EQ(total(now), 2 + i);
    EXPECT_LE(spread(now), 1u);
  }
  for (auto& d : relays) d.conn->CloseBlocking();
  EXPECT_TRUE(testsupport::WaitForConnectionsCounted(1)) << testsupport::ConnectionsCounted() << " counted, 1 expected";
  stop(r);
  EXPECT_TRUE(testsupport::WaitForConnectionsCounted(0));
}

TEST_F(ClientTest, TargetHalfCloseBecomesOneEOFWhileServerKeepsSending) {
  testsupport::TcpTarget target(testsupport::TcpTarget::Mode::GreetAndRead, "hi there");
  auto r = start(params());
  auto d = r.session->DialBlocking("", "tcp", target.Address());
  ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
  // the greeting, then exactly one end-of-stream marker with the WebSocket still open
  std::string greeting;
  sim::DataRead rd;
  for (int i = 0; i < 10; ++i) {
    rd = d.conn->ReadBlocking();
    ASSERT_FALSE(rd.err) << rd.err.Text();
    if (rd.eof) break;
    greeting += rd.data;
  }
  EXPECT_EQ(greeting, "hi there");
  EXPECT_TRUE(rd.eofMarker);
  // the other direction still flows to the target
  ASSERT_FALSE(d.conn->WriteBlocking("more data"));
  ASSERT_FALSE(d.conn->SendEOFBlocking());
  ASSERT_TRUE(target.WaitReceivedEnd());
  EXPECT_EQ(target.Received(), "more data");
  stop(r);
}

TEST_F(ClientTest, BulkMessagesBeforeTheServersCloseAllReachTheTarget) {
  // several large messages back to back go to the target together; the
  // close right behind them must not cost any of their bytes
  for (int code : {1000, 1001}) {
    SCOPED_TRACE(code);
    testsupport::TcpTarget target(testsupport::TcpTarget::Mode::GreetAndRead, "");
    auto r = start(params());
    auto d = r.session->DialBlocking("", "tcp", target.Address());
    ASSERT_TRUE(d.ok()) << d.status << d.err.Text();
    std::string sent;
    for (int i = 0; i < 7; ++i) {
      const std::string part = randomBytes(40000 + i * 3000, 20 + i);
      ASSERT_FALSE(d.conn->WriteBlocking(part));
      sent += part;
    }
    d.conn->CloseBlocking(code);
    ASSERT_TRUE(target.WaitReceivedEnd(30000));
    EXPECT_TRUE(target.Received() == sent) << target.Received().size() << " of " << sent.size();
    stop(r);
  }
}

TEST_F(ClientTest, FailedDialsAreAnsweredAndLeaveNothingBehind) {
  testsupport::TcpTarget echo;
  const int closedPort = testsupport::FreePort();
  struct Case {
    std::string name;
    std::function<void(ClientParameters&)> params;
    std::string network, address;
    std::string wantStatus;  // substring
  };
  const Case cases[] = {
      {"refused", [](auto&) {}, "tcp", "127.0.0.1:" + std::to_string(closedPort), "connection refused"},
      {"blacklisted", [](auto& p) { p.TargetBlacklist = "10.0.0.0/8, 127.0.0.1"; }, "tcp", echo.Address(),
       "administratively prohibited"},
      {"loopback not allowed", [](auto& p) { p.AllowLoopBackTarget = false; }, "tcp", echo.Address(),
       "administratively prohibited"},
      {"unknown network", [](auto&) {}, "sctp", echo.Address(), "unknown network sctp"},
      {"no port", [](auto&) {}, "tcp", "127.0.0.1", "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params();
    c.params(p);
    auto r = start(p);
    const int accepted = echo.Accepted();
    auto d = r.session->DialBlocking("", c.network, c.address);
    EXPECT_EQ(d.replyType, proto::MSG_DIAL_REPLY);
    EXPECT_NE(d.status.find(c.wantStatus), std::string::npos) << d.status;
    EXPECT_FALSE(d.conn);
    EXPECT_EQ(r.client->numActiveTargetConnections(), 0u);
    if (c.name == "loopback not allowed" || c.name == "blacklisted") {
      // connected, checked, closed (the target may take a moment to see it)
      EXPECT_TRUE(testsupport::WaitFor([&] { return echo.Accepted() == accepted + 1; })) << echo.Accepted();
    }
    stop(r);
  }
}

TEST_F(ClientTest, DuplicateIDIsRefusedAndTheRelayUntouched) {
  testsupport::TcpTarget echo;
  auto r = start(params());
  auto first = r.session->DialBlocking("dup-1", "tcp", echo.Address());
  ASSERT_TRUE(first.ok()) << first.status;
  auto second = r.session->DialBlocking("dup-1", "tcp", echo.Address());
  EXPECT_EQ(second.status, "Connection dup-1 already exists");
  EXPECT_EQ(r.client->numActiveTargetConnections(), 1u);
  ASSERT_FALSE(first.conn->WriteBlocking("still here"));
  auto echoed = first.conn->ReadBlocking();
  EXPECT_EQ(echoed.data, "still here");
  stop(r);
}

TEST_F(ClientTest, AllowedSubnetsApplyToTheTargetAndTheConnectedPeer) {
  testsupport::TcpTarget echo;
  sim::RegistrationPolicy pol;
  pol.clientID = "agent-1";
  pol.clientSecret = "s3cret";
  pol.subnets = {"10.0.0.0/8"};
  server_->SetRegistrationPolicy(pol);
  auto r = start(params());
  auto d = r.session->DialBlocking("", "tcp", echo.Address());
  EXPECT_EQ(d.status, "Target 127.0.0.1 does not match any allowed subnet");
  // a prefixed address does not resolve
  auto g = r.session->DialBlocking("", "tcp", "gw/127.0.0.1:" + std::to_string(echo.Port()));
  EXPECT_EQ(g.status, "Failed to resolve target gw/127.0.0.1");
  stop(r);

  pol.subnets = {"127.0.0.0/8"};
  server_->SetRegistrationPolicy(pol);
  auto r2 = start(params());
  auto ok = r2.session->DialBlocking("", "tcp", echo.Address());
  EXPECT_TRUE(ok.ok()) << ok.status;
  stop(r2);
}

TEST_F(ClientTest, BadControlMessagesAreDroppedAndTheSessionGoesOn) {
  orv::testing::StderrCapture cap;
  testsupport::TcpTarget echo;
  auto r = start(params());
  ASSERT_FALSE(r.session->SendRawBlocking(12, "whatever"));
  proto::DialRequest v2;
  v2.Version = 2;
  v2.ID = "v2";
  v2.Network = "tcp";
  v2.Address = echo.Address();
  auto enc = secsh::Marshal(v2);
  ASSERT_FALSE(r.session->SendRawBlocking(proto::MSG_DIAL, std::string(enc->begin(), enc->end())));
  ASSERT_FALSE(r.session->SendRawBlocking(proto::MSG_DIAL, std::string("\x00\x00\x00\x01\x00\x00", 6)));
  auto d = r.session->DialBlocking("", "tcp", echo.Address());
  EXPECT_TRUE(d.ok()) << d.status;
  const std::string log = cap.Text();
  EXPECT_NE(log.find("Connection[control]: invalid message from server: 12"), std::string::npos) << log;
  EXPECT_NE(log.find("Connection[control]: failed to decode dial request message: unsupported protocol version 2"),
            std::string::npos);
  EXPECT_NE(log.find("Connection[control]: failed to decode dial request message: unexpected EOF"), std::string::npos);
  // the version-2 request got no reply at all
  for (const auto& m : r.session->Messages()) {
    if (m.type != proto::MSG_DIAL_REPLY) continue;
    proto::DialReply rep;
    ASSERT_FALSE(secsh::Unmarshal(m.payload, rep));
    EXPECT_NE(rep.ID, "v2");
  }
  stop(r);
}

TEST_F(ClientTest, ServerCloseCodesDecideWhetherTheEndIsLogged) {
  for (int code : {1001, 1011}) {
    SCOPED_TRACE(code);
    orv::testing::StderrCapture cap;
    auto r = start(params());
    r.session->CloseBlocking(code);
    ASSERT_TRUE(r.Ended(10s));
    const bool logged = cap.Text().find("Connection[control]: failed to receive server message:") != std::string::npos;
    EXPECT_EQ(logged, code == 1011) << cap.Text();
  }
}

TEST_F(ClientTest, RelaysOutliveTheControlSession) {
  testsupport::TcpTarget echo;
  auto r = start(params());
  auto d = r.session->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok());
  r.session->CloseBlocking(1001);
  ASSERT_TRUE(r.Ended(10s));
  ASSERT_FALSE(d.conn->WriteBlocking("after the end"));
  EXPECT_EQ(d.conn->ReadBlocking().data, "after the end");
}

TEST_F(ClientTest, UdpFlowsGetTheirOwnSocketsAndAnswers) {
  testsupport::UdpEcho echo;
  auto r = start(params());
  auto d = r.session->DialBlocking("", "udp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status;
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.9.8.7:1111", "one"));
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.9.8.7:2222", "two"));
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto dg = d.conn->ReadDatagramBlocking();
    ASSERT_FALSE(dg.err) << dg.err.Text();
    answers[dg.key] = dg.payload;
  }
  EXPECT_EQ(answers["10.9.8.7:1111"], "echo:one");
  EXPECT_EQ(answers["10.9.8.7:2222"], "echo:two");
  EXPECT_EQ(echo.SourcePorts().size(), 2u);
  // the same key keeps its socket
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.9.8.7:1111", "again"));
  EXPECT_EQ(d.conn->ReadDatagramBlocking().payload, "echo:again");
  EXPECT_EQ(echo.SourcePorts().size(), 2u);

  // a datagram of another version ends the whole connection
  ASSERT_FALSE(RunAsync(d.conn->WriteDatagram("10.9.8.7:1111", "bad", 4)));
  auto end = d.conn->ReadDatagramBlocking(5s);
  EXPECT_TRUE(end.err);
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }));
  stop(r);
}

// A relayed connection says at INFO that it relays and, when it ends, what
// it carried each way and for how long; its other lines are DEBUG.
TEST_F(ClientTest, ARelayLogsOneInfoLineWhenItOpensAndOneWhenItEnds) {
  struct Case {
    const char* network;
    const char* threshold;
    uint64_t toTarget, fromTarget;
  };
  // tcp: 11 bytes echoed; udp: "one" and "three" answered "echo:one", "echo:three"
  const Case cases[] = {{"tcp", "INFO", 11, 11}, {"udp", "INFO", 8, 18}, {"tcp", "DEBUG", 11, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " at " + c.threshold);
    orv::testing::UseLogEnvironment(c.threshold, std::nullopt);
    testsupport::TcpTarget tcpEcho(testsupport::TcpTarget::Mode::Echo);
    testsupport::UdpEcho udpEcho;
    const std::string target = std::string(c.network) == "tcp" ? tcpEcho.Address() : udpEcho.Address();
    auto r = start(params());
    orv::testing::StderrCapture cap;
    auto d = r.session->DialBlocking("", c.network, target);
    ASSERT_TRUE(d.ok()) << d.status;
    if (std::string(c.network) == "tcp") {
      ASSERT_FALSE(d.conn->WriteBlocking("hello relay"));
      EXPECT_EQ(d.conn->ReadBlocking().data, "hello relay");
      ASSERT_FALSE(d.conn->SendEOFBlocking());  // the echo ends in turn: the relay ends
    } else {
      for (const char* p : {"one", "three"}) {
        ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.9.8.7:1111", p));
        EXPECT_EQ(d.conn->ReadDatagramBlocking().payload, std::string("echo:") + p);
      }
      d.conn->CloseBlocking(1000);
    }
    const std::string what = std::string(c.network) + "/" + target;
    ASSERT_TRUE(cap.WaitFor("relay of " + what + " ended", 10s)) << cap.Text();
    std::vector<std::string> info;
    for (const auto& l : cap.Lines()) {
      if (l.find("[INFO] ") != std::string::npos && l.find("Connection[") != std::string::npos) info.push_back(l);
    }
    ASSERT_EQ(info.size(), 2u) << cap.Text();
    EXPECT_NE(info[0].find("relaying " + what), std::string::npos) << info[0];
    EXPECT_TRUE(std::regex_search(
        info[1],
        std::regex("\\]: relay of " + what + " ended: " + std::to_string(c.toTarget) + " bytes to the target, " +
                   std::to_string(c.fromTarget) + " bytes from the target, \\d+\\.\\d{3} s$")))
        << info[1];
    // the per-connection lines of before are still there, one level down
    const size_t debugLines = orv::testing::CountContaining(cap.Lines(), "DEBUG", "connect to target " + what);
    EXPECT_EQ(debugLines, std::string(c.threshold) == "DEBUG" ? 1u : 0u);
    stop(r);
  }
  orv::testing::UseLogEnvironment(std::nullopt, std::nullopt);
}

TEST_F(ClientTest, IdleUdpFlowEndsAndTheNextDatagramOpensANewSocket) {
  orv::testing::UseLogEnvironment("DEBUG", std::nullopt);  // (the flow's end is a DEBUG line)
  orv::testing::StderrCapture cap;
  testsupport::UdpEcho echo;
  auto p = params();
  p.UDPConnectionTimeout = 300ms;
  auto r = start(p);
  auto d = r.session->DialBlocking("", "udp", echo.Address());
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("k", "1"));
  EXPECT_EQ(d.conn->ReadDatagramBlocking().payload, "echo:1");
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return cap.Text().find("closed target connection from") != std::string::npos; }, 5s));
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("k", "2"));
  EXPECT_EQ(d.conn->ReadDatagramBlocking().payload, "echo:2");
  EXPECT_EQ(echo.SourcePorts().size(), 2u);
  stop(r);
  orv::testing::UseLogEnvironment(std::nullopt, std::nullopt);
}

TEST_F(ClientTest, UdpFlowToABlacklistedTargetEndsTheConnection) {
  testsupport::UdpEcho echo;
  auto p = params();
  p.TargetBlacklist = "127.0.0.1/32";
  auto r = start(p);
  auto d = r.session->DialBlocking("", "udp", echo.Address());
  ASSERT_TRUE(d.ok());  // nothing is connected before the first datagram
  orv::testing::StderrCapture cap;
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("k", "1"));
  EXPECT_TRUE(d.conn->ReadDatagramBlocking(5s).err);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return cap.Text().find("connect to target udp/" + echo.Address() + " failed: administratively prohibited") !=
           std::string::npos;
  }));
  EXPECT_EQ(echo.Datagrams(), 0);
  stop(r);
}

// A TCP socket listening on 127.0.0.1 (a port of the system's choice), as a
// target whose connections the test accepts itself: its descriptor and port
// (port 0 when it could not be made).
std::pair<int, int> listenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {fd, 0};
  }
  return {fd, ntohs(a.sin_port)};
}

// Open descriptors of this process (the server-sim's included).
size_t openDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The open descriptors once the runtime counts only the test's own control
// session: a relay of an earlier test ends (and closes what it holds) a
// moment after that test, and what it held is then no part of a baseline.
size_t baselineDescriptors() {
  EXPECT_TRUE(testsupport::WaitForConnectionsCounted(1))
      << testsupport::ConnectionsCounted() << " connections counted, the test's session only expected";
  return openDescriptors();
}

ClientTest::UdpRelay ClientTest::startUdpRelay(const std::string& target) {
  auto p = params();
  p.UDPConnectionTimeout = 300ms;
  UdpRelay u;
  u.r = start(p);
  if (!u.r.session) return u;
  u.baseline = baselineDescriptors();
  u.d = u.r.session->DialBlocking("", "udp", target);
  EXPECT_TRUE(u.d.ok()) << u.d.status;
  return u;
}

// Data messages as large as the server sends reach the target; a larger one
// ends its relay at once, with a line that says why, before the agent holds
// it; nothing is left open.
TEST_F(ClientTest, DataMessagesLargerThanTheServerSendsEndTheRelay) {
  struct Case {
    const char* name;
    size_t size;
    bool relayed;
  };
  const Case cases[] = {
      {"the most a data message carries", extenderutil::kMaxDataPayload, true},
      {"just beyond the limit", extenderutil::kDataMessageMax + 1, false},
      {"16 MiB", size_t{16} << 20, false},
  };
  testsupport::TcpTarget echo;
  auto r = start(params());
  ASSERT_TRUE(r.session);
  const size_t baseline = baselineDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::testing::StderrCapture cap;
    auto d = r.session->DialBlocking("", "tcp", echo.Address());
    ASSERT_TRUE(d.ok()) << d.status;
    const std::string data = randomBytes(c.size, 3);
    const Error written = d.conn->WriteBlocking(data);
    if (c.relayed) {
      ASSERT_FALSE(written);
      ASSERT_FALSE(d.conn->SendEOFBlocking());
      auto got = d.conn->ReadAllBlocking(10s);
      EXPECT_TRUE(got.eof) << got.err.Text();
      EXPECT_TRUE(got.data == data) << got.data.size() << " of " << data.size();
    } else {
      // (the write itself may fail once the agent has closed the connection)
      // (a close with 1009, or a reset when the rest of the message was still
      // on its way)
      auto got = d.conn->ReadBlocking(10s);
      EXPECT_TRUE(got.err && got.data.empty()) << got.data.size() << " bytes came back";
      EXPECT_TRUE(cap.WaitFor("]: Server read error: websocket: message larger than the limit of " +
                                  std::to_string(extenderutil::kDataMessageMax) + " bytes",
                              10s))
          << cap.Text();
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }, 10s));
    d.conn->CloseBlocking();
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " before";
  stop(r);
}

// A server opening flows beyond the limit: the datagrams of the flows too
// many are dropped (logged once), the connection and its flows go on, TCP
// dials still work, and every descriptor is back once the relays end.
TEST_F(ClientTest, UdpFlowsPerConnectionAreCappedAndDescriptorsReturn) {
  orv::testing::StderrCapture cap;
  testsupport::UdpEcho echo;
  testsupport::TcpTarget tcpEcho;
  auto p = params();
  p.UDPMaxFlowsPerConnection = 4;
  auto r = start(p);
  ASSERT_TRUE(r.session);
  const size_t baseline = baselineDescriptors();
  auto d = r.session->DialBlocking("", "udp", echo.Address());
  ASSERT_TRUE(d.ok());
  for (int k = 0; k < 12; ++k) ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.0.0.1:" + std::to_string(1000 + k), "x"));
  std::set<std::string> answered;
  for (int i = 0; i < 4; ++i) {
    auto dg = d.conn->ReadDatagramBlocking(5s);
    ASSERT_FALSE(dg.err) << dg.err.Text();
    answered.insert(dg.key);
  }
  EXPECT_EQ(answered.size(), 4u);
  // (a timed-out read would end the data connection: the target's count
  // tells instead that nothing more went out)
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(echo.Datagrams(), 4) << "a flow beyond the limit reached the target";
  EXPECT_EQ(echo.SourcePorts().size(), 4u);
  const std::string limitLine = "UDP flow limit of 4 reached";
  const std::string text = cap.Text();
  ASSERT_NE(text.find(limitLine), std::string::npos) << text;
  EXPECT_EQ(text.find(limitLine), text.rfind(limitLine)) << "logged more than once";
  // the open flows still work
  ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.0.0.1:1000", "again"));
  EXPECT_EQ(d.conn->ReadDatagramBlocking(5s).payload, "echo:again");
  // so do TCP dials
  auto t = r.session->DialBlocking("", "tcp", tcpEcho.Address());
  ASSERT_TRUE(t.ok()) << t.status;
  ASSERT_FALSE(t.conn->WriteBlocking("tcp"));
  EXPECT_EQ(t.conn->ReadBlocking().data, "tcp");
  d.conn->CloseBlocking();
  t.conn->CloseBlocking();
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }, 10s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " before";
  stop(r);
}

// Datagrams with an empty flow key: the target's answers could not be sent
// back, so they open no socket and never reach the target (logged once per
// connection); the other flows go on, and once they are idle no socket of the
// connection is left open.
TEST_F(ClientTest, UdpDatagramsWithoutAFlowKeyOpenNoSocket) {
  orv::testing::StderrCapture cap;
  testsupport::UdpEcho echo;
  auto [r, baseline, d] = startUdpRelay(echo.Address());
  ASSERT_TRUE(d.ok());
  for (int i = 1; i <= 2; ++i) {
    ASSERT_FALSE(d.conn->WriteDatagramBlocking("", "lost"));
    ASSERT_FALSE(d.conn->WriteDatagramBlocking("k", std::to_string(i)));
    auto dg = d.conn->ReadDatagramBlocking(5s);
    ASSERT_FALSE(dg.err) << dg.err.Text();
    EXPECT_EQ(dg.key, "k");
    EXPECT_EQ(dg.payload, "echo:" + std::to_string(i));
  }
  // (each "lost" datagram went out before the flow's that was answered)
  EXPECT_EQ(echo.Datagrams(), 2) << "a datagram without a flow key reached the target";
  const std::string line = "]: targetReceiverUDP: no address found for connection";
  EXPECT_EQ(orv::testing::CountContaining(cap.Lines(), "ERROR", line), 1u) << cap.Text();
  // the idle flow ends; the data connection's two descriptors are all that is left
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline + 2; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " before the data connection";
  d.conn->CloseBlocking();
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }, 10s));
  stop(r);
}

// UDP flows that end in bulk while their relay runs are enough to hand the
// allocator's free memory back (however few relays there were): once they
// have ended the allocator is looked at, and trimmed when it holds much that
// is free (its figures are the test's here, so that the decision is what is
// tested).
TEST_F(ClientTest, EndedUdpFlowsTrimTheAllocatorWhenMuchIsFree) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> trims;
  extender::SetHeapHooksForTesting(
      [] {
        return extender::HeapUse{size_t{200} << 20, size_t{20} << 20};
      },
      [&] {
        std::lock_guard lk(mu);
        trims.push_back(std::chrono::steady_clock::now());
      });
  struct RestoreHooks {
    ~RestoreHooks() { extender::SetHeapHooksForTesting({}, {}); }
  } restore;
  testsupport::UdpEcho echo;
  auto [r, baseline, d] = startUdpRelay(echo.Address());
  ASSERT_TRUE(d.ok());
  const int flows = static_cast<int>(extender::kTrimAfterPeak) + 8;
  for (int k = 0; k < flows; ++k) {
    ASSERT_FALSE(d.conn->WriteDatagramBlocking("10.0.0.1:" + std::to_string(2000 + k), "x"));
  }
  for (int k = 0; k < flows; ++k) ASSERT_FALSE(d.conn->ReadDatagramBlocking(5s).err);
  // the flows are idle and end; their sockets close, the relay stays
  ASSERT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline + 2; }, 10s));
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return !trims.empty() && trims.back() >= ended;
      },
      10s))
      << "no trim after the flows ended";
  EXPECT_EQ(r.client->numActiveTargetConnections(), 1u);
  d.conn->CloseBlocking();
  stop(r);
}

// A dial in flight when the control connection drops (1006), over and over:
// every task holds what it uses, so nothing is used after it is freed (this
// runs under AddressSanitizer), and nothing is left open.
TEST_F(ClientTest, DialThenDroppedConnectionLeavesNothingBehind) {
  testsupport::TcpTarget echo;
  size_t baseline = 0;
  for (int round = 0; round < 20; ++round) {
    auto r = start(params());
    ASSERT_TRUE(r.session);
    if (round == 0) baseline = baselineDescriptors();
    auto dial = asio::co_spawn(platform::IoExecutor(), r.session->Dial("", "tcp", echo.Address(), sim::Millis(3000)),
                               asio::use_future);
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    r.session->CloseBlocking(1006);
    ASSERT_TRUE(r.Ended(10s)) << "round " << round;
    ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
    auto res = dial.get();
    if (res.conn) res.conn->CloseBlocking();
    // the client is dropped here; tasks of its own still running hold it
    std::weak_ptr<Client> weak = r.client;
    r.client.reset();
    EXPECT_TRUE(testsupport::WaitFor([&] { return weak.expired(); }, 10s))
        << "round " << round << ": the client was never freed";
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline + 2; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " at the start";
}

// A server that stops reading in the middle of a 64 MiB transfer from the
// target (and so answers no ping either): the relay's keep-alive finds the
// silence although a write is stuck, and its Close does not wait behind that
// write: the relay ends within the keep-alive's bound and about 2 s more.
TEST_F(ClientTest, RelayEndsSoonWhenTheServerStopsReading) {
  orv::testing::StderrCapture cap;
  const auto [lfd, port] = listenLoopback();
  ASSERT_GT(port, 0) << "no listening socket";
  auto p = params();
  p.WsKeepAliveInterval = 1s;
  auto r = start(p);
  ASSERT_TRUE(r.session);
  const size_t baseline = baselineDescriptors();
  auto d = r.session->DialBlocking("", "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(d.ok()) << d.status;
  const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  // the target sends 64 MiB that nobody on the server side reads: the agent's
  // writes to the server fill the buffers and then wait
  const std::string chunk(1 << 20, 't');
  size_t sent = 0;
  const auto sendUntil = std::chrono::steady_clock::now() + 10s;
  while (sent < (64u << 20) && std::chrono::steady_clock::now() < sendUntil) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // no room for half a second: the transfer is stuck
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, 500) != 1) break;
  }
  ASSERT_LT(sent, 64u << 20) << "the server side took everything";
  const auto stuck = std::chrono::steady_clock::now();
  // silence for more than 1 s is found within 1.5 s; Close then takes at
  // most about 2 s
  ASSERT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }, 10s))
      << "the relay never ended";
  EXPECT_LE(std::chrono::steady_clock::now() - stuck, 5s) << "the relay's Close waited behind the stuck write";
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return cap.Text().find("Keepalive handler closing connection") != std::string::npos; }));
  ::close(fd);
  d.conn->CloseBlocking(1006);
  ::close(lfd);
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " before";
  stop(r);
}

// Relay A with ID x ends (its target resets) while the server does not answer
// its close frame; a dial B takes the ID x meanwhile. A's later closes (of its
// other tasks, up to about 2 s later) must not remove B: B stays in the
// table, keeps relaying, and a third dial x is refused.
TEST_F(ClientTest, ARelaysLaterClosesLeaveItsSuccessorWithTheSameID) {
  testsupport::TcpTarget echo;
  const auto [lfd, port] = listenLoopback();
  ASSERT_GT(port, 0) << "no listening socket";
  auto r = start(params());
  ASSERT_TRUE(r.session);
  ASSERT_TRUE(testsupport::WaitForConnectionsCounted(1)) << testsupport::ConnectionsCounted();
  auto first = r.session->DialBlocking("x", "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(first.ok()) << first.status;
  const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  // the target resets; nobody reads A's data connection, so A's close frame
  // stays unanswered and its close waits
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  ::close(lfd);
  ASSERT_TRUE(testsupport::WaitFor([&] { return r.client->targetConnections().empty(); }, 10s));
  auto second = r.session->DialBlocking("x", "tcp", echo.Address());
  ASSERT_TRUE(second.ok()) << second.status;
  // A has ended once the session and B are all that is counted
  ASSERT_TRUE(testsupport::WaitForConnectionsCounted(2)) << testsupport::ConnectionsCounted();
  EXPECT_EQ(r.client->numActiveTargetConnections(), 1u);
  auto third = r.session->DialBlocking("x", "tcp", echo.Address());
  EXPECT_EQ(third.status, "Connection x already exists");
  if (third.conn) third.conn->CloseBlocking();
  ASSERT_FALSE(second.conn->WriteBlocking("still B"));
  EXPECT_EQ(second.conn->ReadBlocking().data, "still B");
  first.conn->CloseBlocking(1006);
  second.conn->CloseBlocking();
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->numActiveTargetConnections() == 0; }, 10s));
  stop(r);
}

// A server that stops reading its control connection while it keeps sending
// dials (to a closed port: each fails at once and waits to send its answer):
// the requests in progress stay within the session's limit, those past it
// are answered from the dispatch loop (which then reads no further while the
// answer waits), the session ends once a write has waited the control write
// timeout, every task that waited to write is released, and nothing is left
// open.
TEST_F(ClientTest, ServerThatStopsReadingEndsTheSessionWithinBoundedTasks) {
  orv::testing::StderrCapture cap;
  const int closedPort = testsupport::FreePort();
  auto p = params();
  p.ControlWriteTimeout = 2s;
  p.MaxRequestsInFlight = 64;
  auto r = start(p);
  ASSERT_TRUE(r.session);
  const size_t baseline = baselineDescriptors();
  r.session->PauseReading(true);
  const auto paused = std::chrono::steady_clock::now();
  // answers of about 1 KiB each: far more than the kernel's buffers between
  // the two take (the agent's send buffer grows to 4 MiB)
  constexpr int kDials = 8000;
  auto sender = asio::co_spawn(
      platform::IoExecutor(),
      [s = r.session, closedPort, kDials]() -> awaitable<int> {
        for (int i = 0; i < kDials; ++i) {
          proto::DialRequest d;
          d.ID = "stuck-" + std::to_string(i) + "-" + std::string(1000, 'x');
          d.Network = "tcp";
          d.Address = "127.0.0.1:" + std::to_string(closedPort);
          // (fails once the agent has closed the connection)
          if (co_await s->Send(proto::MSG_DIAL, d)) co_return i;
        }
        co_return kDials;
      },
      asio::use_future);
  size_t most = 0;
  while (!r.Ended(5ms) && std::chrono::steady_clock::now() - paused < 60s) {
    most = std::max(most, r.client->RequestsInFlight());
  }
  ASSERT_TRUE(r.Ended(0ms)) << "the session did not end; " << r.client->RequestsInFlight() << " requests in progress";
  EXPECT_LE(std::chrono::steady_clock::now() - paused, 30s);
  EXPECT_LE(most, p.MaxRequestsInFlight);
  EXPECT_TRUE(cap.WaitFor("Connection[control]: no write to the server completed within 2s: ending the session", 5s));
  EXPECT_NE(cap.Text().find("64 requests of the server in progress: new ones are refused until some end"),
            std::string::npos);
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  (void)sender.get();
  // every task that waited to write has ended and let go of the client
  EXPECT_TRUE(testsupport::WaitFor([&] { return r.client->RequestsInFlight() == 0; }, 10s))
      << r.client->RequestsInFlight() << " requests still in progress";
  std::weak_ptr<Client> weak = r.client;
  r.client.reset();
  EXPECT_TRUE(testsupport::WaitFor([&] { return weak.expired(); }, 10s)) << "the client was never freed";
  // the server's side notices the end once it reads again
  r.session->PauseReading(false);
  EXPECT_TRUE(r.session->WaitClosedBlocking(10s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors() <= baseline - 2; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " with the session";
}

}  // namespace
}  // namespace orv

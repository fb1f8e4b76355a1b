// The start-up connectivity check and the HTTP getter of the certificate
// validity check, against local HTTPS servers over real TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <numeric>
#include <regex>
#include <thread>

#include "../config/settings_fixture.hpp"
#include "../https/https_test_server.hpp"
#include "../support/testsupport.hpp"
#include "extenderutil/cert.hpp"
#include "extenderutil/certhttp.hpp"
#include "extenderutil/status.hpp"
#include "logging/logging.hpp"
#include "platform/clock.hpp"

namespace orv::extenderutil {
namespace {

using orv::testing::HttpsTestServer;
using orv::testing::StderrCapture;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RunAsync;
using testsupport::SharedOtherPKI;
using testsupport::SharedPKI;

constexpr const char* kPath = "/extender-service/api/v1/status";

netx::HttpServerResponse Status(int code) { return {code, {}, code == 204 ? "" : "{}"}; }

class StatusTest : public orv::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    (void)SharedPKI();
    cap_ = std::make_unique<StderrCapture>();
  }
  void TearDown() override {
    platform::SetClockForTesting(nullptr);
    cap_.reset();
    SettingsTest::TearDown();
  }

  ServerStatusParams Params(const HttpsTestServer& srv, unsigned retries) const {
    ServerStatusParams p;
    p.URL = srv.URL(kPath, "localhost");
    p.TrustAnchorCertificate = SharedPKI().caPEM;
    p.Retries = retries;
    return p;
  }

  // Runs the check on a fake clock, moving the clock on whenever the check
  // sleeps; returns its result and the pauses it asked for.
  std::pair<Error, std::vector<platform::Duration>> RunOnFakeClock(const ServerStatusParams& p) {
    platform::FakeClock clock;
    platform::SetClockForTesting(&clock);
    auto f = asio::co_spawn(platform::IoExecutor(), ServerStatusAsync(p), asio::use_future);
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) {
        throw std::runtime_error("check did not end; pauses so far: " + std::to_string(clock.Requested().size()));
      }
      if (clock.WaitForSleepers(1, std::chrono::milliseconds(100))) {
        // let the sleeper reach its wait before time moves
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        clock.AdvanceToNextDeadline();
      }
    }
    Error e = f.get();
    platform::SetClockForTesting(nullptr);
    return {e, clock.Requested()};
  }

  size_t Logged(const std::string& text) const { return cap_->Count(text); }

  std::unique_ptr<StderrCapture> cap_;
};

TEST_F(StatusTest, UnreachableAfterAllAttemptsWithDoublingPauses) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Status(503); });
  auto [err, pauses] = RunOnFakeClock(Params(srv, 10));
  EXPECT_EQ(err.Text(), "Server 'localhost' is unreachable");
  EXPECT_THAT(pauses, ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(16), seconds(16),
                                  seconds(16), seconds(16), seconds(16)));
  EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), platform::Duration(0)), seconds(111));
  EXPECT_EQ(srv.Count(), 10u);
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.target, kPath);
  // the host name, without the port
  EXPECT_EQ(Logged("[INFO] Verifying connectivity to server 'localhost'\n"), 10u);
  EXPECT_EQ(Logged("is reachable"), 0u);
}

TEST_F(StatusTest, ReachableAfterSomeNon2xxAnswers) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t i) { return Status(i < 2 ? 502 : 204); });
  auto [err, pauses] = RunOnFakeClock(Params(srv, 10));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(pauses, ElementsAre(seconds(1), seconds(2)));
  EXPECT_EQ(srv.Count(), 3u);
  EXPECT_EQ(Logged("[INFO] Server 'localhost' is reachable\n"), 1u);
}

TEST_F(StatusTest, ReachableAtOnce) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Status(200); });
  auto [err, pauses] = RunOnFakeClock(Params(srv, 10));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(srv.Count(), 1u);
}

TEST_F(StatusTest, BlockingWrapperRunsOnTheRuntime) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Status(200); });
  EXPECT_FALSE(ServerStatus(Params(srv, 3)));
  EXPECT_EQ(srv.Count(), 1u);
  auto p = Params(srv, 0);  // no attempt at all
  EXPECT_EQ(ServerStatus(p).Text(), "Server 'localhost' is unreachable");
  EXPECT_EQ(srv.Count(), 1u);
}

TEST_F(StatusTest, TransportErrorsEndTheCheckAtOnce) {
  // nothing listens
  const int port = testsupport::FreePort();
  ServerStatusParams p;
  p.URL = "https://127.0.0.1:" + std::to_string(port) + "/x";
  p.TrustAnchorCertificate = SharedPKI().caPEM;
  p.Retries = 10;
  auto [err, pauses] = RunOnFakeClock(p);
  EXPECT_EQ(err.Text(), "Failed to verify server connectivity: Get \"" + p.URL +
                            "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(Logged("Verifying connectivity to server '127.0.0.1'"), 1u);

  // a server the anchor does not vouch for
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Status(200); });
  auto q = Params(srv, 10);
  q.TrustAnchorCertificate = SharedOtherPKI().caPEM;
  auto [tlsErr, tlsPauses] = RunOnFakeClock(q);
  EXPECT_THAT(tlsErr.Text(), StartsWith("Failed to verify server connectivity: Get \"" + q.URL + "\": "));
  EXPECT_THAT(tlsErr.Text(), HasSubstr("certificate verify failed: unable to get local issuer certificate (the "
                                       "server's certificate is not issued by a CA in API_CA_CRT)"));
  EXPECT_TRUE(tlsPauses.empty());
  EXPECT_EQ(srv.Count(), 0u);

  // unless verification is off
  q.TLSInsecure = true;
  EXPECT_FALSE(RunOnFakeClock(q).first);
  EXPECT_EQ(srv.Count(), 1u);
}

TEST_F(StatusTest, TimeLimitPerRequest) {
  HttpsTestServer srv(
      SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t) { return Status(200); },
      std::chrono::seconds(3));
  auto p = Params(srv, 10);
  p.Timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto [err, pauses] = RunOnFakeClock(p);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_THAT(err.Text(), StartsWith("Failed to verify server connectivity: Get \"" + p.URL + "\": "));
  EXPECT_THAT(err.Text(), HasSubstr("timed out after 300ms"));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(StatusTest, AnchorAndURLErrors) {
  struct Case {
    std::string name, url, anchor, want;  // want: prefix
  };
  const std::vector<Case> cases = {
      {"no anchor", "https://localhost/x", "", "Failed to verify server connectivity: no trust anchors"},
      {"anchor without certificates", "https://localhost/x",
       "-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n",
       "Failed to verify server connectivity: no trust anchors"},
      {"anchors are checked first", "::bad", "", "Failed to verify server connectivity: no trust anchors"},
      {"URL without scheme", "no url at all", SharedPKI().caPEM,
       "Failed to verify server connectivity: invalid URL: parse \"no url at all\": "},
      {"URL does not parse", "https://[::1/x", SharedPKI().caPEM,
       "Failed to verify server connectivity: invalid URL: parse \"https://[::1/x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStatusParams p;
    p.URL = c.url;
    p.TrustAnchorCertificate = c.anchor;
    p.Retries = 10;
    auto [err, pauses] = RunOnFakeClock(p);
    EXPECT_THAT(err.Text(), StartsWith(c.want));
    EXPECT_TRUE(pauses.empty());
  }
  EXPECT_EQ(Logged("Verifying connectivity"), 0u);
}

// ---- the getter of the certificate validity check ----

netx::HttpServerResponse Files(const netx::HttpServerRequest& r, size_t) {
  if (r.path == "/authorizer/api/v1/extender/cas") return {200, {{"Content-Type", "application/json"}}, "[]"};
  if (r.path == "/crl") return {200, {}, std::string("\x30\x03\x02\x01\x00", 5)};
  return {404, {}, "404 page not found\n"};
}

TEST(HttpGetter, GetsWhatTheServerAnswers) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Files);
  HttpGetter get = NewHttpGetter(SharedPKI().caPEM, false, seconds(10));
  auto ok = RunAsync(get(srv.URL("/authorizer/api/v1/extender/cas", "localhost")));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusLine, "200 OK");
  EXPECT_EQ(ok->body, "[]");
  EXPECT_FALSE(ok->bodyError);

  auto bin = RunAsync(get(srv.URL("/crl")));
  ASSERT_TRUE(bin) << bin.error().Text();
  EXPECT_EQ(bin->body, std::string("\x30\x03\x02\x01\x00", 5));

  auto missing = RunAsync(get(srv.URL("/nothing")));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusLine, "404 Not Found");
  EXPECT_EQ(srv.Count(), 3u);
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.method, "GET");
}

TEST(HttpGetter, TrustsOnlyTheAnchorUnlessInsecure) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Files);
  for (const std::string& anchor : {SharedOtherPKI().caPEM, std::string()}) {
    auto r = RunAsync(NewHttpGetter(anchor, false, seconds(10))(srv.URL("/crl")));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + srv.URL("/crl") + "\": "));
    EXPECT_THAT(r.error().Text(), HasSubstr("certificate verify failed"));
  }
  EXPECT_EQ(srv.Count(), 0u);
  auto insecure = RunAsync(NewHttpGetter(SharedOtherPKI().caPEM, true, seconds(10))(srv.URL("/crl")));
  ASSERT_TRUE(insecure) << insecure.error().Text();
  EXPECT_EQ(insecure->status, 200);
}

TEST(HttpGetter, TimeLimit) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Files, std::chrono::seconds(4));
  const auto start = std::chrono::steady_clock::now();
  auto r = RunAsync(NewHttpGetter(SharedPKI().caPEM, false, seconds(1))(srv.URL("/crl")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("timed out after 1s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

TEST_F(StatusTest, InstalledGetterServesTheValidityCheck) {
  // a stored certificate that passes the checks before the CA list is fetched
  const std::string ou = ExpectedCertificateOU(kCertLabelExtender, "agent1");
  auto [crt, key] = SharedPKI().Issue("agent", "/OU=" + ou + "/CN=agent-host");
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Status(503); });
  InstallHttpGetterFactory();
  CertContext ctx(crt, key);
  const Error e = RunAsync(ctx.CheckCertificateValidity(srv.URL("/authorizer/api/v1/extender/cas"), SharedPKI().caPEM,
                                                        "agent1", std::string(kCertLabelExtender), false));
  EXPECT_EQ(e.Text(), "cannot validate certificate: failed to get ca cert: 503 Service Unavailable");
  ASSERT_EQ(srv.Count(), 1u);
  EXPECT_EQ(srv.Requests()[0].path, "/authorizer/api/v1/extender/cas");
  CertContext::SetHttpGetterFactory(nullptr);
}

}  // namespace
}  // namespace orv::extenderutil

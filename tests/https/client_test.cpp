// The agent's outgoing HTTPS client against a local HTTPS server: trust
// settings, redirects without a count limit and their log lines, the
// per-host connection limit and the overall time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <regex>

#include "../config/settings_fixture.hpp"
#include "typedsettings.hpp"
#include "../support/testsupport.hpp"
#include "config/config.hpp"
#include "https/https.hpp"
#include "https_test_server.hpp"
#include "logging/logging.hpp"
#include "netx/tls.hpp"
#include "tls_test_util.hpp"

namespace orv::https {
namespace {

using orv::testing::HttpsTestServer;
using orv::testing::StderrCapture;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::RunAsync;
using testsupport::SharedPKI;

// Answers the same for every path and method, for tests in which the connection matters and not
// the content.
netx::HttpServerResponse Hello(const netx::HttpServerRequest&, size_t) { return {200, {}, "hello"}; }

class ClientTest : public orv::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    (void)SharedPKI();
    cap_ = std::make_unique<StderrCapture>();
  }
  void TearDown() override {
    // Released before the base class restores the settings, in the reverse order of SetUp.
    cap_.reset();
    SettingsTest::TearDown();
  }
  // The argument becomes the body of the [tls] section, so each line in it needs its newline, and
  // an empty string leaves the defaults. Call this before NewHttpsClient, which works from the
  // settings read here.
  void Settings(const std::string& tls) {
    WriteSettings("client-test", "[shared]\nsend_regular_events_to_stdout = true\n[tls]\n" + tls);
    config::ReadSettings({"client-test"});
  }
  // Ends with a newline so that a test can append further TLS settings to it.
  std::string TrustTestCA() const { return "trust_anchors_file = '" + SharedPKI().caCert + "'\n"; }

  std::unique_ptr<StderrCapture> cap_;
};

TEST_F(ClientTest, TrustComesFromTheTLSSettings) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Hello);

  Settings(TrustTestCA());
  auto trusted = NewHttpsClient(agent::ReadTLSClientSettings());
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(trusted->Timeout(), std::chrono::seconds(60));
  auto ok = RunAsync(trusted->Do("GET", srv.URL("/x")));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");

  // the system store does not know the test CA
  Settings("");
  auto system = NewHttpsClient(agent::ReadTLSClientSettings());
  ASSERT_NE(system, nullptr);
  auto refused = RunAsync(system->Do("GET", srv.URL("/x")));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("certificate verify failed"));

  // unless verification is off
  Settings("insecure = true\n");
  auto insecure = NewHttpsClient(agent::ReadTLSClientSettings());
  ASSERT_NE(insecure, nullptr);
  auto r = RunAsync(insecure->Do("GET", srv.URL("/x")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(srv.Count(), 2u);
}

TEST_F(ClientTest, SettingsErrorIsLoggedAndGivesNoClient) {
  testsupport::TempDir d;
  testsupport::WriteFile(d.file("empty.pem"), "no certificates\n");
  Settings("trust_anchors_file = '" + d.file("empty.pem") + "'\n");
  EXPECT_EQ(NewHttpsClient(agent::ReadTLSClientSettings()), nullptr);
  EXPECT_TRUE(cap_->WaitFor("[ERROR] failed to parse cert", std::chrono::seconds(1)));
}

TEST_F(ClientTest, RedirectsAreFollowedWithoutLimitAndLogged) {
  constexpr int kHops = 14;  // more than the common limit of 10
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest& r, size_t) {
    const int n = std::stoi(r.path.substr(3));  // "/r/<n>"
    if (n < kHops) return netx::HttpServerResponse{302, {{"Location", "/r/" + std::to_string(n + 1)}}, ""};
    return netx::HttpServerResponse{200, {}, "end"};
  });
  Settings(TrustTestCA());
  logging::SetLoggingLevel("DEBUG");
  auto c = NewHttpsClient(agent::ReadTLSClientSettings());
  ASSERT_NE(c, nullptr);
  auto r = RunAsync(c->Do("GET", srv.URL("/r/0")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "end");
  EXPECT_EQ(srv.Count(), static_cast<size_t>(kHops + 1));

  // each redirect: the new URL, then every earlier request's URL
  std::vector<std::string> want;
  for (int n = 1; n <= kHops; ++n) {
    want.push_back("Redirect: GET HTTP/1.1 To: '" + srv.URL("/r/" + std::to_string(n)) + "'");
    for (int k = 0; k < n; ++k) want.push_back("  Via: '" + srv.URL("/r/" + std::to_string(k)) + "'");
  }
  std::vector<std::string> got;
  for (const auto& l : cap_->Lines()) {
    if (l.find("Redirect: ") == std::string::npos && l.find("  Via: ") == std::string::npos) continue;
    static const std::regex prefix(R"(^.*?\[DEBUG\] client\.cpp:\d+ )");
    got.push_back(std::regex_replace(l, prefix, ""));
  }
  EXPECT_THAT(got, ElementsAreArray(want));
}

// Builds a context that trusts the test CA without going through the settings, for tests that set
// up the transport or the request options directly.
netx::SslContextPtr TestCAContext() {
  netx::TlsClientOptions o;
  o.roots = netx::StoreFromPEM(SharedPKI().caPEM);
  auto ctx = netx::MakeClientContext(o);
  if (!ctx) throw std::runtime_error(ctx.error().Text());
  return *ctx;
}

// Credentials stay with the first request's origin: a redirect on the same
// origin keeps them, one to another origin drops them for the rest of the
// chain (even when it comes back), and one from https to plain http is
// refused before anything is sent there.
TEST_F(ClientTest, RedirectsKeepCredentialsOnTheirOrigin) {
  // "/go?to=<url>" redirects to <url>; anything else answers "done"
  auto redirector = [](const netx::HttpServerRequest& r, size_t) {
    if (r.path == "/go") {
      return netx::HttpServerResponse{302, {{"Location", r.rawQuery.substr(3)}}, ""};
    }
    return netx::HttpServerResponse{200, {}, "done"};
  };
  HttpsTestServer home(SharedPKI().serverCert, SharedPKI().serverKey, redirector);
  HttpsTestServer other(SharedPKI().serverCert, SharedPKI().serverKey, redirector);
  HttpsTestServer plain("", "", Hello);
  Settings(TrustTestCA());
  auto c = NewHttpsClient(agent::ReadTLSClientSettings());
  ASSERT_NE(c, nullptr);
  const netx::HeaderList sent = {{"Authorization", "Bearer tok-123"}, {"Cookie", "SIMLB=app1"}, {"X-Other", "kept"}};

  struct Case {
    std::string name;
    std::string start;                       // first URL (on `home`)
    bool homeCredentials, otherCredentials;  // on the last request each server got
    size_t homeRequests, otherRequests;
    std::string error;  // expected error text part; empty: success
  };
  const std::string otherHost = other.URL("/end", "localhost");
  const std::vector<Case> cases = {
      {"same origin, relative", home.URL("/go?to=/end"), true, false, 2, 0, ""},
      {"same origin, absolute", home.URL("/go?to=" + home.URL("/end")), true, false, 2, 0, ""},
      {"other host and port", home.URL("/go?to=" + otherHost), true, false, 1, 1, ""},
      {"same port, other name", home.URL("/go?to=" + home.URL("/end", "localhost")), false, false, 2, 0, ""},
      {"away and back", home.URL("/go?to=" + other.URL("/go?to=" + home.URL("/end"), "localhost")), false, false, 2, 1,
       ""},
      {"https to http", home.URL("/go?to=" + plain.URL("/end")), true, false, 1, 0,
       "\": redirect from https to http refused"},
      {"https to http after another host", home.URL("/go?to=" + other.URL("/go?to=" + plain.URL("/end"), "localhost")),
       true, false, 1, 1, "redirect from https to http refused"},
  };
  size_t homeBefore = 0, otherBefore = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RunAsync(c->Do("POST", tc.start, sent, "body"));
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "done");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(tc.error));
    }
    EXPECT_EQ(plain.Count(), 0u);
    const auto homeReqs = home.Requests(), otherReqs = other.Requests();
    ASSERT_EQ(homeReqs.size() - homeBefore, tc.homeRequests);
    ASSERT_EQ(otherReqs.size() - otherBefore, tc.otherRequests);
    // the first request always carries everything
    EXPECT_EQ(HttpsTestServer::Header(homeReqs[homeBefore], "Authorization"), "Bearer tok-123");
    auto check = [](const netx::HttpServerRequest& last, bool credentials) {
      EXPECT_EQ(HttpsTestServer::Header(last, "Authorization"), credentials ? "Bearer tok-123" : "");
      EXPECT_EQ(HttpsTestServer::Header(last, "Cookie"), credentials ? "SIMLB=app1" : "");
      EXPECT_EQ(HttpsTestServer::Header(last, "X-Other"), "kept");
    };
    check(homeReqs.back(), tc.homeCredentials);
    if (tc.otherRequests > 0) check(otherReqs.back(), tc.otherCredentials);
    homeBefore = homeReqs.size();
    otherBefore = otherReqs.size();
  }
}

// The relay's forwarded calls name their own credential header as well.
TEST_F(ClientTest, ExtraCredentialHeadersAreDroppedOffOrigin) {
  HttpsTestServer other(SharedPKI().serverCert, SharedPKI().serverKey, Hello);
  HttpsTestServer home(SharedPKI().serverCert, SharedPKI().serverKey, [&other](const netx::HttpServerRequest&, size_t) {
    return netx::HttpServerResponse{307, {{"Location", other.URL("/x", "localhost")}}, ""};
  });
  netx::HttpClientOptions o;
  o.tls = TestCAContext();
  o.credentialHeaders.push_back("X-Orvane-Extender-Authorization");
  auto r = RunAsync(netx::HttpDo("POST", home.URL("/"),
                                 {{"X-Orvane-Extender-Authorization", "Basic aWQ6c2VjcmV0"}, {"Cookie", "c=1"}},
                                 "grant", o));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(home.Count(), 1u);
  ASSERT_EQ(other.Count(), 1u);
  EXPECT_EQ(HttpsTestServer::Header(home.Requests()[0], "X-Orvane-Extender-Authorization"), "Basic aWQ6c2VjcmV0");
  const auto moved = other.Requests()[0];
  EXPECT_EQ(HttpsTestServer::Header(moved, "X-Orvane-Extender-Authorization"), "");
  EXPECT_EQ(HttpsTestServer::Header(moved, "Cookie"), "");
  EXPECT_EQ(moved.method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(moved.body, "grant");
}

// Runs `n` requests at once on the runtime and waits for all.
std::vector<Result<netx::HttpResponse>> Concurrent(HttpsClient& c, const std::string& url, int n) {
  std::vector<std::future<Result<netx::HttpResponse>>> fs;
  for (int i = 0; i < n; ++i) {
    // All requests are started before the first wait, so they really compete for connections. The
    // client is used by reference and must outlive them.
    fs.push_back(asio::co_spawn(platform::IoExecutor(), c.Do("GET", url), asio::use_future));
  }
  std::vector<Result<netx::HttpResponse>> out;
  for (auto& f : fs) {
    // The bound turns a request that hangs into a test failure. Results are collected in the order
    // of starting, not of finishing.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("stuck");
    out.push_back(f.get());
  }
  return out;
}

TEST_F(ClientTest, PerHostConnectionLimit) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Hello, std::chrono::milliseconds(500));
  {
    Settings(TrustTestCA() + "max_conns_per_host = 2\n");
    auto c = NewHttpsClient(agent::ReadTLSClientSettings());
    ASSERT_NE(c, nullptr);
    for (auto& r : Concurrent(*c, srv.URL("/"), 6)) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "hello");
    }
    EXPECT_EQ(srv.MaxInFlight(), 2);
  }
  {
    // the default (64) lets all of them run at once
    HttpsTestServer srv2(SharedPKI().serverCert, SharedPKI().serverKey, Hello, std::chrono::milliseconds(500));
    Settings(TrustTestCA());
    auto c = NewHttpsClient(agent::ReadTLSClientSettings());
    ASSERT_NE(c, nullptr);
    for (auto& r : Concurrent(*c, srv2.URL("/"), 6)) ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(srv2.MaxInFlight(), 6);
  }
}

TEST_F(ClientTest, TimeLimitCoversTheWaitForAFreeSlot) {
  // the first request takes 400 ms; the second cannot finish within 700 ms
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Hello, std::chrono::milliseconds(400));
  // With a single connection the second request starts after about 400 ms and would end near 800
  // ms, beyond its limit of 700 ms. It would succeed if the clock started when it got the
  // connection.
  HttpsClient c(ClientTransport{TestCAContext(), 1}, std::chrono::milliseconds(700));
  const auto start = std::chrono::steady_clock::now();
  auto rs = Concurrent(c, srv.URL("/"), 2);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rs.size(), 2u);
  // Which of the two gets the connection first is not fixed, so the successes are counted instead
  // of expecting one at a given index.
  const int ok = (rs[0] ? 1 : 0) + (rs[1] ? 1 : 0);
  EXPECT_EQ(ok, 1);
  for (auto& r : rs) {
    if (!r) EXPECT_EQ(r.error().Text(), "Get \"" + srv.URL("/") + "\": request timed out after 700ms");
  }
  // Leaves slack for a slow machine but still shows that the loser gave up in reasonable time.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(srv.MaxInFlight(), 1);
}

TEST_F(ClientTest, SetTransportReplacesTheTLSSettings) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, Hello);
  Settings("");
  auto c = NewHttpsClient(agent::ReadTLSClientSettings());
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(RunAsync(c->Do("GET", srv.URL("/"))));
  c->SetTransport(ClientTransport{TestCAContext(), 0});
  auto r = RunAsync(c->Do("GET", srv.URL("/")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(c->Timeout(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace orv::https

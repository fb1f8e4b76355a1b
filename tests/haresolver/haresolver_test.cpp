// The HA instance resolver against a local HTTPS status server whose
// answers (application ids, Set-Cookie headers, status codes) the tests
// script per request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../config/settings_fixture.hpp"
#include "../https/https_test_server.hpp"
#include "../support/testsupport.hpp"
#include "config/config.hpp"
#include "extenderutil/resolver.hpp"
#include "haresolver/haresolver.hpp"
#include "logging/logging.hpp"
#include "typedsettings.hpp"

namespace orv::haresolver {
namespace {

using orv::testing::HttpsTestServer;
using orv::testing::StderrCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testsupport::RunAsync;
using testsupport::SharedOtherPKI;
using testsupport::SharedPKI;

// None of the request handlers in this suite look at the path, so the check of the recorded target
// against this constant is what proves that the resolver asks for the right resource.
constexpr const char* kPath = "/extender-service/api/v1/status";

// The id is spliced in without JSON escaping, so it must not contain quotes or backslashes. The
// "extra" key is one the resolver does not know and has to tolerate. The version and status values
// come back in an expected log line.
std::string Body(const std::string& appID) {
  return R"({"version":"42.3-1","status":"ok","status_message":"fine","status_details":[{"db":"up"}],"app_id":")" +
         appID + R"(","extra":17})";
}

// An answer of instance `appID` that sets the given cookies.
netx::HttpServerResponse Instance(const std::string& appID, const std::vector<std::string>& setCookies = {}) {
  netx::HttpServerResponse r{200, {{"Content-Type", "application/json"}}, Body(appID)};
  // Each cookie gets a Set-Cookie header of its own, in the order given. Tests about which cookie
  // wins depend on that order.
  for (const auto& c : setCookies) r.headers.emplace_back("Set-Cookie", c);
  return r;
}

std::optional<netx::Cookie> C(const std::string& name, const std::string& value) { return netx::Cookie{name, value}; }

// The agent's client TLS settings as read from the settings loaded (none:
// the defaults), verification off when `insecure`.
tlsconfig::ClientSettings Tls(bool insecure) {
  tlsconfig::ClientSettings s = agent::ReadTLSClientSettings();
  s.insecure = insecure;
  return s;
}

class ResolverTest : public orv::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    (void)SharedPKI();
    cap_ = std::make_unique<StderrCapture>();
    // Many of the expected messages are at DEBUG level, so the level is set before a test body
    // runs.
    logging::SetLoggingLevel("DEBUG");
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the capture ends before the settings environment
    // underneath it goes away.
    cap_.reset();
    SettingsTest::TearDown();
  }

  std::shared_ptr<HAResolver> Make(const HttpsTestServer& srv, int maxInstances,
                                   std::vector<std::string> cookies = {"LB"}) {
    auto r = NewHAResolver(srv.URL(kPath), SharedPKI().caPEM, Tls(false), std::move(cookies), maxInstances);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }

  // The messages of the console lines with `level` ("[DEBUG] file:line msg").
  std::vector<std::string> Logged(const std::string& level) const {
    // The lazy start skips whatever precedes the level, and the group keeps what follows the
    // source position. A line ending in "[INFO] a.cpp:7 Resolved 2 HA instances" yields "Resolved
    // 2 HA instances". The level goes into the pattern as it is, so it must hold no regex
    // characters.
    const std::regex line("^.*?\\[" + level + "\\] [^ ]+:[0-9]+ (.*)$");
    std::vector<std::string> out;
    for (const auto& l : cap_->Lines()) {
      std::smatch m;
      if (std::regex_match(l, m, line)) out.push_back(m[1]);
    }
    return out;
  }
  // Compares whole messages, not parts. "Known LB cookie: LB" is therefore not found in "Known LB
  // cookie: LB2", which a negative check further down needs.
  bool LoggedLine(const std::string& level, const std::string& msg) const {
    for (const auto& m : Logged(level)) {
      if (m == msg) return true;
    }
    return false;
  }

  std::unique_ptr<StderrCapture> cap_;
};

// The handler's index counts requests from 0, so probes 1, 4, 7, 10 and 13 reach app-B and the
// other eleven reach app-A.
TEST_F(ResolverTest, TwoInstancesWithCookiesOutOfSixteenProbes) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t i) {
    // The attributes after the first semicolon must not end up in the resolved cookie; the
    // expected values below hold just the name and value.
    return i % 3 == 1 ? Instance("app-B", {"LB=cookie-b; Path=/; Secure; HttpOnly"})
                      : Instance("app-A", {"LB=cookie-a; Path=/"});
  });
  // The temporary resolver lives until the end of this full expression, and so until RunAsync has
  // delivered the result.
  auto res = RunAsync(Make(srv, 16)->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, ElementsAre(Pair("app-A", C("LB", "cookie-a")), Pair("app-B", C("LB", "cookie-b"))));

  // exactly 16 probes, each on a connection of its own and without a cookie
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 16u);
  std::set<std::string> peers;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kPath);
    // Header gives an empty string for a header that was not sent. A load balancer cookie sent
    // back here would pin the following probes to one instance and hide the others.
    EXPECT_EQ(HttpsTestServer::Header(r, "Cookie"), "");
    peers.insert(r.remoteAddr);
  }
  // The remote address includes the client's port, so a reused connection would repeat an entry
  // and make the set smaller than 16.
  EXPECT_EQ(peers.size(), 16u);
  EXPECT_TRUE(LoggedLine("INFO", "Connecting to Orvane at " + srv.URL(kPath)));
  EXPECT_TRUE(LoggedLine("DEBUG", "Got appID: 'app-A'"));
  EXPECT_TRUE(LoggedLine("DEBUG", "Known LB cookie: LB"));
  EXPECT_TRUE(LoggedLine("DEBUG", "Resolved appID 'app-B' cookie 'LB=cookie-b'"));
  // Probe 2 is answered by app-A again. A repeated id is normal and leaves its entry in place.
  EXPECT_TRUE(LoggedLine("DEBUG", "AppID 'app-A' is already resolved"));
  EXPECT_TRUE(LoggedLine("DEBUG", "Service version: 42.3-1, appid: app-B, status: ok"));
  EXPECT_TRUE(LoggedLine("INFO", "Resolved 2 HA instances"));
}

TEST_F(ResolverTest, SingleInstanceWithoutCookiesIsVerifiedWithoutRequests) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Instance("solo"); });
  auto resolver = Make(srv, 5);
  auto res = RunAsync(resolver->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  // The instance is listed even without a cookie, with an empty optional as its value.
  EXPECT_THAT(*res, ElementsAre(Pair("solo", std::optional<netx::Cookie>())));
  // A lone instance without a cookie does not end the resolve early, because a later probe could
  // still meet a second id.
  EXPECT_EQ(srv.Count(), 5u);

  auto v = RunAsync(resolver->VerifyHAInstance("solo", std::nullopt));
  ASSERT_TRUE(v);
  // Success with an empty optional inside: the call worked, and there is no cookie to carry on.
  EXPECT_FALSE(v->has_value());
  // even another id is accepted: nothing can be checked without a cookie
  auto w = RunAsync(resolver->VerifyHAInstance("someone-else", std::nullopt));
  ASSERT_TRUE(w);
  // Still the five probes of the resolve, so neither verification went to the server.
  EXPECT_EQ(srv.Count(), 5u);
}

// Probe 0 enters app-A without a cookie, since "unrelated" is not a known name. Probe 1 then
// brings app-B, also without one, and no request could be steered to either of them on purpose.
TEST_F(ResolverTest, ConflictingInstancesWithoutCookies) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t i) {
    return Instance(i == 0 ? "app-A" : "app-B", {"unrelated=1"});
  });
  auto res = RunAsync(Make(srv, 16)->ResolveHAInstances());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Resolve found conflicting HA instances");
  // the resolve stops at the conflict
  EXPECT_EQ(srv.Count(), 2u);
  EXPECT_TRUE(LoggedLine("ERROR", "Resolve found conflicting HA instances"));
  EXPECT_TRUE(LoggedLine("DEBUG", "Unknown cookie 'unrelated=1', ignoring"));
}

// The mixed form of the conflict: app-A has a usable cookie, but app-B could not be addressed, so
// the whole resolve fails instead of returning app-A alone.
TEST_F(ResolverTest, AnswerWithoutKnownCookieAfterAResolvedInstanceIsAConflict) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t i) {
    return i == 0 ? Instance("app-A", {"LB=a"}) : Instance("app-B");
  });
  auto res = RunAsync(Make(srv, 16)->ResolveHAInstances());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Resolve found conflicting HA instances");
}

// Even probes answer as app-A and odd ones as app-B, with an identical cookie. Such a cookie
// cannot select one of the two, so neither may be returned.
TEST_F(ResolverTest, SharedCookieValueLeavesBothOut) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t i) {
    return Instance(i % 2 == 0 ? "app-A" : "app-B", {"LB=same"});
  });
  auto res = RunAsync(Make(srv, 16)->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, IsEmpty());
  // Unlike a missing cookie, a shared value does not stop the resolve. The later answers repeat
  // both ids, and the map still ends up empty.
  EXPECT_EQ(srv.Count(), 16u);
  EXPECT_TRUE(LoggedLine("DEBUG", "LB cookie for appID 'app-B' conflicts with appID 'app-A' cookie 'LB=same'"));
  EXPECT_FALSE(LoggedLine("DEBUG", "Resolved appID 'app-B' cookie 'LB=same'"));
  EXPECT_TRUE(LoggedLine("INFO", "Resolved 0 HA instances"));
}

// The order of the Set-Cookie headers decides, not the order of the known names. "session" and
// "lb" are passed over, "LB2" matches and is taken, and "LB" is not reached although it comes
// first in the configured list.
TEST_F(ResolverTest, FirstKnownCookieAfterUnknownOnesIsTaken) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t) {
    return Instance("app-A", {"session=s1", "lb=lower-case-name", "LB2=second", "LB=first-known-is-LB2"});
  });
  auto res = RunAsync(Make(srv, 3, {"LB", "LB2"})->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  // names are case-sensitive; the walk stops at the first known name
  EXPECT_THAT(*res, ElementsAre(Pair("app-A", C("LB2", "second"))));
  EXPECT_TRUE(LoggedLine("DEBUG", "Unknown cookie 'session=s1', ignoring"));
  EXPECT_TRUE(LoggedLine("DEBUG", "Unknown cookie 'lb=lower-case-name', ignoring"));
  EXPECT_TRUE(LoggedLine("DEBUG", "Known LB cookie: LB2"));
  EXPECT_FALSE(LoggedLine("DEBUG", "Known LB cookie: LB"));
}

// Probes 0, 1 and 3 get a 503, probe 2 resolves app-A, probe 4 gets broken JSON and probe 5 an id
// of the wrong type. Failures neither remove the resolved entry nor count as a conflict.
TEST_F(ResolverTest, FailedProbesUseUpAttempts) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t i) {
    switch (i) {
      case 2: return Instance("app-A", {"LB=a"});
      case 4: return netx::HttpServerResponse{200, {}, "{not json"};
      case 5: return netx::HttpServerResponse{200, {}, R"({"app_id": 7})"};
      default: return netx::HttpServerResponse{503, {}, "busy"};
    }
  });
  auto res = RunAsync(Make(srv, 6)->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, ElementsAre(Pair("app-A", C("LB", "a"))));
  // Six probes in all: a failed one is not repeated, so the configured number also bounds the
  // requests.
  EXPECT_EQ(srv.Count(), 6u);
  EXPECT_TRUE(LoggedLine("ERROR", "Request failed with status 503 Service Unavailable"));
  // A body that cannot be decoded is logged as received, which makes a wrong endpoint
  // recognisable.
  EXPECT_TRUE(LoggedLine("ERROR", "Content: {not json"));
  EXPECT_TRUE(LoggedLine("ERROR", "Content: {\"app_id\": 7}"));
}

TEST_F(ResolverTest, EveryProbeFailingGivesAnEmptyMap) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t) {
    return netx::HttpServerResponse{404, {}, ""};
  });
  auto res = RunAsync(Make(srv, 4)->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, IsEmpty());
  EXPECT_EQ(srv.Count(), 4u);
}

// The handler would give a resolvable instance, so a single stray request would show in both the
// map and the count.
TEST_F(ResolverTest, ZeroInstancesMakesNoRequest) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Instance("app-A", {"LB=a"}); });
  auto res = RunAsync(Make(srv, 0)->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, IsEmpty());
  EXPECT_EQ(srv.Count(), 0u);
  EXPECT_TRUE(LoggedLine("INFO", "Resolved 0 HA instances"));
}

TEST_F(ResolverTest, VerifyMismatchReturnsTheSentinel) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Instance("app-B", {"LB=b"}); });
  // The cookie is meant to lead to app-A, but the server answers as app-B whatever it is sent.
  auto res = RunAsync(Make(srv, 1)->VerifyHAInstance("app-A", C("LB", "a")));
  ASSERT_FALSE(res);
  // Compared as an error value, not just by text, so that callers can tell a changed instance from
  // a failed request.
  EXPECT_TRUE(res.error() == extenderutil::ErrMismatchingAppID());
  EXPECT_EQ(res.error().Text(), "mismatching appID");
  ASSERT_EQ(srv.Count(), 1u);
  // Verification sends the cookie, in contrast to the probes of a resolve, because it has to reach
  // that particular instance.
  EXPECT_EQ(HttpsTestServer::Header(srv.Requests()[0], "Cookie"), "LB=a");
  EXPECT_TRUE(LoggedLine("DEBUG", "Verifying appID 'app-A' using cookie 'LB=a'"));
}

TEST_F(ResolverTest, VerifyReturnsTheRefreshedCookie) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest& r, size_t i) {
    // The last cookie of the verified name wins: new-1 is replaced by new-2, and "other" is
    // ignored. A resolve, by contrast, takes the first known cookie.
    if (i == 0) return Instance("app-A", {"LB=new-1; Path=/", "other=x", "LB=new-2; Secure"});
    return Instance("app-A");  // no Set-Cookie: the cookie stays
  });
  auto resolver = Make(srv, 1);
  auto refreshed = RunAsync(resolver->VerifyHAInstance("app-A", C("LB", "old")));
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_EQ(*refreshed, C("LB", "new-2"));
  // The caller passes on the cookie it got back. The second answer sets none, so the same value is
  // returned.
  auto same = RunAsync(resolver->VerifyHAInstance("app-A", C("LB", "new-2")));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(*same, C("LB", "new-2"));
  ASSERT_EQ(srv.Count(), 2u);
  EXPECT_EQ(HttpsTestServer::Header(srv.Requests()[1], "Cookie"), "LB=new-2");
}

TEST_F(ResolverTest, VerifyReturnsProbeFailures) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey, [](const netx::HttpServerRequest&, size_t) {
    return netx::HttpServerResponse{502, {}, ""};
  });
  auto res = RunAsync(Make(srv, 1)->VerifyHAInstance("app-A", C("LB", "a")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Request failed with status 502 Bad Gateway");
  EXPECT_FALSE(res.error() == extenderutil::ErrMismatchingAppID());
}

TEST_F(ResolverTest, TrustComesFromTheAnchorOnly) {
  HttpsTestServer srv(SharedPKI().serverCert, SharedPKI().serverKey,
                      [](const netx::HttpServerRequest&, size_t) { return Instance("app-A", {"LB=a"}); });
  // another CA as anchor: every probe fails its handshake
  auto strict = NewHAResolver(srv.URL(kPath), SharedOtherPKI().caPEM, Tls(false), {"LB"}, 2);
  ASSERT_TRUE(strict);
  auto res = RunAsync((*strict)->ResolveHAInstances());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, IsEmpty());
  EXPECT_EQ(srv.Count(), 0u);
  auto v = RunAsync((*strict)->VerifyHAInstance("app-A", C("LB", "a")));
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr("Get \"" + srv.URL(kPath) + "\""));

  // an empty anchor trusts nothing either, not even the system store
  auto empty = NewHAResolver(srv.URL(kPath), "", Tls(false), {"LB"}, 1);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*RunAsync((*empty)->ResolveHAInstances()), IsEmpty());

  // verification off
  auto insecure = NewHAResolver(srv.URL(kPath), SharedOtherPKI().caPEM, Tls(true), {"LB"}, 2);
  ASSERT_TRUE(insecure);
  auto ok = RunAsync((*insecure)->ResolveHAInstances());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_THAT(*ok, ElementsAre(Pair("app-A", C("LB", "a"))));
}

TEST_F(ResolverTest, CreationErrors) {
  const std::string certBlock = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  const std::string keyPEM = testsupport::ReadFileOrEmpty(SharedPKI().serverKey);
  struct Case {
    std::string name, url, anchor;
    std::vector<std::string> cookies;
    std::string want;  // whole text, or prefix when it ends with "*"
    bool logged;
  };
  const std::vector<Case> cases = {
      {"no cookies", "https://h/x", "", {}, "No known load balancer cookies specified", true},
      {"bad scheme", "ftp://h/x", "", {"LB"}, "Invalid APIEndPoint url 'ftp://h/x'", true},
      {"no scheme", "h/x", "", {"LB"}, "Invalid APIEndPoint url 'h/x'", true},
      {"does not parse", "https://[::1/x", "", {"LB"}, "parse \"https://[::1/x\": *", false},
      {"anchor not PEM",
       "https://h/x",
       "not a certificate",
       {"LB"},
       "Invalid TrustAnchorCertificate: not in pem format",
       true},
      {"anchor is a key", "https://h/x", keyPEM, {"LB"}, "Invalid TrustAnchorCertificate: not in pem format", true},
      {"anchor does not parse", "https://h/x", certBlock, {"LB"}, "Invalid TrustAnchorCertificate: *", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap_->Clear();
    auto r = NewHAResolver(c.url, c.anchor, Tls(false), c.cookies, 16);
    ASSERT_FALSE(r);
    if (c.want.back() == '*') {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1)));
      EXPECT_GT(r.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_EQ(LoggedLine("ERROR", r.error().Text()), c.logged);
  }
  // upper-case schemes are accepted
  EXPECT_TRUE(NewHAResolver("HTTPS://h/x", "", Tls(false), {"LB"}, 16));
  EXPECT_TRUE(NewHAResolver("Http://h/x", SharedPKI().caPEM, Tls(false), {"LB"}, 16));
}

TEST_F(ResolverTest, CreationFailsWithoutTheSharedClient) {
  testsupport::TempDir d;
  testsupport::WriteFile(d.file("empty.pem"), "no certificates here\n");
  WriteSettings("resolver-test", "[shared]\nsend_regular_events_to_stdout = true\n[tls]\ntrust_anchors_file = '" +
                                     d.file("empty.pem") + "'\n");
  config::ReadSettings({"resolver-test"});
  auto r = NewHAResolver("https://h/x", SharedPKI().caPEM, Tls(false), {"LB"}, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Failed to create HTTPS client");
  EXPECT_TRUE(LoggedLine("ERROR", "failed to parse cert"));
}

TEST(DecodeData, StatusBodies) {
  // The null list entry must become an empty map and keep its place, so two details are expected.
  // The unknown "other" key is skipped.
  auto d = DecodeData(R"({"version":"1","status":"ok","status_message":"m","status_details":[{"a":"b"},null],
                          "app_id":"X","other":[1,2]})");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Version, "1");
  EXPECT_EQ(d->Status, "ok");
  EXPECT_EQ(d->StatusMessage, "m");
  EXPECT_EQ(d->AppID, "X");
  ASSERT_EQ(d->StatusDetails.size(), 2u);
  EXPECT_EQ(d->StatusDetails[0].at("a"), "b");
  EXPECT_TRUE(d->StatusDetails[1].empty());

  // A JSON null counts as absent, both for the whole body and for a single field, and leaves the
  // strings empty.
  auto null = DecodeData("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->AppID, "");
  auto nullField = DecodeData(R"({"app_id":null})");
  ASSERT_TRUE(nullField);
  EXPECT_EQ(nullField->AppID, "");

  // Covers empty and truncated input, a top level that is not an object, and values of the wrong
  // type, including one nested inside a detail entry.
  for (const char* bad : {"", "{", "[]", "\"text\"", R"({"app_id":1})", R"({"status_details":{"a":"b"}})",
                          R"({"status_details":[{"a":1}]})", R"({"version":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeData(bad));
  }
}

}  // namespace
}  // namespace orv::haresolver

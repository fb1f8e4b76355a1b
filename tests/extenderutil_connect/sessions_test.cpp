// The session board on its own: the texts it lets through (no user
// information of URLs, no secrets, one bounded line), readiness over the
// services and their instances, the /ready body, and the session series it
// gives the metrics from the start.
#include "extenderutil/sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/clock.hpp"

namespace orv::extenderutil {
namespace {

using namespace std::chrono_literals;

// Stand-ins for connection objects: the board only compares their addresses.
const ClientConnection* conn(int i) {
  static char slots[8];
  return reinterpret_cast<const ClientConnection*>(&slots[i]);
}

TEST(SessionTexts, NoUserInformationNoSecretOneBoundedLine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"dial tcp 10.0.0.1:443: connect: connection refused", "dial tcp 10.0.0.1:443: connect: connection refused"},
      {"parse \"wss://gw:xxxxx@h.example/extender-service\": bad", "parse \"wss://h.example/extender-service\": bad"},
      {"proxy http://tok3n@proxy:3128 and https://u:p@a/b?x=c@d", "proxy http://proxy:3128 and https://a/b?x=c@d"},
      {"a password with a slash: http://u:pa/ss@h:1/x", "a password with a slash: http://h:1/x"},
      {"no user: https://h/p@q", "no user: https://q"},  // erring on the side of hiding
      {"Proxy-Authorization: Basic dXNlcjpwYXNz rejected", "Proxy-Authorization: Basic [redacted] rejected"},
      {"authorization: bearer abc.def.ghi", "authorization: bearer [redacted]"},
      {"Registration refused: secret s3cr3t-99 is wrong (s3cr3t-99)",
       "Registration refused: secret [redacted] is wrong ([redacted])"},
      {"proxy says Pr0xy-Pw in its answer", "proxy says [redacted] in its answer"},
      {"two\nlines\r\tand a tab", "two lines  and a tab"},
      {"", ""},
  };
  const std::vector<std::string> secrets = {"s3cr3t-99", "", "Pr0xy-Pw"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in, secrets), c.out);
  }
  // cut to the bound, never inside a UTF-8 sequence
  const std::string longText = std::string(18, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  EXPECT_EQ(RedactSecrets(longText, {}, 23), std::string(18, 'x') + "\xc3\xa9" + "...");
  EXPECT_EQ(RedactSecrets(longText, {}, 22), std::string(18, 'x') + "...");
  EXPECT_EQ(RedactSecrets(std::string(5000, 'y'), {}).size(), 512u);
}

TEST(SessionBoardTest, ProxyPasswordsOfTheEnvironmentAreSecretsToo) {
  ::setenv("HTTPS_PROXY", "http://puser:Env-Pr0xy-Pass@127.0.0.1:3128", 1);
  SessionBoard b;
  b.Configure({"extender-service"}, {"client-secret-1"});
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(b.SafeText("told Env-Pr0xy-Pass and client-secret-1"), "told [redacted] and [redacted]");
  b.Track(conn(0), nullptr, "extender-service", "1");
  b.Failed(conn(0), "proxy answered \"Env-Pr0xy-Pass\"");
  EXPECT_EQ(b.Snapshot().services.at(0).instances.at(0).lastError, "proxy answered \"[redacted]\"");
}

TEST(SessionBoardTest, ReadyWhenEveryServiceHasARegisteredSession) {
  platform::FakeClock clock(platform::TimePoint(std::chrono::seconds(1766030400)));
  platform::SetClockForTesting(&clock);
  SessionBoard b;
  EXPECT_FALSE(b.Snapshot().Ready());  // nothing known yet
  b.Configure({"ssh-proxy", "extender-service", "ssh-proxy"}, {});
  auto s = b.Snapshot();
  ASSERT_EQ(s.services.size(), 2u);  // once each, in order
  EXPECT_EQ(s.services[0].service, "ssh-proxy");
  EXPECT_TRUE(s.services[0].instances.empty());
  EXPECT_FALSE(s.Ready());

  struct Step {
    std::string what;
    std::function<void()> act;
    bool ready;
  };
  const int g = 0;
  const std::vector<Step> steps = {
      {"both services connecting",
       [&] {
         b.Track(conn(0), &g, "ssh-proxy", "1");
         b.Track(conn(1), &g, "extender-service", "a");
         b.Track(conn(2), &g, "extender-service", "b");
       },
       false},
      {"one service registered", [&] { b.Registered(conn(0)); }, false},
      {"one instance of the other too", [&] { b.Registered(conn(2)); }, true},
      {"the other instance fails", [&] { b.Failed(conn(1), "refused"); }, true},
      {"the first service's session ends", [&] { b.Ended(conn(0)); }, false},
      {"it comes back",
       [&] {
         b.Connecting(conn(0));
         b.Registered(conn(0));
       },
       true},
      {"a given-up instance does not count", [&] { b.GivenUp(conn(2)); }, false},
      {"nor does a forgotten one",
       [&] {
         b.Registered(conn(1));
         b.Forget(conn(2));
       },
       true},
      {"a forgotten connection's late news is dropped", [&] { b.Failed(conn(2), "late"); }, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    clock.Advance(10s);
    st.act();
    EXPECT_EQ(b.Snapshot().Ready(), st.ready);
  }
  s = b.Snapshot();
  ASSERT_EQ(s.services[1].instances.size(), 1u);
  const SessionStatus& a = s.services[1].instances[0];
  EXPECT_EQ(a.instance, "a");
  EXPECT_EQ(a.state, SessionState::Registered);
  EXPECT_EQ(a.lastError, "refused");      // kept past the registration that followed
  EXPECT_EQ(a.since, clock.Now() - 10s);  // its last change, one step ago
  EXPECT_EQ(s.services[0].lastRegistration, platform::TimePoint(std::chrono::seconds(1766030400 + 60)));
  platform::SetClockForTesting(nullptr);
}

TEST(SessionBoardTest, GivenUpInstancesStayUntilTheirHandlerResolvesAgain) {
  SessionBoard b;
  b.Configure({"ssh-mitm"}, {});
  const int g1 = 0, g2 = 0;
  b.Track(conn(0), &g1, "ssh-mitm", "a");
  b.Track(conn(1), &g1, "ssh-mitm", "b");
  b.Track(conn(2), &g2, "ssh-mitm", "c");
  b.GivenUp(conn(0));
  b.GivenUp(conn(2));
  b.ForgetGivenUp(&g1);
  std::vector<std::string> left;
  const SessionsSnapshot snap = b.Snapshot();
  for (const auto& i : snap.services.at(0).instances)
    left.push_back(i.instance + ":" + std::string(SessionStateName(i.state)));
  EXPECT_EQ(left, (std::vector<std::string>{"b:connecting", "c:given up"}));
}

TEST(SessionBoardTest, StartErrorShowsUntilTheSupervisorRuns) {
  SessionBoard b;
  b.Configure({"extender-service"}, {"sekrit"});
  b.StartFailed("Failed to verify server connectivity: Get \"https://u:sekrit@h/x\": refused");
  EXPECT_EQ(b.Snapshot().startError, "Failed to verify server connectivity: Get \"https://h/x\": refused");
  b.Track(conn(0), nullptr, "extender-service", "1");
  EXPECT_EQ(b.Snapshot().startError, "");
}

TEST(ReadinessBodyTest, ShapeAndValues) {
  SessionsSnapshot s;
  s.configured = true;
  const platform::TimePoint t(std::chrono::seconds(1766030400));
  s.services = {
      {"extender-service", {{"1", SessionState::Registered, t, ""}}, t},
      {"ssh-proxy", {{"1", SessionState::Retrying, t + 5s, "refused \xff\xfe"}}, {}},
  };
  s.startError = "";
  struct Case {
    std::string what;
    std::optional<CertificateStatus> cert;
    nlohmann::json certificate;
  };
  const std::vector<Case> cases = {
      {"no certificate context yet", std::nullopt, nullptr},
      {"not yet checked",
       CertificateStatus{"/opt/orvane/extender/gw.crt", std::nullopt},
       {{"file", "/opt/orvane/extender/gw.crt"}, {"expires", nullptr}}},
      {"known",
       CertificateStatus{"/opt/orvane/extender/gw.crt", t + 24h},
       {{"file", "/opt/orvane/extender/gw.crt"}, {"expires", "2025-12-19T04:00:00Z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = nlohmann::json::parse(ReadinessBody(s, c.cert));
    EXPECT_EQ(body["ready"], false);
    EXPECT_EQ(body["certificate"], c.certificate);
    EXPECT_FALSE(body.contains("start_error"));
    ASSERT_EQ(body["services"].size(), 2u);
    EXPECT_EQ(
        body["services"][0],
        nlohmann::json(
            {{"service", "extender-service"},
             {"ready", true},
             {"last_registration", "2025-12-18T04:00:00Z"},
             {"instances",
              {{{"instance", "1"}, {"state", "registered"}, {"since", "2025-12-18T04:00:00Z"}, {"last_error", ""}}}}}));
    EXPECT_EQ(body["services"][1]["ready"], false);
    EXPECT_EQ(body["services"][1]["last_registration"], nullptr);
    EXPECT_EQ(body["services"][1]["instances"][0]["state"], "retrying");
    EXPECT_EQ(body["services"][1]["instances"][0]["since"], "2025-12-18T04:00:05Z");
    // bytes that are not UTF-8 are replaced, not refused
    EXPECT_EQ(body["services"][1]["instances"][0]["last_error"], "refused \xef\xbf\xbd\xef\xbf\xbd");
  }
  s.startError = "Server '127.0.0.1' is unreachable";
  s.services.clear();
  const auto body = nlohmann::json::parse(ReadinessBody(s, std::nullopt));
  EXPECT_EQ(body["start_error"], "Server '127.0.0.1' is unreachable");
  EXPECT_EQ(body["services"], nlohmann::json::array());
}

TEST(SessionMetrics, ThereFromTheStartAndFollowingTheSessions) {
  SessionBoard b;
  metrics::Registry reg;
  AddSessionMetrics(reg, b);
  b.Configure({"ssh-proxy", "extender-service"}, {});
  EXPECT_EQ(reg.Render(),
            "# HELP orv_service_sessions_up Registered control sessions per enabled service.\n"
            "# TYPE orv_service_sessions_up gauge\n"
            "orv_service_sessions_up{service=\"ssh-proxy\"} 0\n"
            "orv_service_sessions_up{service=\"extender-service\"} 0\n"
            "# HELP orv_control_sessions_up Control sessions per server instance: 1 while registered.\n"
            "# TYPE orv_control_sessions_up gauge\n"
            "# HELP orv_control_last_registration_timestamp_seconds When a control session of the service last "
            "registered (unix time; 0: never).\n"
            "# TYPE orv_control_last_registration_timestamp_seconds gauge\n"
            "orv_control_last_registration_timestamp_seconds{service=\"ssh-proxy\"} 0\n"
            "orv_control_last_registration_timestamp_seconds{service=\"extender-service\"} 0\n");
  platform::FakeClock clock(platform::TimePoint(std::chrono::seconds(1766030400)));
  platform::SetClockForTesting(&clock);
  b.Track(conn(0), nullptr, "ssh-proxy", "1");
  b.Track(conn(1), nullptr, "extender-service", "b");
  b.Track(conn(2), nullptr, "extender-service", "a");
  // the same service listed twice: one series for its instance
  b.Track(conn(3), nullptr, "ssh-proxy", "1");
  b.Registered(conn(1));
  b.Registered(conn(0));
  b.Registered(conn(3));
  platform::SetClockForTesting(nullptr);
  const std::string text = reg.Render();
  for (const char* line : {"orv_service_sessions_up{service=\"ssh-proxy\"} 2\n",
                           "orv_service_sessions_up{service=\"extender-service\"} 1\n",
                           "orv_control_sessions_up{service=\"ssh-proxy\",instance=\"1\"} 2\n",
                           "orv_control_sessions_up{service=\"extender-service\",instance=\"a\"} 0\n",
                           "orv_control_sessions_up{service=\"extender-service\",instance=\"b\"} 1\n",
                           "orv_control_last_registration_timestamp_seconds{service=\"ssh-proxy\"} 1766030400\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("instance=\"1\"} 1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::extenderutil

// The real agent's health endpoints and the series an operator alerts on,
// against server-sim: with the server refusing registration every series is
// there (sessions up 0, counters at 0), /ready answers 503 with the refusal as
// the session's last failure (without the secret the refusal echoes), and a
// real scrape passes `promtool check metrics`; readiness follows the session
// as it registers, drops and comes back.
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "e2e.hpp"
#include "misc/process.hpp"
#include "scrape.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Health {
  int status = 0;
  json body;
  std::string text;
};

Health health(int port, const std::string& path = "/ready") {
  const testsupport::HttpAnswer a = testsupport::HttpRequest(port, "GET", path);
  Health h{a.status, json::parse(a.body, nullptr, false), a.body};
  return h;
}

// The one instance of the one service of a /ready body, or null.
json instanceOf(const Health& h) {
  if (!h.body.is_object() || h.body["services"].size() != 1 || h.body["services"][0]["instances"].size() != 1) {
    return nullptr;
  }
  return h.body["services"][0]["instances"][0];
}

std::string stateOf(const Health& h) {
  const json i = instanceOf(h);
  return i.is_object() ? i["state"].get<std::string>() : "";
}

class HealthE2E : public AgentE2E {
 protected:
  void Refuse(bool refuse) {
    sim::RegistrationPolicy p;
    p.clientID = "agent-e2e";
    p.clientSecret = "e2e-secret";
    p.refuse = refuse;
    // a server that echoes what it was sent
    p.refusalMessage = "Registration refused for wss://agent-e2e:e2e-secret@gw.example with secret e2e-secret";
    server->SetRegistrationPolicy(p);
  }

  Health WaitHealth(int port, const std::function<bool(const Health&)>& ok, const std::string& what,
                    std::chrono::milliseconds limit = 40s) {
    Health h = Until<Health>([&] { return health(port); }, ok, what, limit);
    if (!ok(h)) ADD_FAILURE() << h.status << " " << h.text;
    return h;
  }
};

TEST_F(HealthE2E, EverySeriesIsThereWhileRegistrationIsRefused) {
  Refuse(true);
  testsupport::AgentProcess agent(Options("[metrics]\nlisten_address = \"0\"\n"));
  const int port = MetricsPort(agent);
  ASSERT_NE(port, 0) << agent.Output();

  const Health ready = WaitHealth(
      port, [](const Health& h) { return stateOf(h) == "retrying"; }, "a refused attempt");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body["ready"], false);
  EXPECT_EQ(ready.body["services"][0]["service"], "extender-service");
  EXPECT_EQ(ready.body["services"][0]["ready"], false);
  EXPECT_EQ(ready.body["services"][0]["last_registration"], nullptr);
  const std::string lastError = instanceOf(ready)["last_error"];
  EXPECT_NE(lastError.find("Registration refused for wss://gw.example with secret [redacted]"), std::string::npos)
      << lastError;
  EXPECT_EQ(ready.text.find("e2e-secret"), std::string::npos) << ready.text;
  EXPECT_EQ(instanceOf(ready)["instance"], "1");
  EXPECT_TRUE(ready.body["certificate"]["file"].get<std::string>().ends_with("/e2e-gw.crt")) << ready.text;
  EXPECT_EQ(ready.body["certificate"]["expires"], nullptr);  // nothing enrolled yet

  const Health live = health(port, "/live");
  EXPECT_EQ(live.status, 200) << live.text;
  EXPECT_EQ(live.body["live"], true);
  EXPECT_EQ(testsupport::HttpRequest(port, "POST", "/ready").status, 405);
  EXPECT_EQ(testsupport::HttpRequest(port, "GET", "/readyz").status, 404);

  const Scrape s = ScrapeMetrics(port);
  ASSERT_EQ(s.status, 200);
  std::vector<std::string> zero = {
      "orv_service_sessions_up{service=\"extender-service\"}",
      "orv_control_sessions_up{service=\"extender-service\",instance=\"1\"}",
      "orv_control_last_registration_timestamp_seconds{service=\"extender-service\"}",
      "orv_dials_total{outcome=\"connected\"}",
      "orv_dials_total{outcome=\"failed\"}",
      "orv_dial_duration_seconds_count{outcome=\"connected\"}",
      "orv_dial_duration_seconds_bucket{outcome=\"failed\",le=\"+Inf\"}",
      "orv_relayed_bytes_total{direction=\"to_target\"}",
      "orv_udp_flows_open",
      "orv_log_lines_dropped_total{reason=\"syslog_busy\"}",
  };
  for (const char* kind : {"tcp", "udp", "carrier"}) {
    zero.push_back(std::string("orv_relays_open{kind=\"") + kind + "\"}");
    for (const char* reason : {"done", "server_closed", "server_error", "target_error", "stopped"}) {
      zero.push_back(std::string("orv_relays_ended_total{kind=\"") + kind + "\",reason=\"" + reason + "\"}");
    }
  }
  for (const char* outcome : {"unpacked", "installed", "aborted", "rolled_back"}) {
    zero.push_back(std::string("orv_upgrades_total{outcome=\"") + outcome + "\"}");
  }
  for (const auto& key : zero) EXPECT_EQ(s.Get(key), 0) << key << " in\n" << s.body;
  // the refused attempts count as reconnects from the second on
  EXPECT_GE(s.Get("orv_control_reconnects_total{service=\"extender-service\"}"), 0) << s.body;
  bool build = false;
  std::set<std::string> process;
  for (const auto& [k, v] : s.values) {
    if (k.starts_with("orv_build_info{version=\"") && k.find(",variant=\"extender\"}") != std::string::npos)
      build = v == 1;
    if (k.starts_with("process_") && v > 0) process.insert(k);
  }
  EXPECT_TRUE(build) << s.body;
  EXPECT_EQ(process, (std::set<std::string>{"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                                            "process_resident_memory_bytes", "process_start_time_seconds",
                                            "process_threads", "process_virtual_memory_bytes"}))
      << s.body;
  EXPECT_EQ(s.body.find("e2e-secret"), std::string::npos);

  // the text format as Prometheus's own checker reads it
  misc::ProcessOptions o;
  o.input = s.body;
  o.timeout = 60s;
  const auto check = misc::RunProcess({"promtool", "check", "metrics"}, o);
  EXPECT_EQ(check.exit_code, 0) << check.stdout_text << check.stderr_text;
  EXPECT_EQ(check.stdout_text + check.stderr_text, "");
}

TEST_F(HealthE2E, ReadinessFollowsTheSession) {
  Refuse(true);
  testsupport::AgentProcess agent(Options("[metrics]\nlisten_address = \"0\"\n"));
  const int port = MetricsPort(agent);
  ASSERT_NE(port, 0) << agent.Output();
  auto notReady = [](const Health& h) { return h.status == 503 && stateOf(h) == "retrying"; };
  auto ready = [](const Health& h) { return h.status == 200 && stateOf(h) == "registered"; };

  SCOPED_TRACE("before the first registration");
  WaitHealth(port, notReady, "a refused attempt");

  SCOPED_TRACE("registered");
  Refuse(false);
  Health h = WaitHealth(port, ready, "the registration");
  EXPECT_EQ(h.body["ready"], true);
  EXPECT_NE(h.body["services"][0]["last_registration"], nullptr);
  EXPECT_NE(h.body["certificate"]["expires"], nullptr) << h.text;  // issued in that registration
  Scrape s = ScrapeMetrics(port);
  EXPECT_EQ(s.Get("orv_service_sessions_up{service=\"extender-service\"}"), 1) << s.body;
  EXPECT_EQ(s.Get("orv_control_sessions_up{service=\"extender-service\",instance=\"1\"}"), 1);
  EXPECT_GT(s.Get("orv_control_last_registration_timestamp_seconds{service=\"extender-service\"}"), 1.7e9);

  SCOPED_TRACE("the session drops and registration is refused");
  Refuse(true);
  auto sessions = server->Sessions(true);
  ASSERT_EQ(sessions.size(), 1u);
  sessions[0]->CloseBlocking(1006);
  h = WaitHealth(port, notReady, "the drop");
  EXPECT_EQ(h.body["ready"], false);
  s = ScrapeMetrics(port);
  EXPECT_EQ(s.Get("orv_service_sessions_up{service=\"extender-service\"}"), 0) << s.body;
  EXPECT_EQ(s.Get("orv_control_sessions_up{service=\"extender-service\",instance=\"1\"}"), 0);

  SCOPED_TRACE("registered again");
  Refuse(false);
  WaitHealth(port, ready, "the new registration", 60s);
  EXPECT_GE(ScrapeMetrics(port).Get("orv_control_reconnects_total{service=\"extender-service\"}"), 2);
}

}  // namespace
}  // namespace orv::e2e

// A real Prometheus (Debian's package) scrapes the real agent while it relays
// through server-sim, with the shipped alerting rules loaded: every series
// that a rule or a dashboard query uses is there when Prometheus is asked
// through its HTTP API, and the rules load and evaluate.
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "e2e.hpp"
#include "netx/url.hpp"
#include "scrape.hpp"
#include "targets.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string readSource(const std::string& rel) {
  return testsupport::ReadFileOrEmpty(testsupport::SourceDir() + "/" + rel);
}

// The agent's series named in a text (a rules file, the dashboard's queries).
std::set<std::string> seriesIn(const std::string& text) {
  std::set<std::string> out;
  const std::regex name("\\b((?:orv|process)_[a-z_]+)\\b");
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

json query(int port, const std::string& promql) {
  const auto a = testsupport::HttpRequest(port, "GET", "/api/v1/query?query=" + netx::QueryEscape(promql));
  return a.status == 200 ? json::parse(a.body, nullptr, false) : json();
}

size_t resultCount(const json& r) { return r.is_object() && r["status"] == "success" ? r["data"]["result"].size() : 0; }

TEST_F(AgentE2E, PrometheusScrapesEverySeriesTheRulesAndTheDashboardUse) {
  testsupport::AgentProcess agent(Options("[metrics]\nlisten_address = \"0\"\n"));
  const int metricsPort = MetricsPort(agent);
  ASSERT_NE(metricsPort, 0) << agent.Output();
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 20000ms);
  ASSERT_EQ(sessions.size(), 1u) << agent.Output();

  // a relay that carries data, and stays open while Prometheus scrapes
  testsupport::TcpTarget echo;
  auto d = sessions[0]->DialBlocking("", "tcp", echo.Address());
  ASSERT_TRUE(d.ok()) << d.status;
  ASSERT_FALSE(d.conn->WriteBlocking("through the relay"));
  EXPECT_EQ(d.conn->ReadBlocking(5000ms).data, "through the relay");

  const std::string rulesFile = testsupport::SourceDir() + "/packaging/monitoring/orvane-agent.rules.yml";
  std::set<std::string> wanted = seriesIn(readSource("packaging/monitoring/orvane-agent.rules.yml"));
  const json dashboard = json::parse(readSource("packaging/monitoring/orvane-agent.dashboard.json"));
  for (const auto& p : dashboard["panels"]) {
    for (const auto& t : p.value("targets", json::array())) {
      for (const auto& n : seriesIn(t["expr"].get<std::string>())) wanted.insert(n);
    }
  }
  ASSERT_GE(wanted.size(), 15u);

  testsupport::TempDir dir;
  const int promPort = testsupport::FreePort();
  testsupport::WriteFile(dir.file("prometheus.yml"),
                         "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                         "rule_files:\n  - " +
                             rulesFile +
                             "\n"
                             "scrape_configs:\n  - job_name: orvane-agent\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:" +
                             std::to_string(metricsPort) + "']\n");
  testsupport::ChildProcess prom(
      {"prometheus", "--config.file=" + dir.file("prometheus.yml"), "--storage.tsdb.path=" + dir.file("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=error"},
      {}, true);
  // (its output is read while waiting, so that its pipe never fills)
  auto readOutput = [&] { (void)prom.ReadLine(10ms); };
  Until<int>(
      [&] {
        readOutput();
        return testsupport::HttpRequest(promPort, "GET", "/-/ready").status;
      },
      [](const int& s) { return s == 200; }, "Prometheus ready", 30s);

  const json up = Until<json>(
      [&] {
        readOutput();
        return query(promPort, "up{job=\"orvane-agent\"}");
      },
      [](const json& r) { return resultCount(r) == 1; }, "the first scrape", 30s);
  ASSERT_EQ(resultCount(up), 1u) << up.dump() << prom.Output();
  EXPECT_EQ(up["data"]["result"][0]["value"][1], "1") << up.dump();

  for (const std::string& name : wanted) {
    SCOPED_TRACE(name);
    const json r = Until<json>(
        [&] {
          readOutput();
          return query(promPort, name + "{job=\"orvane-agent\"}");
        },
        [](const json& x) { return resultCount(x) > 0; }, name, 15s);
    EXPECT_GT(resultCount(r), 0u) << r.dump();
  }
  // the relay is seen open, and its bytes
  EXPECT_EQ(query(promPort, "orv_relays_open{kind=\"tcp\"}")["data"]["result"][0]["value"][1], "1");
  EXPECT_EQ(query(promPort, "orv_service_sessions_up{service=\"extender-service\"}")["data"]["result"][0]["value"][1],
            "1");

  // the shipped rules loaded and evaluate without error, none firing for a
  // healthy agent
  const json rules = Until<json>(
      [&] {
        readOutput();
        const auto a = testsupport::HttpRequest(promPort, "GET", "/api/v1/rules");
        return json::parse(a.body, nullptr, false);
      },
      [](const json& r) {
        if (!r.is_object() || r["data"]["groups"].size() != 1) return false;
        for (const auto& rule : r["data"]["groups"][0]["rules"]) {
          if (rule["health"] != "ok") return false;
        }
        return true;
      },
      "the rules evaluated", 15s);
  ASSERT_EQ(rules["data"]["groups"].size(), 1u) << rules.dump();
  EXPECT_EQ(rules["data"]["groups"][0]["rules"].size(), 7u);
  for (const auto& rule : rules["data"]["groups"][0]["rules"]) {
    EXPECT_EQ(rule["health"], "ok") << rule.dump();
    EXPECT_EQ(rule["state"], "inactive") << rule.dump();
  }
  d.conn->CloseBlocking(1000);
}

}  // namespace
}  // namespace orv::e2e

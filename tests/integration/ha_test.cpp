// HA mode end to end: the real agent follows the instances behind the
// simulated load balancer, holds one control session per instance with that
// instance's stickiness cookie, drops the session of an instance that is gone,
// opens one for an instance that appears, and reports every instance's cookie
// in its periodic status messages.
#include <algorithm>
#include <set>
#include <thread>

#include "e2e.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace proto = extender_protocol;

constexpr const char* kService = "extender-service";
constexpr const char* kCookie = "SIMLB";

sim::LoadBalancer Balancer(const std::vector<std::string>& apps) {
  sim::LoadBalancer lb;
  lb.cookieName = kCookie;
  lb.instances.clear();
  for (const auto& a : apps) lb.instances.push_back(sim::Instance{a, ""});
  return lb;
}

// The cookie the sim's balancer hands out for an instance.
std::string CookieOf(const std::string& app) { return std::string(kCookie) + "=lb-" + app; }

// "<n> [<a>,<b>,...]" in any order of the items, as the set of items.
std::optional<std::multiset<std::string>> ServiceListItems(const std::string& text, size_t n) {
  const std::string prefix = std::to_string(n) + " [";
  if (!text.starts_with(prefix) || !text.ends_with("]")) return std::nullopt;
  std::multiset<std::string> items;
  const std::string inner = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  size_t i = 0;
  for (;;) {
    const size_t j = inner.find(',', i);
    items.insert(inner.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (items.size() != n) return std::nullopt;
  return items;
}

// A periodic report (empty status text) whose extender-service list names
// exactly these instances' cookies.
sim::AgentSession::StatusPredicate PeriodicListing(std::vector<std::string> apps) {
  std::multiset<std::string> want;
  for (const auto& a : apps) want.insert(CookieOf(a));
  return [want](const proto::StatusMessageRequest_v6& m) {
    if (!m.Status.empty()) return false;
    auto items = ServiceListItems(m.StatusDetails.ExtenderServices, want.size());
    return items && *items == want;
  };
}

class HAModeE2E : public AgentE2E {
 protected:
  // The fixture's settings with HA mode on and the periodic report every
  // `statusInterval` seconds.
  testsupport::AgentOptions HAOptions(int statusInterval) const {
    auto o = Options(
        "enable_ha_mode = true\n"
        "known_lb_cookies = \"" +
        std::string(kCookie) +
        "\"\n"
        "max_instances = 6\n"
        "lb_cookie_refresh_interval = 2\n");
    ReplaceStatusInterval(o.settings, statusInterval);
    return o;
  }

  static void ReplaceStatusInterval(std::string& settings, int seconds) {
    const std::string key = "status_reporting_interval_sec = 0\n";
    const size_t at = settings.find(key);
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, key.size(), "status_reporting_interval_sec = " + std::to_string(seconds) + "\n");
  }

  // The live sessions of the service, by instance; fails when an instance
  // has more than one.
  std::map<std::string, std::shared_ptr<sim::AgentSession>> LiveByInstance() const {
    std::map<std::string, std::shared_ptr<sim::AgentSession>> out;
    for (const auto& s : server->Sessions(true)) {
      if (s->Service() != kService) continue;
      EXPECT_TRUE(out.emplace(s->Instance(), s).second) << "two live sessions on instance " << s->Instance();
    }
    return out;
  }

  // Waits until exactly these instances have live sessions.
  std::map<std::string, std::shared_ptr<sim::AgentSession>> WaitForInstances(const std::set<std::string>& apps,
                                                                             std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto live = LiveByInstance();
      std::set<std::string> have;
      for (const auto& [app, s] : live) have.insert(app);
      if (have == apps || std::chrono::steady_clock::now() >= end) return live;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(HAModeE2E, OneSessionPerInstanceFollowingTheBalancer) {
  server->SetLoadBalancer(Balancer({"app-a", "app-b"}));
  testsupport::AgentProcess agent(HAOptions(1));

  // one session per instance, each presenting its own instance's cookie
  auto live = WaitForInstances({"app-a", "app-b"}, 20s);
  ASSERT_EQ(live.size(), 2u) << agent.Output();
  for (const auto& [app, s] : live) {
    EXPECT_EQ(s->Cookie(), CookieOf(app)) << app;
  }
  // every instance's session gets the periodic report listing both cookies
  for (const auto& [app, s] : live) {
    auto st = s->WaitStatusBlocking(PeriodicListing({"app-a", "app-b"}), 10s);
    ASSERT_TRUE(st) << app << "\n" << agent.Output();
    const auto& d = st->StatusDetails;
    EXPECT_EQ(d.StatusMessage, "");
    EXPECT_EQ(d.UpgradeStatus, "");
    EXPECT_EQ(d.MaxInstances.value, 6);
    EXPECT_EQ(d.CookieRefreshInterval.value, 2);
    EXPECT_EQ(d.StatusDetailsRefreshInterval.value, 1);
    for (const auto* other : {&d.SSHProxies, &d.RDPProxies, &d.SSHBastions, &d.RDPBastions}) EXPECT_EQ(*other, "0");
  }

  // instance b leaves the balancer: its session is dropped, a's stays
  server->SetLoadBalancer(Balancer({"app-a"}));
  ASSERT_TRUE(agent.WaitFor("Deleting connection 'app-b'", 10s)) << agent.Output();
  EXPECT_TRUE(live["app-b"]->WaitClosedBlocking(5000ms)) << agent.Output();
  EXPECT_FALSE(live["app-a"]->Closed());
  const size_t seenOnA = live["app-a"]->StatusMessages().size();
  EXPECT_TRUE(live["app-a"]->WaitStatusBlocking(PeriodicListing({"app-a"}), 10s, seenOnA)) << agent.Output();

  // three instances: b comes back and c appears, each with its own cookie;
  // a keeps its session
  server->SetLoadBalancer(Balancer({"app-a", "app-b", "app-c"}));
  auto grown = WaitForInstances({"app-a", "app-b", "app-c"}, 15s);
  ASSERT_EQ(grown.size(), 3u) << agent.Output();
  EXPECT_EQ(grown["app-a"], live["app-a"]) << "the session of a lasting instance is kept";
  EXPECT_NE(grown["app-b"], live["app-b"]);
  EXPECT_EQ(grown["app-c"]->Cookie(), CookieOf("app-c"));
  EXPECT_EQ(grown["app-b"]->Cookie(), CookieOf("app-b"));
  for (const auto& [app, s] : grown) {
    EXPECT_TRUE(s->WaitStatusBlocking(PeriodicListing({"app-a", "app-b", "app-c"}), 10s)) << app << "\n"
                                                                                          << agent.Output();
  }
  // nothing was given up on the way
  EXPECT_EQ(agent.Output().find("has permanently failed"), std::string::npos);
}

TEST_F(HAModeE2E, OutsideHAModeTheServiceListsReadZeroAndThePeriodicReportArrives) {
  // the balancer still hands out cookies; outside HA mode they are not tracked
  server->SetLoadBalancer(Balancer({"app-a", "app-b"}));
  auto o = Options();
  ReplaceStatusInterval(o.settings, 1);
  testsupport::AgentProcess agent(o);
  auto sessions = server->WaitForSessionsBlocking(1, kService, 20000ms);
  ASSERT_EQ(sessions.size(), 1u) << agent.Output();
  auto s = sessions[0];
  auto st = s->WaitStatusBlocking([](const auto& m) { return m.Status.find(" started at ") != std::string::npos; },
                                  10000ms);
  ASSERT_TRUE(st) << agent.Output();
  const auto& d = st->StatusDetails;
  for (const auto* list : {&d.SSHProxies, &d.RDPProxies, &d.SSHBastions, &d.RDPBastions, &d.ExtenderServices}) {
    EXPECT_EQ(*list, "0");
  }
  EXPECT_EQ(d.StatusDetailsRefreshInterval.value, 1);
  // nothing is registered outside HA mode, yet the periodic report reaches
  // the service's one connection (its interval is what the server expects)
  auto periodic = s->WaitStatusBlocking([](const auto& m) { return m.Status.empty(); }, 10000ms);
  ASSERT_TRUE(periodic) << agent.Output();
  EXPECT_EQ(periodic->StatusDetails.ExtenderServices, "0");
  EXPECT_EQ(server->Sessions(true).size(), 1u);
}

}  // namespace
}  // namespace orv::e2e

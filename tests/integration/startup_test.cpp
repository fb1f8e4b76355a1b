// The start-up sequence of the real agent against the simulated server:
// register-only runs, the upgrade markers, both styles of service settings,
// the restart loop (no service, failed connectivity check) and the stored
// certificate (accepted, revoked, issued for another name).
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "extenderutil/cert.hpp"
#include "misc/process.hpp"
#include "startup_e2e.hpp"
#include "version/version.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::ReadFileOrEmpty;
using testsupport::TomlString;

// False on any failure of stat, not just for a missing file; a directory counts as existing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Takes the expected value from the agent's own function, so the tests check that certificates
// carry it, not how it is formed.
std::string expectedOU(const std::string& name) {
  return extenderutil::ExpectedCertificateOU(extenderutil::kCertLabelExtender, name);
}

// Searches what the sim has recorded so far. A "no status" check is conclusive only once the
// session has closed, so callers wait for that first.
bool hasStatusMessage(const sim::AgentSession& s) {
  for (const auto& m : s.Messages()) {
    if (m.type == extender_protocol::MSG_STATUS_MESSAGE_REQUEST) return true;
  }
  return false;
}

// ---------------------------------------------------------------- -register

TEST_F(StartupE2E, RegisterStoresTheCertificateAndExitsWithoutStatus) {
  testsupport::TempDir root, logs;
  const std::string settings = Common("Sales-GW") + Service("extender-service");
  // what the run says on standard output (the log goes to standard error)
  const std::string registered = "Registered with extender-service at " + server->BaseURL("extender-service") + "\n";
  const std::string crt = "/opt/orvane/extender/ale-gw.crt", key = "/opt/orvane/extender/ale-gw.key";
  {
    auto o = Opts(settings, {"-register"}, root.path());
    o.stderrFile = logs.file("first.err");
    AgentProcess a(o);
    ASSERT_EQ(Finish(a), 0) << a.Output() << ReadFileOrEmpty(o.stderrFile);
    EXPECT_EQ(a.Output(), registered + "Stored the new certificate in " + crt + " and its key in " + key + "\n");
    EXPECT_NE(ReadFileOrEmpty(o.stderrFile).find("Received tls certificate"), std::string::npos);
  }
  auto regs = server->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0].accepted);
  EXPECT_FALSE(regs[0].request.CSR.empty());
  auto issued = server->Issued();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_NE(issued[0].subject.find("OU=" + expectedOU("Sales-GW")), std::string::npos) << issued[0].subject;
  // default file names: the name lower-cased and without its s
  EXPECT_EQ(ReadFileOrEmpty(root.file("extender/ale-gw.crt")), issued[0].pem);
  EXPECT_TRUE(exists(root.file("extender/ale-gw.key")));
  EXPECT_FALSE(exists(root.file("extender/sales-gw.crt")));
  for (const auto& s : server->Sessions(false)) {
    ASSERT_TRUE(s->WaitClosedBlocking(5s));
    EXPECT_FALSE(hasStatusMessage(*s));
  }

  // With the certificate stored, the first registration ends the run.
  {
    auto o = Opts(settings, {"-register"}, root.path());
    o.stderrFile = logs.file("second.err");
    AgentProcess b(o);
    ASSERT_EQ(Finish(b), 0) << b.Output() << ReadFileOrEmpty(o.stderrFile);
    EXPECT_EQ(b.Output(), registered + "Kept the existing certificate " + crt + " and its key " + key + "\n");
    const std::string log = ReadFileOrEmpty(o.stderrFile);
    EXPECT_NE(log.find("Using existing tls certificate"), std::string::npos) << log;
    EXPECT_EQ(log.find("Requesting TLS certificate"), std::string::npos) << log;
  }
  regs = server->Registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_TRUE(regs[1].accepted);
  EXPECT_TRUE(regs[1].request.CSR.empty());
  EXPECT_EQ(server->Issued().size(), 1u);
  for (const auto& s : server->Sessions(false)) {
    ASSERT_TRUE(s->WaitClosedBlocking(5s));
    EXPECT_FALSE(hasStatusMessage(*s));
  }
}

TEST_F(StartupE2E, RefusedRegisterSaysWhyWithTheConsoleSwitchOff) {
  auto refuse = server->GetRegistrationPolicy();
  refuse.refuse = true;
  refuse.refusalMessage = "Registration refused: this agent was removed";
  server->SetRegistrationPolicy(refuse);
  // the settings as the server hands them out: no [shared] table
  std::string settings = Common() + Service("extender-service");
  const std::string console = "shared.send_regular_events_to_stdout = true\n";
  ASSERT_NE(settings.find(console), std::string::npos);
  settings.erase(settings.find(console), console.size());
  testsupport::TempDir logs;
  auto o = Opts(settings, {"-register"});
  o.stderrFile = logs.file("register.err");
  AgentProcess a(o);
  const std::string why =
      "[ERROR] Failed to connect to Orvane extender-service proxy server: Registration refused: this agent was "
      "removed\n";
  std::string log;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (log.find(why) == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    log = ReadFileOrEmpty(o.stderrFile);
  }
  EXPECT_NE(log.find(why), std::string::npos) << log;
  // INFO lines stay off; nothing claims a registration
  EXPECT_EQ(log.find("[INFO] Connecting to Orvane"), std::string::npos) << log;
  EXPECT_EQ(ReadAvailable(a).find("Registered with"), std::string::npos) << a.Output();
}

TEST_F(StartupE2E, RegisterConnectsWithoutHAResolver) {
  // Two instances stand behind the balancer, so an HA resolver at work would have more than one to
  // connect to.
  sim::LoadBalancer lb;
  lb.instances = {{"sim-app-1", ""}, {"sim-app-2", ""}};
  server->SetLoadBalancer(lb);
  AgentProcess a(Opts(Common() + Service("extender-service") +
                          "enable_ha_mode = true\nknown_lb_cookies = \"SIMLB\"\nlb_cookie_refresh_interval = 1\n",
                      {"-register"}));
  ASSERT_EQ(Finish(a), 0) << a.Output();
  // one instance, reached without the load balancer's cookie; the status URL
  // was asked once, by the connectivity check only
  const auto regs = server->Registrations();
  ASSERT_EQ(regs.size(), 1u) << a.Output();
  EXPECT_TRUE(regs[0].accepted);
  EXPECT_EQ(regs[0].cookie, "");
  // With the refresh interval of 1 s in the settings, a running resolver would ask this URL again
  // and push the count above 1.
  EXPECT_EQ(server->RequestCount("/extender-service/api/v1/status"), 1);
}

// The periodic report outside HA mode: each service's one connection gets it,
// once an interval (not once per service and interval).
TEST_F(StartupE2E, PeriodicStatusReachesEveryServiceOnceAnInterval) {
  // With the certificate stored beforehand, neither service has to request one before its reports
  // start.
  const std::string root = Enrolled();
  AgentProcess a(Opts(Common("E2E-GW", 1) + Service("ssh-proxy") + Service("rdp-proxy"), {"-run"}, root));
  auto sessions = server->WaitForSessionsBlocking(2, "", 20s);
  ASSERT_EQ(sessions.size(), 2u) << a.Output();
  // Periodic reports carry an empty Status, while the announcement at the start has a text.
  // Counting the empty ones leaves the announcement out.
  const auto periodic = [](const sim::AgentSession& s) {
    const auto all = s.StatusMessages();
    return std::count_if(all.begin(), all.end(), [](const auto& m) { return m.Status.empty(); });
  };
  // Each session must have had its first report before the counting starts; otherwise the start-up
  // time would eat into the 4 s window.
  for (const auto& s : sessions) {
    auto st = s->WaitStatusBlocking([](const auto& m) { return m.Status.empty(); }, 15s);
    ASSERT_TRUE(st) << s->Service() << "\n" << ReadAvailable(a);
    EXPECT_EQ(st->StatusDetails.StatusDetailsRefreshInterval.value, 1);
  }
  // over 4 s a loop of 1 s sends at most 5 rounds (each waits a whole
  // interval after the previous one); a loop per service would send 8
  std::vector<long> before;
  for (const auto& s : sessions) before.push_back(periodic(*s));
  std::this_thread::sleep_for(4s);
  for (size_t i = 0; i < sessions.size(); ++i) {
    // Only reports from within the window count. At least one shows that the loop still runs, at
    // most five that there is a single loop.
    const long sent = periodic(*sessions[i]) - before[i];
    EXPECT_GE(sent, 1) << sessions[i]->Service();
    EXPECT_LE(sent, 5) << sessions[i]->Service() << "\n" << ReadAvailable(a);
  }
}

// ---------------------------------------------------------------- markers

struct MarkerCase {
  std::string name;
  std::string marker;                 // file under extender/upgrades/
  // A function, so that the version is read when the test runs and not when the list of cases is
  // built.
  std::function<std::string()> text;  // beginning of the status text
  std::string upgradeStatus;
  friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
};

class MarkerE2E : public StartupE2E, public ::testing::WithParamInterface<MarkerCase> {};

// Two services start at once with one marker file present. One session must report the upgrade
// result and the other an ordinary start; after a reconnect the result must not come again.
TEST_P(MarkerE2E, ReportedByOneConnectionAndDeleted) {
  const MarkerCase& c = GetParam();
  const std::string text = c.text();
  const std::string root = Enrolled();
  const std::string marker = root + "/extender/upgrades/" + c.marker;
  // An empty file is enough: the name tells the outcome and the content is not needed.
  testsupport::WriteFile(marker, "");
  // Counts the enrolment's sessions, ended ones included, as the base for the total at the end.
  const size_t before = server->Sessions(false).size();
  // two services connect at the same time (the certificate is stored)
  AgentProcess a(Opts(Common() + Service("ssh-proxy") + Service("rdp-proxy"), {"-run"}, root));
  auto sessions = server->WaitForSessionsBlocking(2, "", 20s);
  ASSERT_EQ(sessions.size(), 2u) << a.Output();

  // Whole seconds with either Z or a numeric offset: "2024-05-01T10:20:30Z" and
  // "2024-05-01T10:20:30+02:00" match, a fraction of a second does not.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  const std::string started = "Extender v" + version::Version + " started at ";
  // Which session reports the marker is not fixed. The loop sorts them by the beginning of the
  // text and requires the remainder to be just a timestamp.
  std::shared_ptr<sim::AgentSession> reporter;
  int startedCount = 0;
  for (const auto& s : sessions) {
    auto st = s->WaitStatusBlocking({}, 10s);
    ASSERT_TRUE(st) << a.Output();
    const std::string& got = st->Status;
    if (got.starts_with(text)) {
      // Still null unless an earlier session in this loop has reported the marker already.
      EXPECT_EQ(reporter, nullptr) << "reported twice";
      reporter = s;
      EXPECT_TRUE(std::regex_match(got.substr(text.size()), rfc3339)) << got;
      EXPECT_EQ(st->StatusDetails.UpgradeStatus, c.upgradeStatus);
      EXPECT_TRUE(std::regex_match(st->StatusDetails.UpgradeTimestamp, rfc3339)) << st->StatusDetails.UpgradeTimestamp;
    } else {
      EXPECT_TRUE(got.starts_with(started)) << got;
      EXPECT_TRUE(std::regex_match(got.substr(started.size()), rfc3339)) << got;
      // The ordinary start must leave the upgrade fields alone, so that the server does not read
      // one upgrade as two.
      EXPECT_EQ(st->StatusDetails.UpgradeStatus, "");
      ++startedCount;
    }
  }
  ASSERT_NE(reporter, nullptr) << a.Output();
  EXPECT_EQ(startedCount, 1);
  EXPECT_FALSE(exists(marker));

  // the reporting connection is dropped; its next session just starts
  const std::string service = reporter->Service();
  // 1001 is WebSocket's "going away" code; the agent is expected to connect again after it.
  reporter->CloseBlocking(1001);
  std::shared_ptr<sim::AgentSession> again;
  // Polls for up to 100 * 100 ms = 10 s. The service name rules out the other connection, and the
  // higher ID rules out the one just closed.
  for (int i = 0; i < 100 && !again; ++i) {
    for (const auto& s : server->Sessions(true)) {
      if (s->Service() == service && s->ID() > reporter->ID()) again = s;
    }
    if (!again) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(again, nullptr) << a.Output();
  auto st = again->WaitStatusBlocking({}, 10s);
  ASSERT_TRUE(st) << a.Output();
  EXPECT_TRUE(st->Status.starts_with(started)) << st->Status;
  // Two sessions at the start plus one reconnect. A larger number would mean that something else
  // had reconnected too.
  EXPECT_EQ(server->Sessions(false).size(), before + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, MarkerE2E,
    ::testing::Values(MarkerCase{"Upgraded", ".upgraded",
                                 [] { return "Extender upgraded to v" + version::Version + " at "; }, "SUCCESS"},
                      MarkerCase{"RolledBack", ".rolled-back",
                                 [] {
                                   return "Upgrade failed. Extender rolled back to version v" + version::Version +
                                          " at ";
                                 },
                                 "ROLLED_BACK"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- service settings

const char* const kDisabled[] = {"Proxying SSH traffic is disabled.", "Proxying SSH native client traffic is disabled.",
                                 "Proxying RDP traffic is disabled.",
                                 "Proxying RDP native client traffic is disabled."};

// Declared ahead because the two types need each other: the case's function takes the fixture, and
// the fixture is parameterised by the case.
class ServicesE2E;

struct ServicesCase {
  std::string name;
  // The service part of the settings, for this test's server.
  std::function<std::string(const ServicesE2E&, const sim::Server&)> settings;
  std::map<std::string, std::string> servicePaths;  // sim options (control WebSocket paths)
  std::map<std::string, std::string> protocols;     // connected service → Protocol of its registration
  std::string statusPath;                           // asked by the connectivity check
  std::set<std::string> disabledLines;              // INFO lines of disabled services
  friend void PrintTo(const ServicesCase& c, std::ostream* os) { *os << c.name; }
};

// Service and Endpoints are protected in the base class. These public forwarders let the case
// functions, which are not members, use them.
class ServicesE2E : public StartupE2E, public ::testing::WithParamInterface<ServicesCase> {
 public:
  std::string ServiceFor(const std::string& s) const { return Service(s); }
  static std::string EndpointsFor(const std::vector<std::string>& u) { return Endpoints(u); }
};

TEST_P(ServicesE2E, OneSessionPerService) {
  const ServicesCase& c = GetParam();
  if (!c.servicePaths.empty()) {
    sim::Options o;
    o.servicePaths = c.servicePaths;
    // The policy is copied out before the old server is destroyed and given to the new one, which
    // would otherwise not have the fixture's rules.
    auto policy = server->GetRegistrationPolicy();
    server.reset();
    auto s = sim::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    server->SetRegistrationPolicy(policy);
  }
  // The settings are built only now, after a possible change of server, so that their URLs point
  // at the one in use.
  AgentProcess a(Opts(Common() + c.settings(*this, *server)));
  auto sessions = server->WaitForSessionsBlocking(c.protocols.size(), "", 30s);
  ASSERT_EQ(sessions.size(), c.protocols.size()) << a.Output();
  // every connection has announced itself: nothing else is still starting
  for (const auto& s : sessions) ASSERT_TRUE(s->WaitStatusBlocking({}, 10s)) << a.Output();

  std::map<std::string, std::string> got;
  // emplace does not insert a name that is already there, so a service that registers twice shows
  // up here instead of overwriting its first entry.
  for (const auto& r : server->Registrations()) {
    EXPECT_TRUE(got.emplace(r.service, r.request.Protocol).second) << "second registration of " << r.service;
  }
  EXPECT_EQ(got, c.protocols) << a.Output();
  const std::string& out = ReadAvailable(a);
  for (const auto& [service, protocol] : c.protocols) {
    EXPECT_NE(out.find("Connecting to Orvane " + protocol + " proxy server at " + server->BaseURL(service)),
              std::string::npos)
        << a.Output();
  }
  // The request counts cover all paths, so a check against another service's status URL is
  // noticed, not just a missing one.
  for (const auto& [path, n] : server->RequestCounts()) {
    if (path.ends_with("/api/v1/status")) EXPECT_EQ(path, c.statusPath) << n;
  }
  EXPECT_EQ(server->RequestCount(c.statusPath), 1);
  for (const char* line : kDisabled) {
    const bool logged = out.find(std::string("[INFO] ") + line) != std::string::npos;
    // A set holds a line once or not at all, so both sides are plain booleans, and an unexpected
    // line fails as well as a missing one.
    EXPECT_EQ(logged, c.disabledLines.count(line) == 1) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ServicesE2E,
    ::testing::Values(
        // the extender-service switch wins over the per-service switches
        ServicesCase{"ExtenderServiceOnly",
                     [](const ServicesE2E& t, const sim::Server&) {
                       return t.ServiceFor("extender-service") + t.ServiceFor("ssh-proxy") + t.ServiceFor("rdp-mitm");
                     },
                     {},
                     {{"extender-service", "extender-service"}},
                     "/extender-service/api/v1/status",
                     {}},
        ServicesCase{"AllFour",
                     [](const ServicesE2E& t, const sim::Server&) {
                       return "orvane_extender_service_enabled = false\n" + t.ServiceFor("ssh-proxy") +
                              t.ServiceFor("ssh-mitm") + t.ServiceFor("rdp-proxy") + t.ServiceFor("rdp-mitm");
                     },
                     {},
                     {{"ssh-proxy", "ssh-proxy"},
                      {"ssh-mitm", "ssh-mitm"},
                      {"rdp-proxy", "rdp-proxy"},
                      {"rdp-mitm", "rdp-mitm"}},
                     "/rdp-mitm/api/v1/status",
                     {}},
        ServicesCase{"TwoOfFour",
                     [](const ServicesE2E& t, const sim::Server&) {
                       return t.ServiceFor("ssh-mitm") + t.ServiceFor("rdp-proxy") +
                              "orvane_ssh_proxy_enabled = false\n";
                     },
                     {},
                     {{"ssh-mitm", "ssh-mitm"}, {"rdp-proxy", "rdp-proxy"}},
                     "/rdp-proxy/api/v1/status",
                     {"Proxying SSH traffic is disabled.", "Proxying RDP native client traffic is disabled."}},
        // the endpoint list wins over every switch; ssh:// entries are skipped
        ServicesCase{"EndpointList",
                     [](const ServicesE2E& t, const sim::Server& s) {
                       return ServicesE2E::EndpointsFor(
                                  {"ssh://127.0.0.1:22", s.BaseURL("ssh-proxy"), s.BaseURL("rdp-mitm")}) +
                              t.ServiceFor("extender-service");
                     },
                     {},
                     {{"ssh-proxy", "ssh-proxy"}, {"rdp-mitm", "rdp-mitm"}},
                     "/rdp-mitm/api/v1/status",
                     {}},
        // a URL naming no known service
        ServicesCase{"EndpointOfUnknownService",
                     [](const ServicesE2E&, const sim::Server& s) {
                       return ServicesE2E::EndpointsFor({s.BaseURL("extender-service")});
                     },
                     {{"extender-service", "/gateway/control"}},
                     {{"extender-service", "unknown"}},
                     "/unknown/api/v1/status",
                     {}}),
    [](const auto& info) { return info.param.name; });

// In HA mode the supervisor files every instance under the service name of
// its list entry, which the status details report: the endpoint style files
// them under "extender-service" whatever the URL names.
struct RegistryCase {
  std::string name;
  bool endpointStyle;
  // A count, followed by the load balancer cookies of the instances in brackets: one instance
  // gives "1 [SIMLB=lb-sim-app-1]", none gives "0".
  std::string sshProxies, extenderServices;
  friend void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryE2E : public StartupE2E, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(RegistryE2E, StatusDetailsNameTheListEntry) {
  const RegistryCase& c = GetParam();
  // Both styles lead to the same URL and the same registered protocol; only the name under which
  // the instance is filed differs.
  const std::string services = c.endpointStyle ? Endpoints({server->BaseURL("ssh-proxy")}) : Service("ssh-proxy");
  AgentProcess a(Opts(Common("E2E-GW", 1) + services + "enable_ha_mode = true\nknown_lb_cookies = \"SIMLB\"\n"));
  auto sessions = server->WaitForSessionsBlocking(1, "ssh-proxy", 30s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  EXPECT_EQ(sessions[0]->Registration().Protocol, "ssh-proxy");
  EXPECT_EQ(sessions[0]->Cookie(), "SIMLB=lb-sim-app-1");
  // The registry counts are taken from a periodic report, recognised by its empty Status; the
  // interval of 1 s brings one well within the wait.
  auto periodic = sessions[0]->WaitStatusBlocking([](const auto& m) { return m.Status.empty(); }, 10s);
  ASSERT_TRUE(periodic) << a.Output();
  EXPECT_EQ(periodic->StatusDetails.SSHProxies, c.sshProxies);
  EXPECT_EQ(periodic->StatusDetails.ExtenderServices, c.extenderServices);
}

INSTANTIATE_TEST_SUITE_P(Styles, RegistryE2E,
                         ::testing::Values(RegistryCase{"EndpointList", true, "0", "1 [SIMLB=lb-sim-app-1]"},
                                           RegistryCase{"PerService", false, "1 [SIMLB=lb-sim-app-1]", "0"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- restart loop

TEST_F(StartupE2E, NoEnabledServiceIsRetried) {
  AgentProcess a(Opts(Common() + "orvane_extender_service_enabled = false\n"));
  for (const char* line : kDisabled) ASSERT_TRUE(a.WaitFor(std::string("[INFO] ") + line)) << a.Output();
  ASSERT_TRUE(
      a.WaitFor("[ERROR] error while trying to start the extender: No clients are enabled in config file, exiting"))
      << a.Output();
  ASSERT_TRUE(a.WaitFor("[INFO] retrying in 2 seconds")) << a.Output();
  const auto failed = std::chrono::steady_clock::now();
  // the next attempt reads the settings again after the pause
  ASSERT_TRUE(a.WaitFor("Using config file /opt/orvane/etc/extender-config.toml", 10s)) << a.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - failed, 1500ms);
  ASSERT_TRUE(a.WaitFor(std::string("[INFO] ") + kDisabled[3])) << a.Output();
  EXPECT_TRUE(server->Registrations().empty());
  EXPECT_TRUE(server->RequestCounts().empty());
}

// The status URL's server refuses connections: the attempt ends at once with
// the check's error, and the next attempt, once a server listens there,
// connects.
TEST_F(StartupE2E, RefusedConnectivityCheckIsRetried) {
  // Nothing listens on this port yet, so the connection is refused at once instead of timing out.
  const int port = testsupport::FreePort();
  const std::string publicURL = "https://127.0.0.1:" + std::to_string(port);
  std::string settings = Common() + Service("extender-service");
  // The search text includes the quotes, so it matches the whole value of the public endpoint and
  // not the start of a longer URL. The service endpoint still points at the running server.
  settings.replace(settings.find(TomlString(server->PublicURL())), TomlString(server->PublicURL()).size(),
                   TomlString(publicURL));
  AgentProcess a(Opts(settings));
  auto line = a.WaitFor("[ERROR] error while trying to start the extender: ");
  ASSERT_TRUE(line) << a.Output();
  // The status URL is built from the public endpoint, not from the service's endpoint, which is
  // why the check fails although the service could be reached.
  EXPECT_NE(line->find("error while trying to start the extender: Failed to verify server connectivity: Get \"" +
                       publicURL + "/extender-service/api/v1/status\": "),
            std::string::npos)
      << *line;
  EXPECT_NE(line->find("connection refused"), std::string::npos) << *line;
  ASSERT_TRUE(a.WaitFor("[INFO] retrying in 2 seconds")) << a.Output();
  // The check comes before registration, so a failed one leaves no trace at the server that is
  // running.
  EXPECT_TRUE(server->Registrations().empty());

  // a second server with the same certificates answers the status URL
  sim::Options o;
  // Takes over the refused port, so the agent's next attempt succeeds with unchanged settings. The
  // shared certificates matter because the agent trusts only the CA in its settings.
  o.listen = "127.0.0.1:" + std::to_string(port);
  o.pki = server->Pki();
  auto statusServer = sim::Server::Start(o);
  ASSERT_TRUE(statusServer) << statusServer.error().Text();
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  // The check went to the second server and the session to the first, once the check had passed.
  EXPECT_EQ((*statusServer)->RequestCount("/extender-service/api/v1/status"), 1);
  EXPECT_EQ(server->RequestCount("/extender-service/api/v1/status"), 0);
}

TEST_F(StartupE2E, UntrustedServerFailsTheCheck) {
  // A CA of its own, unrelated to the one that signed the server's certificate. Only the trust
  // anchor in the settings changes; the address stays right.
  testsupport::TestPKI other;
  std::string settings = Common() + Service("extender-service");
  settings.replace(settings.find(TomlString(server->Pki().caCertPEM)), TomlString(server->Pki().caCertPEM).size(),
                   TomlString(other.caPEM));
  AgentProcess a(Opts(settings));
  auto line = a.WaitFor("[ERROR] error while trying to start the extender: ");
  ASSERT_TRUE(line) << a.Output();
  EXPECT_NE(line->find("Failed to verify server connectivity: Get \"" + server->StatusURL("extender-service") + "\": "),
            std::string::npos)
      << *line;
  ASSERT_TRUE(a.WaitFor("[INFO] retrying in 2 seconds")) << a.Output();
  // The same error once more: a certificate problem does not end the agent, it goes through the
  // restart loop like a refused connection.
  ASSERT_TRUE(a.WaitFor("[ERROR] error while trying to start the extender: ", 10s)) << a.Output();
  EXPECT_TRUE(server->Registrations().empty());
}

// Non-2xx answers are retried by the check itself, within one attempt.
TEST_F(StartupE2E, UnavailableStatusIsRetriedByTheCheck) {
  // The first two status requests get a 503 and the third is answered, which makes the 3 requests
  // counted below.
  server->FailStatusRequests(503, 2);
  AgentProcess a(Opts(Common() + Service("extender-service")));
  ASSERT_TRUE(a.WaitFor("Server '127.0.0.1' is reachable", 20s)) << a.Output();
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 20s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  EXPECT_EQ(server->RequestCount("/extender-service/api/v1/status"), 3);
  // The restart loop logs this text when an attempt fails. Its absence shows that the retries
  // stayed inside the check.
  EXPECT_EQ(ReadAvailable(a).find("error while trying to start the extender"), std::string::npos) << a.Output();
}

// ---------------------------------------------------------------- the Carrier's file-transfer directory

struct FileTransferCase {
  std::string name;
  std::string settings;    // the [web_filetransfer] table
  std::string existing;    // a file made first, relative to /opt/orvane ("" none)
  std::string stdoutText;  // on standard output ("" none)
  std::string createdDir;  // relative to /opt/orvane ("" none)
  friend void PrintTo(const FileTransferCase& c, std::ostream* os) { *os << c.name; }
};

class FileTransferE2E : public StartupE2E, public ::testing::WithParamInterface<FileTransferCase> {};

TEST_P(FileTransferE2E, CarrierStartsWhateverTheDirectory) {
  const FileTransferCase& c = GetParam();
  // The case's settings must come last: they open the [web_filetransfer] table, and any key after
  // that header would belong to the table.
  auto o = Opts(Common() + "carrier_name = \"Web-GW\"\n" + Service("extender-service") + c.settings);
  o.binary = AgentProcess::CarrierBinary();
  o.settingsName = "carrier-config";
  if (!c.existing.empty()) o.files[c.existing] = "kept";
  AgentProcess a(o);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  auto st = sessions[0]->WaitStatusBlocking({}, 10s);
  ASSERT_TRUE(st) << a.Output();
  // The session and its status are required in every case: a directory that cannot be made does
  // not keep the Carrier from starting.
  EXPECT_TRUE(st->Status.starts_with("Carrier v" + version::Version + " started at ")) << st->Status;
  const std::string& out = ReadAvailable(a);
  if (c.stdoutText.empty()) {
    EXPECT_EQ(out.find("Creating missing directory"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find(c.stdoutText), std::string::npos) << out;
  }
  if (!c.createdDir.empty()) {
    struct stat st {};
    ASSERT_EQ(::stat(a.Path(c.createdDir).c_str(), &st), 0) << out;
    // umask can only be read by setting it, so the old value is put back at once. The agent
    // inherits the mask from this process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The directory is made with mode 0771 less the mask: with a umask of 022 that is 0751.
    EXPECT_EQ(st.st_mode & 07777, 0771u & ~mask);
  }
  if (!c.existing.empty()) EXPECT_EQ(ReadFileOrEmpty(a.Path(c.existing)), "kept");
  // With neither a directory to create nor one made beforehand, the default location must stay
  // untouched, also when another directory was configured.
  if (c.createdDir.empty() && c.existing.empty()) EXPECT_FALSE(exists(a.Path("filetransfer"))) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, FileTransferE2E,
    ::testing::Values(
        FileTransferCase{"Missing", "", "", "Creating missing directory /opt/orvane/filetransfer", "filetransfer"},
        FileTransferCase{"Existing", "", "filetransfer/earlier", "", ""},
        FileTransferCase{
            "Uncreatable", "[web_filetransfer]\norvane_file_transfer_dir = \"/opt/orvane/no/such/dir\"\n", "",
            "Creating missing directory /opt/orvane/no/such/dirERROR: mkdir /opt/orvane/no/such/dir: no such "
            "file or directory. Could not create directory. File transfers will not be working.",
            ""},
        FileTransferCase{"Disabled", "[web_filetransfer]\nenable_file_transfer = false\n", "",
                         "[INFO] Web file transfer is disabled.", ""}),
    [](const auto& info) { return info.param.name; });

// The Carrier's container engine, checked at every connect when web access
// is on.
struct EngineCase {
  std::string name;
  std::string settings;
  bool found;
  std::vector<std::string> debugLines;  // in order
  friend void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }
};

class EngineE2E : public StartupE2E, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineE2E, CheckedAtEveryConnect) {
  const EngineCase& c = GetParam();
  // a stand-in engine program: answers "version" and lists no containers
  testsupport::TempDir engineDir;
  const std::string engine = engineDir.file("engine");
  testsupport::WriteFile(engine, "#!/bin/sh\n[ \"$1\" = version ] && printf 'Client:\\n Version: 9.9.9\\n'\nexit 0\n",
                         0755);
  const auto withEngine = [&](std::string t) {
    for (size_t i = t.find("@ENGINE@"); i != std::string::npos; i = t.find("@ENGINE@")) t.replace(i, 8, engine);
    return t;
  };
  auto o = Opts(Common() + "carrier_name = \"Web-GW\"\norvane_webapps_enabled = true\n" + withEngine(c.settings) +
                Service("extender-service"));
  o.binary = AgentProcess::CarrierBinary();
  o.settingsName = "carrier-config";
  o.env = {"HALCOR_LOG_LEVEL=DEBUG"};
  AgentProcess a(o);
  if (c.found) {
    for (const auto& line : c.debugLines) ASSERT_TRUE(a.WaitFor(withEngine(line))) << a.Output();
    auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30s);
    ASSERT_EQ(sessions.size(), 1u) << a.Output();
    auto st = sessions[0]->WaitStatusBlocking({}, 10s);
    ASSERT_TRUE(st) << a.Output();
    EXPECT_EQ(st->StatusDetails.DockerVersion, "Client: 9.9.9 ");
    return;
  }
  // the session just opened is closed again, without a status, and the
  // supervisor tries again after its pause
  auto line = a.WaitFor("Docker/podman binary not found: /opt/orvane/no-engine");
  ASSERT_TRUE(line) << a.Output();
  EXPECT_NE(line->find("[ERROR]"), std::string::npos) << *line;
  ASSERT_TRUE(a.WaitFor("Waiting 2 sec before reconnect attempt 1")) << a.Output();
  ASSERT_TRUE(a.WaitFor("Docker/podman binary not found: /opt/orvane/no-engine", 10s)) << a.Output();
  EXPECT_GE(server->Registrations().size(), 2u);
  for (const auto& s : server->Sessions(false)) {
    ASSERT_TRUE(s->WaitClosedBlocking(5s));
    EXPECT_FALSE(hasStatusMessage(*s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, EngineE2E,
    ::testing::Values(EngineCase{"Missing", "orvane_docker_binary_path = \"/opt/orvane/no-engine\"\n", false, {}},
                      EngineCase{"Docker",
                                 "orvane_docker_binary_path = \"@ENGINE@\"\n",
                                 true,
                                 {"Resolved docker config", "container_service_type resolved as docker",
                                  "binary path resolved as @ENGINE@"}},
                      EngineCase{"Podman",
                                 "orvane_docker_binary_path = \"@ENGINE@\"\ncontainer_service_type = \"podman\"\n",
                                 true,
                                 {"Resolved docker config", "container_service_type resolved as podman",
                                  "binary path resolved as @ENGINE@"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- stored certificate

struct StoredCertCase {
  // The first run enrols as "E2E-GW"; the fields describe what changes before the second run and
  // how that run must treat the stored certificate.
  std::string name;
  std::string agentName;  // in the second run
  bool revoke;
  bool accepted;
  // Whether validation got as far as asking the server for its CA list. A mismatch of the name or
  // the key is found before that.
  bool caListFetched;
  std::function<std::string()> infoLine;  // logged at INFO by the check
  // changes to the stored files (under the root) before the second run
  std::function<void(const std::string& root)> prepare = {};
  friend void PrintTo(const StoredCertCase& c, std::ostream* os) { *os << c.name; }
};

class StoredCertE2E : public StartupE2E, public ::testing::WithParamInterface<StoredCertCase> {};

// Enrols, spoils the stored state as the case says, then starts the agent. A usable certificate
// must be used again without a request, and any other must be replaced within the same start.
TEST_P(StoredCertE2E, CheckedAtStart) {
  const StoredCertCase& c = GetParam();
  const std::string root = Enrolled("E2E-GW");
  const auto first = server->Issued();
  ASSERT_EQ(first.size(), 1u);
  if (c.revoke) server->Revoke(first[0].serialHex);
  // An empty function means nothing to change. The files are altered between the two runs, while
  // no agent is using them.
  if (c.prepare) c.prepare(root);
  // The enrolment has registered too, so the second run is measured by the difference.
  const size_t regsBefore = server->Registrations().size();

  // "E2E-GWs" has the same file name as "E2E-GW" (no s in file names)
  AgentProcess a(Opts(Common(c.agentName) + Service("extender-service"), {"-run"}, root));
  auto line = a.WaitFor(c.infoLine());
  ASSERT_TRUE(line) << a.Output();
  EXPECT_NE(line->find("[INFO] "), std::string::npos) << *line;
  if (!c.accepted) ASSERT_TRUE(a.WaitFor("[INFO] Requesting TLS certificate")) << a.Output();
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  ASSERT_TRUE(sessions[0]->WaitStatusBlocking({}, 10s)) << a.Output();
  const auto regs = server->Registrations();
  // Exactly one more registration: even a rejected certificate is replaced in one connection,
  // without a failed attempt before it.
  ASSERT_EQ(regs.size(), regsBefore + 1);
  // the CA list is fetched once the subject has passed
  EXPECT_EQ(server->RequestCount("/authorizer/api/v1/extender/cas") > 0, c.caListFetched);
  const std::string cert = ReadFileOrEmpty(root + "/extender/e2e-gw.crt");
  if (c.accepted) {
    EXPECT_TRUE(regs.back().request.CSR.empty());
    EXPECT_EQ(ReadAvailable(a).find("Requesting TLS certificate"), std::string::npos) << a.Output();
    EXPECT_EQ(server->Issued().size(), 1u);
    // Byte for byte the certificate of the enrolment, so the file was not rewritten.
    EXPECT_EQ(cert, first[0].pem);
  } else {
    EXPECT_FALSE(regs.back().request.CSR.empty());
    ASSERT_TRUE(a.WaitFor("Received tls certificate")) << a.Output();
    const auto issued = server->Issued();
    ASSERT_EQ(issued.size(), 2u);
    // The new certificate has replaced the rejected one in the same file, ready for the next
    // start.
    EXPECT_EQ(cert, issued[1].pem);
    EXPECT_NE(issued[1].subject.find("OU=" + expectedOU(c.agentName)), std::string::npos) << issued[1].subject;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, StoredCertE2E,
    ::testing::Values(
        StoredCertCase{"Valid", "E2E-GW", false, true, true,
                       [] { return std::string("Using existing tls certificate"); }},
        StoredCertCase{"Revoked", "E2E-GW", true, false, true,
                       [] { return std::string("certificate validation failed: certificate has been revoked"); }},
        StoredCertCase{"OtherName", "E2E-GWs", false, false, false,
                       [] {
                         return "cannot validate certificate : OU mismatch. Expected: \"" + expectedOU("E2E-GWs") +
                                "\", Got: \"" + expectedOU("E2E-GW") + "\"";
                       }},
        // a crash after the new key was stored and before its certificate:
        // the key no longer matches, and the certificate's temporary file is
        // left half written
        StoredCertCase{"CrashBetweenTheWrites", "E2E-GW", false, false, false,
                       [] {
                         return std::string(
                             "certificate '/opt/orvane/extender/e2e-gw.crt' does not match private "
                             "key '/opt/orvane/extender/e2e-gw.key'");
                       },
                       [](const std::string& root) {
                         const auto r = misc::RunProcess(
                             {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                              root + "/extender/e2e-gw.key"},
                             {.timeout = 30s});
                         ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
                         testsupport::WriteFile(root + "/extender/e2e-gw.crt.tmp-Q1w2e3", "-----BEGIN CERT");
                       }},
        // a crash before the key was renamed: only a temporary file is left
        StoredCertCase{"StrayTemporaryFile", "E2E-GW", false, true, true,
                       [] { return std::string("Using existing tls certificate"); },
                       [](const std::string& root) {
                         testsupport::WriteFile(root + "/extender/e2e-gw.key.tmp-Zx9Yv8", "-----BEGIN PRIV");
                       }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orv::e2e

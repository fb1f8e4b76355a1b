// -diagnose of the real agent against the simulated server: the report of a
// way that works, of each way it can break (and what is skipped after the
// break), and the support bundle, which must hold no secret of the settings,
// the key, the proxy URL or the journal.
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <toml++/toml.h>

#include "misc/strings.hpp"
#include "misc/timefmt.hpp"
#include "netx/http.hpp"
#include "secsh/x509.hpp"
#include "startup_e2e.hpp"
#include "tinyproxy.hpp"
#include "version/version.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TomlString;

const std::vector<std::string> kServiceSteps = {"endpoint", "DNS",       "proxy",  "TCP",
                                                "TLS",      "WebSocket", "status", "clock"};

struct StepLine {
  std::string verdict, detail;
};

// The report line of `step` of `scope`.
std::optional<StepLine> findStep(const std::string& out, const std::string& scope, const std::string& step) {
  const std::regex re("(^|\n)" + scope + " +" + step + " +(PASS|WARN|FAIL|SKIP) +[0-9]+ ms  ([^\n]*)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return StepLine{m[2], m[3]};
}

// "O=Orvane server-sim/CN=localhost" of a PEM certificate's subject or issuer.
std::string nameOf(const std::string& pem, bool issuer) {
  auto cert = secsh::ParseX509PEMCertificate(pem);
  if (!cert) return "(unparsable)";
  X509_NAME* n = issuer ? X509_get_issuer_name(cert->get()) : X509_get_subject_name(cert->get());
  return secsh::PKIXNameToString("/", "\\", secsh::FromX509Name(n));
}

class DiagnoseE2E : public StartupE2E {
 protected:
  struct Run {
    int code;
    std::string out;
  };

  Run Diagnose(const std::string& settings, std::vector<std::string> env = {}, std::vector<std::string> extraArgs = {},
               const std::string& root = "") {
    std::vector<std::string> args = {"-diagnose"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto o = Opts(settings, args, root);
    o.env = {"HTTPS_PROXY=", "https_proxy=", "NO_PROXY=", "no_proxy="};
    o.env.insert(o.env.end(), env.begin(), env.end());
    testsupport::AgentProcess a(o);
    const int code = Finish(a, 90s);
    return {code, a.Output()};
  }

  std::string Extender() const { return Common() + Service("extender-service"); }
  // The extender-service at another endpoint URL.
  std::string ExtenderAt(const std::string& url) const {
    return Common() +
           "orvane_extender_service_enabled = true\norvane_instance_extender_service_endpoint = " + TomlString(url) +
           "\n";
  }
};

TEST_F(DiagnoseE2E, EveryStepPassesAgainstAWorkingServerWithoutRegistering) {
  const Run r = Diagnose(Extender());
  EXPECT_EQ(r.code, 0) << r.out;
  for (const auto& [scope, step] :
       std::vector<std::pair<std::string, std::string>>{{"agent", "settings"}, {"agent", "certificate"}}) {
    auto l = findStep(r.out, scope, step);
    ASSERT_TRUE(l) << step << "\n" << r.out;
    EXPECT_EQ(l->verdict, "PASS") << r.out;
  }
  for (const std::string& step : kServiceSteps) {
    auto l = findStep(r.out, "extender-service", step);
    ASSERT_TRUE(l) << step << "\n" << r.out;
    EXPECT_EQ(l->verdict, "PASS") << step << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("\nResult: PASS"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("CONNECT"), std::string::npos) << "no proxy, no CONNECT step\n" << r.out;

  // the TLS line names the sim's certificate
  const std::string pem = server->Pki().serverCertPEM;
  auto cert = secsh::ParseX509PEMCertificate(pem);
  ASSERT_TRUE(cert);
  auto notAfter = secsh::ASN1TimeToTimePoint(X509_get0_notAfter(cert->get()));
  ASSERT_TRUE(notAfter);
  const std::string tls = findStep(r.out, "extender-service", "TLS")->detail;
  EXPECT_NE(tls.find("subject " + nameOf(pem, false) + ", issuer " + nameOf(pem, true) + ", expires " +
                     misc::FormatRFC3339(*notAfter, true)),
            std::string::npos)
      << tls;
  EXPECT_NE(findStep(r.out, "agent", "certificate")->detail.find("no certificate yet"), std::string::npos) << r.out;
  EXPECT_NE(findStep(r.out, "extender-service", "status")->detail.find("200 OK"), std::string::npos) << r.out;

  // the upgrade reached the server, which then saw an orderly close and no registration
  EXPECT_EQ(server->RequestCount("/extender-service"), 1);
  ASSERT_TRUE(server->WaitForRegistrationsBlocking(1, 10s));
  const auto regs = server->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_FALSE(regs[0].decoded);
  EXPECT_EQ(regs[0].outcome, "no registration: EOF");
}

struct Broken {
  std::string name;
  std::function<std::string()> settings;
  std::string step;     // of extender-service
  std::string verdict;  // FAIL, or WARN
  std::string because;  // in its line
};

TEST_F(DiagnoseE2E, EachBrokenStepIsNamedAndTheLaterOnesSkipped) {
  const std::string closed = "wss://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/extender-service";
  const std::string otherCA = testsupport::SharedOtherPKI().caPEM;
  const std::vector<Broken> cases = {
      {"a name that does not resolve", [this] { return ExtenderAt("wss://gateway.orvane.invalid/extender-service"); },
       "DNS", "FAIL", "lookup gateway.orvane.invalid: "},
      {"a closed port", [&] { return ExtenderAt(closed); }, "TCP", "FAIL", ": connect: connection refused"},
      {"a CA that did not issue the server's certificate",
       [&] {
         std::string s = Extender();
         const std::string simCA = TomlString(server->Pki().caCertPEM);
         return s.replace(s.find(simCA), simCA.size(), TomlString(otherCA));
       },
       "TLS", "FAIL",
       "certificate verify failed: unable to get local issuer certificate (the server's certificate is not issued by a "
       "CA in API_CA_CRT)"},
      {"a path the server does not serve",
       [this] { return ExtenderAt(server->PublicURL() + "/gone/extender-service"); }, "WebSocket", "FAIL",
       "websocket: bad handshake (HTTP status 404 Not Found)"},
      {"a status URL that fails",
       [this] {
         server->FailStatusRequests(503, 1);
         return Extender();
       },
       "status", "FAIL", "503 Service Unavailable: start-up waits for a 2xx answer"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = Diagnose(c.settings());
    EXPECT_EQ(r.code, 1) << r.out;
    auto l = findStep(r.out, "extender-service", c.step);
    ASSERT_TRUE(l) << r.out;
    EXPECT_EQ(l->verdict, c.verdict) << r.out;
    EXPECT_NE(l->detail.find(c.because), std::string::npos) << l->detail;
    // the steps before passed, the ones after were skipped for it
    bool after = false;
    for (const std::string& step : kServiceSteps) {
      if (step == c.step) {
        after = true;
        continue;
      }
      auto other = findStep(r.out, "extender-service", step);
      ASSERT_TRUE(other) << step << "\n" << r.out;
      EXPECT_EQ(other->verdict, after ? "SKIP" : "PASS") << step << "\n" << r.out;
      if (after) EXPECT_EQ(other->detail, "the " + c.step + " step failed") << r.out;
    }
    EXPECT_NE(r.out.find("\nResult: FAIL: 1 step failed, the first extender-service " + c.step), std::string::npos)
        << r.out;
  }
}

TEST_F(DiagnoseE2E, AClockFarFromTheServersIsAWarningOnly) {
  server->SetClockOffset(std::chrono::minutes(10));
  const Run r = Diagnose(Extender());
  EXPECT_EQ(r.code, 0) << r.out;
  auto l = findStep(r.out, "extender-service", "clock");
  ASSERT_TRUE(l) << r.out;
  EXPECT_EQ(l->verdict, "WARN") << r.out;
  // the host is behind the server by about ten minutes
  EXPECT_TRUE(
      std::regex_search(l->detail, std::regex("this host's clock is (9m5[5-9]s|10m0s|10m[0-5]s) behind the server's")))
      << l->detail;
  EXPECT_NE(r.out.find("\nResult: PASS: no step failed, 1 warning"), std::string::npos) << r.out;
}

TEST_F(DiagnoseE2E, AKeyThatIsNotTheCertificatesIsAWarning) {
  const std::string root = Enrolled();
  const Run good = Diagnose(Extender(), {}, {}, root);
  EXPECT_EQ(findStep(good.out, "agent", "certificate")->verdict, "PASS") << good.out;
  EXPECT_NE(good.out.find("; the key matches"), std::string::npos) << good.out;

  // another key in place of the enrolled one: the agent will request a new pair
  testsupport::WriteFile(root + "/extender/e2e-gw.key",
                         testsupport::ReadFileOrEmpty(testsupport::SharedPKI().clientKey), 0600);
  const Run r = Diagnose(Extender(), {}, {}, root);
  EXPECT_EQ(r.code, 0) << r.out;
  auto l = findStep(r.out, "agent", "certificate");
  ASSERT_TRUE(l) << r.out;
  EXPECT_EQ(l->verdict, "WARN") << r.out;
  EXPECT_NE(l->detail.find("does not match private key '/opt/orvane/extender/e2e-gw.key': the agent requests a new "
                           "certificate at its next start"),
            std::string::npos)
      << l->detail;
}

// A CONNECT proxy that asks for a password, stand-in systemctl and journalctl
// programs whose output carries secrets, and the agent's metrics page.
class BundleE2E : public DiagnoseE2E {
 protected:
  void SetUp() override {
    DiagnoseE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(proxy_.Start()) << proxy_.Log();

    auto m = netx::HttpServer::Listen(
        "127.0.0.1:0", {}, [](netx::HttpServerRequest& req) -> awaitable<netx::HttpServerResponse> {
          if (req.path != "/metrics") co_return netx::HttpServerResponse{404, {}, ""};
          co_return netx::HttpServerResponse{200, {}, "orv_control_sessions_up{service=\"extender-service\"} 1\n"};
        });
    ASSERT_TRUE(m) << m.error().Text();
    metrics_ = *m;
    asio::co_spawn(
        platform::IoExecutor(), [s = metrics_]() -> awaitable<void> { (void)co_await s->Serve(); }, orv::detached);
  }
  void TearDown() override {
    if (metrics_) metrics_->Shutdown();
    DiagnoseE2E::TearDown();
  }

  // systemctl and journalctl that print `text`.
  std::string FakePrograms(const std::string& journal) {
    const std::string bin = tmp_.file("bin");
    fs::create_directories(bin);
    testsupport::WriteFile(tmp_.file("journal.txt"), journal);
    testsupport::WriteFile(bin + "/journalctl",
                           "#!/bin/sh\necho \"args: $*\"\ncat '" + tmp_.file("journal.txt") + "'\n", 0755);
    testsupport::WriteFile(bin + "/systemctl",
                           "#!/bin/sh\necho '* orvane-extender.service - Orvane Extender'\n"
                           "echo '     Active: active (running)'\necho \"args: $*\"\n",
                           0755);
    return bin;
  }

  const std::string kProxyPassword = "Pr0xy-Pa55-bundle-7c1f";
  testsupport::TempDir tmp_;
  testsupport::Tinyproxy proxy_{"proxyuser", kProxyPassword};
  std::shared_ptr<netx::HttpServer> metrics_;
};

TEST_F(BundleE2E, HoldsTheReportSettingsAndHostFactsButNoSecret) {
  const std::string cookie = "lbcookie-9a8b7c6d";
  sim::LoadBalancer lb;
  lb.instances = {{"sim-app-1", cookie}};
  server->SetLoadBalancer(lb);

  const std::string root = Enrolled();
  const std::string key = testsupport::ReadFileOrEmpty(root + "/extender/e2e-gw.key");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  const std::string inlineKey = testsupport::ReadFileOrEmpty(testsupport::SharedPKI().caKey);
  ASSERT_NE(inlineKey.find("PRIVATE KEY"), std::string::npos);

  std::vector<std::string> secrets = {"e2e-secret", misc::Base64Encode("agent-e2e:e2e-secret"), kProxyPassword,
                                      misc::Base64Encode("proxyuser:" + kProxyPassword), cookie};
  for (const std::string& pem : {key, inlineKey}) {
    for (const std::string& line : misc::Split(pem, '\n')) {
      if (!line.empty() && !line.starts_with("-----")) secrets.push_back(line);
    }
  }
  const std::string bin = FakePrograms(
      "2027-01-04T10:00:00+0000 gw orvane-extender[7]: [INFO] Connected to wss://127.0.0.1/extender-service\n"
      "2027-01-04T10:00:01+0000 gw orvane-extender[7]: [DEBUG] New client instance: appId 'sim-app-1' cookie 'SIMLB=" +
      cookie +
      "'\n2027-01-04T10:00:02+0000 gw orvane-extender[7]: [TRACE] auth_credentials_client_secret = e2e-secret\n" +
      "2027-01-04T10:00:03+0000 gw orvane-extender[7]: [ERROR] proxy http://proxyuser:" + kProxyPassword +
      "@127.0.0.1\n" + key);

  const std::string bundle = tmp_.file("support.tgz");
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(metrics_->Port());
  const std::string settings = Extender() + "metrics.listen_address = " + TomlString(metricsAddr) + "\n" +
                               "tls.client_key = " + TomlString(inlineKey) + "\n";
  const Run r = Diagnose(settings,
                         {"HTTPS_PROXY=" + proxy_.URL(), "PATH=" + bin + ":" + std::string(std::getenv("PATH"))},
                         {"-bundle", bundle}, root);
  // the unknown key is a warning, nothing failed
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(findStep(r.out, "agent", "settings")->verdict, "WARN") << r.out;
  for (const std::string& step : {"CONNECT", "TLS", "WebSocket", "status"}) {
    auto l = findStep(r.out, "extender-service", step);
    ASSERT_TRUE(l) << step << "\n" << r.out;
    EXPECT_EQ(l->verdict, "PASS") << r.out;
  }
  EXPECT_NE(findStep(r.out, "extender-service", "proxy")->detail.find("http://proxyuser:xxxxx@127.0.0.1:"),
            std::string::npos)
      << r.out;
  EXPECT_NE(findStep(r.out, "agent", "certificate")->detail.find("the key matches"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Support bundle written to " + bundle), std::string::npos) << r.out;

  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string dir = tmp_.file("unpacked");
  fs::create_directories(dir);
  testsupport::MustRun({"tar", "-xzf", bundle, "-C", dir});
  std::map<std::string, std::string> files;  // by name without the bundle's folder
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dir).string();
    files[rel.substr(rel.find('/') + 1)] = testsupport::ReadFileOrEmpty(e.path().string());
  }
  for (const auto& [name, text] : files) {
    for (const std::string& s : secrets)
      EXPECT_EQ(text.find(s), std::string::npos) << "'" << s << "' in " << name << ":\n" << text;
  }
  for (const std::string& name : {"report.txt", "settings/extender-config.toml", "version.txt", "host.txt",
                                  "unit-status.txt", "journal.txt", "metrics.txt"}) {
    EXPECT_TRUE(files.count(name)) << name;
  }
  // what support reads
  EXPECT_NE(files["report.txt"].find(findStep(r.out, "extender-service", "TLS")->detail), std::string::npos);
  EXPECT_NE(files["version.txt"].find(std::string("Version ") + version::Version), std::string::npos);
  EXPECT_NE(files["host.txt"].find("kernel: Linux"), std::string::npos) << files["host.txt"];
  EXPECT_NE(files["unit-status.txt"].find("Active: active (running)"), std::string::npos) << files["unit-status.txt"];
  EXPECT_NE(files["unit-status.txt"].find("args: status --no-pager --full orvane-extender.service"), std::string::npos)
      << files["unit-status.txt"];
  EXPECT_NE(files["journal.txt"].find("args: -u orvane-extender.service -n 200 "), std::string::npos)
      << files["journal.txt"];
  EXPECT_NE(files["journal.txt"].find("[INFO] Connected to wss://127.0.0.1/extender-service"), std::string::npos)
      << files["journal.txt"];
  EXPECT_NE(files["metrics.txt"].find("orv_control_sessions_up{service=\"extender-service\"} 1"), std::string::npos)
      << files["metrics.txt"];

  // the settings: still TOML, the non-secret values as they were
  toml::table t;
  ASSERT_NO_THROW(t = toml::parse(files["settings/extender-config.toml"])) << files["settings/extender-config.toml"];
  EXPECT_EQ(t["extender_name"].value_or(std::string()), "E2E-GW");
  EXPECT_EQ(t["auth_credentials_client_id"].value_or(std::string()), "agent-e2e");
  EXPECT_EQ(t["API_CA_CRT"].value_or(std::string()), server->Pki().caCertPEM);
  EXPECT_EQ(t["orvane_public_endpoint"].value_or(std::string()), server->PublicURL());
  EXPECT_EQ(t["metrics"]["listen_address"].value_or(std::string()), metricsAddr);
  EXPECT_EQ(t["auth_credentials_client_secret"].value_or(std::string()), "[redacted]");
  EXPECT_EQ(t["tls"]["client_key"].value_or(std::string()), "[redacted]");
}

}  // namespace
}  // namespace orv::e2e

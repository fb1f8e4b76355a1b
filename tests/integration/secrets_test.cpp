// A full run of the real agent at the most verbose log levels, with a proxy
// URL that carries a password, the client secret in the settings and callers'
// credentials through the deployment relay: none of them, plain or base64,
// appears in any log line or error text, nor on the health and metrics pages.
#include <thread>

#include "misc/process.hpp"
#include "misc/strings.hpp"
#include "scrape.hpp"
#include "startup_e2e.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;

// the client secret of the fixture's settings (and of the sim's policy)
const std::string kClientSecret = "e2e-secret";
// User and password go unescaped into both the proxy's configuration and the URL, so they must
// stay free of characters that either would read as syntax.
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Pr0xy-Passw0rd-9d1e";

class SecretsE2E : public StartupE2E {
 protected:
  void SetUp() override {
    StartupE2E::SetUp();
    if (HasFatalFailure()) return;
    proxyPort_ = testsupport::FreePort();
    testsupport::WriteFile(tmp_.file("tinyproxy.conf"),
                           "Port " + std::to_string(proxyPort_) +
                               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                               "BasicAuth " +
                               kProxyUser + " " + kProxyPassword +
                               "\n"
                               "LogFile \"" +
                               tmp_.file("tinyproxy.log") + "\"\nLogLevel Info\n");
    proxy_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", tmp_.file("tinyproxy.conf")});
    for (int i = 0; i < 100; ++i) {
      if (ProxyLog().find("listening") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(ProxyLog().find("listening"), std::string::npos) << ProxyLog();
  }

  std::string ProxyLog() const { return testsupport::ReadFileOrEmpty(tmp_.file("tinyproxy.log")); }

  std::string Settings(const std::string& extra = "") const {
    const std::string s = Common() + Service("extender-service") + extra;
    // Ties kClientSecret to what the fixture writes. If the two drifted apart, the searches would
    // look for a string that was never in use and would pass for nothing.
    EXPECT_NE(s.find("auth_credentials_client_secret = \"" + kClientSecret + "\""), std::string::npos);
    return s;
  }

  // The environment of a run through the proxy at `proxyURL`, most verbose.
  static std::vector<std::string> Env(const std::string& proxyURL) {
    return {"HTTPS_PROXY=" + proxyURL, "https_proxy=",   "NO_PROXY=", "no_proxy=",
            "HALCOR_LOG_LEVEL=DEBUG",  "HALCOR_TRACE=10"};
  }

  // None of `secrets` may appear in `out`.
  static void ExpectNoSecret(const std::string& out, const std::vector<std::string>& secrets) {
    // A plain substring search, so an encoded form is found only when the caller lists it as a
    // string of its own.
    for (const std::string& s : secrets) {
      EXPECT_EQ(out.find(s), std::string::npos) << "'" << s << "' in:\n" << out;
    }
  }

  // The password is inserted as it stands, without percent-encoding; the unparsable URL of the
  // last scenario depends on that.
  std::string ProxyURL(const std::string& password) const {
    return "http://" + kProxyUser + ":" + password + "@127.0.0.1:" + std::to_string(proxyPort_);
  }

  // Members are destroyed in reverse order: the proxy goes first, then the directory with its
  // configuration and log.
  testsupport::TempDir tmp_;
  int proxyPort_ = 0;
  std::unique_ptr<testsupport::ChildProcess> proxy_;
};

TEST_F(SecretsE2E, NoSecretInAnyLogLineOrErrorText) {
  const std::string root = Enrolled();
  const int relayPort = testsupport::FreePort();
  const std::string relay =
      "orvane_deployment_proxy_enabled = true\n"
      "host_deployment_listen_address = \"127.0.0.1:" +
      std::to_string(relayPort) + "\"\n";
  server->ServeBytes("/auth/api/v1/oauth/token", "{}", "application/json");
  const std::string callerToken = "Bearer caller-tok-55aa", callerCookie = "sess=caller-cookie-77bb";
  const std::vector<std::string> always = {kClientSecret,  misc::Base64Encode("agent-e2e:" + kClientSecret),
                                           kProxyPassword, misc::Base64Encode(kProxyUser + ":" + kProxyPassword),
                                           callerToken,    callerCookie};

  {
    SCOPED_TRACE("through the proxy, with relayed calls");
    auto o = Opts(Settings(relay), {"-run"}, root);
    o.env = Env(ProxyURL(kProxyPassword));
    AgentProcess a(o);
    ASSERT_TRUE(a.WaitFor("Listening host deployment requests at", 30s)) << a.Output();
    ASSERT_EQ(server->WaitForSessionsBlocking(1, "extender-service", 30000ms).size(), 1u)
        << ReadAvailable(a) << ProxyLog();
    // the connection really went through the authenticating proxy
    EXPECT_NE(ProxyLog().find("CONNECT 127.0.0.1:" + std::to_string(server->Port())), std::string::npos) << ProxyLog();
    const std::string ca = tmp_.file("ca.pem");
    testsupport::WriteFile(ca, server->Pki().caCertPEM);
    auto r = misc::RunProcess({"curl", "-sS", "--max-time", "20", "--cacert", ca, "-H", "Authorization: " + callerToken,
                               "-H", "Cookie: " + callerCookie, "-d", "grant_type=x",
                               "https://127.0.0.1:" + std::to_string(relayPort) + "/auth/api/v1/oauth/token"},
                              {.timeout = 30s});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_TRUE(a.WaitFor("Forwarded request POST")) << a.Output();
    const std::string& out = ReadAvailable(a);
    // the run logged at its most verbose: settings keys, request dumps
    EXPECT_NE(out.find("[10] "), std::string::npos);
    EXPECT_NE(out.find("Incoming request:"), std::string::npos);
    ExpectNoSecret(out, always);
  }
  {
    SCOPED_TRACE("a proxy that refuses the password");
    const std::string wrong = "Wr0ng-Passw0rd-3c4d";
    auto o = Opts(Settings("[metrics]\nlisten_address = \"0\"\n"), {"-run"}, root);
    o.env = Env(ProxyURL(wrong));
    AgentProcess a(o);
    const int metricsPort = MetricsPort(a);
    ASSERT_NE(metricsPort, 0) << a.Output();
    ASSERT_TRUE(a.WaitFor("proxyconnect tcp: proxy refused the connection: ", 30s)) << a.Output();
    std::vector<std::string> secrets = always;
    secrets.push_back(wrong);
    secrets.push_back(misc::Base64Encode(kProxyUser + ":" + wrong));
    ExpectNoSecret(ReadAvailable(a), secrets);
    // the failure as the health endpoint shows it
    const auto ready = Until<testsupport::HttpAnswer>(
        [&] { return testsupport::HttpRequest(metricsPort, "GET", "/ready"); },
        [](const testsupport::HttpAnswer& r) {
          return r.body.find("proxy refused the connection") != std::string::npos;
        },
        "the proxy's refusal on /ready", 30s);
    EXPECT_EQ(ready.status, 503);
    ExpectNoSecret(ready.body, secrets);
    ExpectNoSecret(testsupport::HttpRequest(metricsPort, "GET", "/metrics").body, secrets);
  }
  {
    SCOPED_TRACE("a proxy URL that does not parse");
    const std::string broken = "Br0ken%zz-Passw0rd";
    auto o = Opts(Settings(), {"-run"}, root);
    o.env = Env(ProxyURL(broken));
    AgentProcess a(o);
    auto line = a.WaitFor("invalid proxy address", 30s);
    ASSERT_TRUE(line) << a.Output();
    EXPECT_NE(line->find(kProxyUser + ":xxxxx@127.0.0.1"), std::string::npos) << *line;
    std::vector<std::string> secrets = always;
    secrets.push_back("Br0ken");
    ExpectNoSecret(ReadAvailable(a), secrets);
  }
}

}  // namespace
}  // namespace orv::e2e

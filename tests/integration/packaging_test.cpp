// The packaging files of the agent: the systemd units pass systemd's own
// check and fit the upgrade installation; the example settings files, with
// their placeholders filled in, run the real agent of each variant.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "misc/process.hpp"
#include "startup_e2e.hpp"
#include "version/version.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFileOrEmpty;
using testsupport::SourceDir;

const char* const kUnits[] = {"orvane-extender.service", "orvane-carrier.service"};

// The value of `key` in the [Service] or [Unit] lines of a unit file ("" when absent).
std::string unitValue(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return "";
}

// systemd-analyze verify checks that ExecStart's program exists, so it runs
// in a private mount namespace with a tmpfs over /opt holding the programs
// where the package installs them.
misc::ProcessResult verify(const std::vector<std::string>& units) {
  std::string cmd = "mount -t tmpfs none /opt && mkdir -p /opt/orvane/extender/bin && cp '" +
                    testsupport::AgentProcess::ExtenderBinary() + "' '" + testsupport::AgentProcess::CarrierBinary() +
                    "' /opt/orvane/extender/bin/ && cp '" + SourceDir() +
                    "/packaging/upgrade/orvane-upgrade-install' /opt/orvane/extender/bin/ && systemd-analyze verify";
  for (const auto& u : units) cmd += " '" + u + "'";
  return misc::RunProcess({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", cmd}, {.timeout = 60s});
}

TEST(Packaging, SystemdUnitsPassVerification) {
  const auto probe = misc::RunProcess({"unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.stderr_text;
  testsupport::TempDir dir;
  std::vector<std::string> copies;
  for (const char* u : kUnits) {
    fs::copy_file(SourceDir() + "/packaging/systemd/" + u, dir.file(u));
    copies.push_back(dir.file(u));
  }
  for (const char* u : {"orvane-upgrade.path", "orvane-upgrade.service"}) {
    fs::copy_file(SourceDir() + "/packaging/upgrade/" + u, dir.file(u));
    copies.push_back(dir.file(u));
  }
  const auto r = verify(copies);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");  // no warnings either

  // the check sees a program that is not installed
  testsupport::WriteFile(dir.file("missing.service"), "[Service]\nExecStart=/opt/orvane/extender/bin/none -run\n");
  const auto missing = verify({dir.file("missing.service")});
  EXPECT_NE(missing.stderr_text.find("/opt/orvane/extender/bin/none"), std::string::npos) << missing.stderr_text;
}

// After unpacking an upgrade the agent exits with status 0: the unit
// restarts it after any exit, so that it comes back also where the
// installation does not run. Readiness is the agent's own notification, and
// the installation's default unit is the Extender's.
TEST(Packaging, UnitsFitTheUpgradeInstallation) {
  for (const char* u : kUnits) {
    SCOPED_TRACE(u);
    const std::string text = ReadFileOrEmpty(SourceDir() + "/packaging/systemd/" + u);
    const std::string program = std::string(u).substr(0, std::string(u).find('.'));
    EXPECT_EQ(unitValue(text, "ExecStart"), "/opt/orvane/extender/bin/" + program + " -run");
    EXPECT_EQ(unitValue(text, "Restart"), "always");
    EXPECT_EQ(unitValue(text, "Type"), "notify");
    EXPECT_EQ(unitValue(text, "NotifyAccess"), "main");
    // the agent's graceful stop takes at most 10 s
    EXPECT_EQ(unitValue(text, "TimeoutStopSec"), "15");
  }
  const std::string upgradeUnit = ReadFileOrEmpty(SourceDir() + "/packaging/upgrade/orvane-upgrade.service");
  EXPECT_EQ(unitValue(upgradeUnit, "Environment"), "ORV_UPGRADE_UNIT=orvane-extender.service");
  const std::string installer = ReadFileOrEmpty(SourceDir() + "/packaging/upgrade/orvane-upgrade-install");
  EXPECT_NE(installer.find("UNIT=${ORV_UPGRADE_UNIT:-orvane-extender.service}"), std::string::npos);
}

// systemd's own rating of the sandbox: "→ Overall exposure level for
// <unit>: 2.4 OK". The Extender needs nothing the hardening takes away; the
// Carrier runs a container engine, which needs most of it.
double exposure(const std::string& unitFile) {
  const auto r = misc::RunProcess({"systemd-analyze", "security", "--offline=yes", unitFile}, {.timeout = 60s});
  std::smatch m;
  const std::regex re("Overall exposure level for [^:]+: ([0-9.]+) ");
  if (r.exit_code != 0 || !std::regex_search(r.stdout_text, m, re)) {
    ADD_FAILURE() << r.stdout_text << r.stderr_text;
    return 10;
  }
  return std::stod(m[1]);
}

TEST(Packaging, SandboxExposure) {
  const double extender = exposure(SourceDir() + "/packaging/systemd/orvane-extender.service");
  EXPECT_LE(extender, 3.0);
  EXPECT_LE(exposure(SourceDir() + "/packaging/systemd/orvane-carrier.service"), 8.0);
  // the check sees a unit without a sandbox
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("plain.service"), "[Service]\nExecStart=/bin/true\n");
  EXPECT_GT(exposure(dir.file("plain.service")), 9.0);

  // the sandbox leaves the agent the directories it writes, and no more
  const std::string text = ReadFileOrEmpty(SourceDir() + "/packaging/systemd/orvane-extender.service");
  EXPECT_EQ(unitValue(text, "ProtectSystem"), "strict");
  EXPECT_EQ(unitValue(text, "ReadWritePaths"), "/opt/orvane/extender");
  EXPECT_EQ(unitValue(text, "ReadOnlyPaths"), "/opt/orvane/extender/bin -/opt/orvane/extender/keys");
}

// ---------------------------------------------------------------- example settings

struct ExampleCase {
  std::string name;
  bool carrier;
  friend void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }
};

class ExampleSettingsE2E : public StartupE2E, public ::testing::WithParamInterface<ExampleCase> {};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

TEST_P(ExampleSettingsE2E, RunTheAgent) {
  const ExampleCase& c = GetParam();
  const std::string variant = c.carrier ? "carrier" : "extender";
  std::string text = ReadFileOrEmpty(SourceDir() + "/packaging/etc/" + variant + "-config.toml.example");
  ASSERT_FALSE(text.empty());
  // the placeholders, as an administrator fills them in
  const size_t ca = text.find("API_CA_CRT = \"\"\"\n");
  ASSERT_NE(ca, std::string::npos);
  const size_t caEnd = text.find("\"\"\"\n", ca + 17);
  ASSERT_NE(caEnd, std::string::npos);
  text.replace(ca, caEnd + 4 - ca, "API_CA_CRT = " + testsupport::TomlString(server->Pki().caCertPEM) + "\n");
  replaceAll(text, "<" + variant + " name>", "Example-GW");
  replaceAll(text, "<client id>", "agent-e2e");
  replaceAll(text, "<client secret>", "e2e-secret");
  replaceAll(text, "https://orvane.example.com", server->PublicURL());
  replaceAll(text, "wss://orvane.example.com/extender-service", server->BaseURL("extender-service"));
  replaceAll(text, "orvane_extender_service_enabled = false", "orvane_extender_service_enabled = true");
  // a stand-in engine program that answers "version" like the docker one
  testsupport::TempDir engineDir;
  testsupport::WriteFile(engineDir.file("engine"),
                         "#!/bin/sh\n[ \"$1\" = version ] && printf 'Client:\\n Version: 9.9.9\\n'\nexit 0\n", 0755);
  replaceAll(text, "\"/usr/bin/docker\"", testsupport::TomlString(engineDir.file("engine")));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#")) ASSERT_EQ(line.find('<'), std::string::npos) << "placeholder left: " << line;
  }

  MarkDescriptorsCloseOnExec();
  testsupport::AgentOptions o;
  o.binary = c.carrier ? testsupport::AgentProcess::CarrierBinary() : testsupport::AgentProcess::ExtenderBinary();
  o.settings = text;
  o.settingsName = variant + "-config";
  testsupport::AgentProcess a(o);
  auto sessions = server->WaitForSessionsBlocking(1, "extender-service", 30s);
  ASSERT_EQ(sessions.size(), 1u) << a.Output();
  EXPECT_FALSE(sessions[0]->Registration().CSR.empty());
  EXPECT_TRUE(sessions[0]->Registration().AllowRemoteUpgrades);
  const std::string started = (c.carrier ? "Carrier v" : "Extender v") + version::Version + " started at ";
  auto st = sessions[0]->WaitStatusBlocking([&](const auto& m) { return m.Status.starts_with(started); }, 10s);
  ASSERT_TRUE(st) << a.Output();
  EXPECT_EQ(st->StatusDetails.StatusDetailsRefreshInterval.value, 30);
  EXPECT_EQ(st->StatusDetails.DockerVersion, c.carrier ? "Client: 9.9.9 " : "");
  EXPECT_TRUE(fs::exists(a.Path(variant + "/example-gw.crt"))) << a.Output();
  const std::string& out = ReadAvailable(a);
  EXPECT_NE(out.find("Using config file /opt/orvane/etc/" + variant + "-config.toml"), std::string::npos) << out;
  EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Variants, ExampleSettingsE2E,
                         ::testing::Values(ExampleCase{"Extender", false}, ExampleCase{"Carrier", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orv::e2e

// The whole remote-upgrade loop with the real programs: this build's agent is
// packaged with packaging/rpm/orvane-extender.spec and signed with a test key
// that the agent's `rpm --checksig` trusts (private rpm database, see
// tests/support/rpm_packages.hpp); the simulated server pushes it to the running agent,
// which unpacks it and exits; the installation step installs the files and
// leaves its marker; the agent started again reports the outcome once.
//
// Paths: the test directory R is the installation step's root (ORV_ROOT), and
// R/opt/orvane is /opt/orvane inside the agent's mount namespace, so that the
// agent, the installation step and the next agent see the same files. The
// agent installed "before" the upgrade is a small script that runs this
// build's agent.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "e2e.hpp"
#include "misc/process.hpp"
#include "rpm_packages.hpp"
#include "targets.hpp"
#include "version/version.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFileOrEmpty;
using Status = extender_protocol::StatusMessageRequest_v6;

constexpr const char* kExtracted = "RPM extracted, upgrade files ready. Exiting app.";

class UpgradeE2E : public AgentE2E {
 protected:
  static void SetUpTestSuite() {
    ws_ = new testsupport::RpmWorkspace();
    // This build's agent, without symbols (a smaller package, the same program).
    const std::string bins = ws_->Path("bins");
    fs::create_directories(bins);
    newAgent_ = bins + "/orvane-extender";
    testsupport::MustRun({"objcopy", "--strip-all", testsupport::AgentProcess::ExtenderBinary(), newAgent_});
    const std::string pkg = ws_->BuildOwn(bins, "42.4", "1");
    ASSERT_FALSE(pkg.empty());
    ws_->Sign(pkg);
    packageName_ = fs::path(pkg).filename();
    package_ = ReadFileOrEmpty(pkg);
    ASSERT_FALSE(package_.empty());
    newAgentBytes_ = ReadFileOrEmpty(newAgent_);
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }

  void SetUp() override {
    AgentE2E::SetUp();
    agentRoot_ = root_.file("opt/orvane");
    fs::create_directories(agentRoot_ + "/extender/bin");
    // the release installed before the upgrade
    oldAgent_ = "#!/bin/sh\n# installed before the upgrade\nexec '" + testsupport::AgentProcess::ExtenderBinary() +
                "' \"$@\"\n";
    testsupport::WriteFile(installed("bin/orvane-extender"), oldAgent_, 0755);
    // systemctl stand-in for the installation step: records its calls
    fs::create_directories(root_.file("tools"));
    testsupport::WriteFile(root_.file("tools/systemctl"),
                           "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                           "case \"$1\" in is-active) exit 3 ;; show) echo 0 ;; esac\nexit 0\n",
                           0755);
  }

  // A path beneath the agent's /opt/orvane/extender.
  std::string installed(const std::string& rel) const { return agentRoot_ + "/extender/" + rel; }

  testsupport::AgentOptions agentOptions() const {
    // the run's signing key is the one trusted
    auto o = Options("remote_upgrades.signing_keys_file = " + testsupport::TomlString(ws_->KeysFile()) + "\n");
    o.root = agentRoot_;
    o.binary = installed("bin/orvane-extender");  // whatever is installed there now
    return o;
  }

  // The agent's live session, once it has announced itself; the status it
  // announced itself with.
  std::pair<std::shared_ptr<sim::AgentSession>, std::optional<Status>> connected(testsupport::AgentProcess& agent,
                                                                                 int afterSession = 0) {
    std::shared_ptr<sim::AgentSession> s;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!s && std::chrono::steady_clock::now() < end) {
      for (const auto& c : server->WaitForSessionsBlocking(1, "extender-service", 1000ms)) {
        if (c->ID() > afterSession) s = c;
      }
    }
    EXPECT_TRUE(s) << agent.Output();
    if (!s) return {};
    // the first status of a session is the announcement
    auto st = s->WaitStatusBlocking({}, 20000ms);
    EXPECT_TRUE(st) << agent.Output();
    return {s, st};
  }

  // Pushes the package to the running agent and waits for its exit.
  void upgradeAndExit() {
    testsupport::AgentProcess agent(agentOptions());
    auto [s, hello] = connected(agent);
    ASSERT_TRUE(s && hello);
    EXPECT_TRUE(hello->Status.starts_with("Extender v" + version::Version + " started at ")) << hello->Status;

    sim::UpgradeOptions o;
    o.data = package_;
    o.filename = packageName_;
    o.arch = testsupport::HostArch();
    o.componentVersion = "42.4-1";
    o.uploadID = "e2e-upgrade";
    const auto pushed = s->PushUpgradeBlocking(o);
    ASSERT_FALSE(pushed.err) << pushed.err.Text() << agent.Output();
    EXPECT_EQ(pushed.response.ErrorMsg, "");
    auto final = s->WaitStatusBlocking(
        [](const Status& m) { return m.StatusDetails.UpgradeStatus == "ABORTED" || m.Status == kExtracted; }, 60000ms);
    ASSERT_TRUE(final) << agent.Output();
    EXPECT_EQ(final->Status, kExtracted);
    EXPECT_EQ(final->StatusDetails.UpgradeStatus, "");
    EXPECT_TRUE(agent.WaitFor(kExtracted, 10s)) << agent.Output();
    EXPECT_EQ(agent.Wait(20s), 0) << agent.Output();

    // unpacked with the package's own paths, next to the received file
    const std::string in = installed("upgrades/incoming/");
    EXPECT_TRUE(ReadFileOrEmpty(in + packageName_) == package_);
    EXPECT_TRUE(ReadFileOrEmpty(in + "opt/orvane/extender/bin/orvane-extender") == newAgentBytes_);
    struct stat st {};
    ASSERT_EQ(::stat((in + "opt/orvane/extender/bin/orvane-extender").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ReadFileOrEmpty(in + "opt/orvane/extender/bin/orvane-upgrade-install"),
              ReadFileOrEmpty(testsupport::SourceDir() + "/packaging/upgrade/orvane-upgrade-install"));
    EXPECT_TRUE(fs::exists(in + "usr/lib/systemd/system/orvane-upgrade.path"));
  }

  // Runs the installation step; its exit status.
  int install(const std::string& healthCmd) {
    misc::ProcessOptions o;
    o.env = std::vector<std::string>{"PATH=" + root_.file("tools") + ":/usr/bin:/bin", "ORV_ROOT=" + root_.path(),
                                     "ORV_UPGRADE_WAIT=2", "ORV_HEALTH_DELAY=0", "ORV_HEALTH_CMD=" + healthCmd};
    o.timeout = 30s;
    const auto r = misc::RunProcess({"/bin/sh", testsupport::SourceDir() + "/packaging/upgrade/orvane-upgrade-install"},
                                    o);
    installLog_ = r.stdout_text + r.stderr_text;
    return r.exit_code;
  }

  int restarts() const {
    const std::string calls = ReadFileOrEmpty(root_.file("tools/calls"));
    int n = 0;
    for (size_t p = calls.find("restart --no-block orvane-extender.service"); p != std::string::npos;
         p = calls.find("restart --no-block orvane-extender.service", p + 1)) {
      ++n;
    }
    return n;
  }

  bool incomingEmpty() const { return fs::is_empty(installed("upgrades/incoming")); }

  static testsupport::RpmWorkspace* ws_;
  static std::string package_, packageName_, newAgent_, newAgentBytes_;
  testsupport::TempDir root_;
  std::string agentRoot_, oldAgent_, installLog_;
};

testsupport::RpmWorkspace* UpgradeE2E::ws_ = nullptr;
std::string UpgradeE2E::package_, UpgradeE2E::packageName_, UpgradeE2E::newAgent_, UpgradeE2E::newAgentBytes_;

// A value of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long procStatusKiB(int pid, const std::string& key) {
  const std::string text = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find(key + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
}

// Uploads larger than the agent accepts cost it no memory: a 200 MiB package
// offered to an agent whose maximum is 64 MiB is refused at the offer, before
// any part; one that claims 1 MiB and sends 200 MiB is aborted at the first
// part past its claim and the rest is dropped as it comes. The agent's peak
// resident memory stays bounded, and it keeps running.
TEST_F(UpgradeE2E, OversizedUploadsAreRefusedEarly) {
  auto opts = agentOptions();
  opts.settings += "remote_upgrades.max_package_size = 67108864\n";
  // the sanitizer's quarantine would otherwise keep every freed part resident
  opts.env = {"ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0"};
  testsupport::AgentProcess agent(opts);
  auto [s, hello] = connected(agent);
  ASSERT_TRUE(s && hello);
  const int pid = agent.Process().pid();
  ASSERT_GT(procStatusKiB(pid, "VmRSS"), 0) << "not the agent's own process";
  const long before = procStatusKiB(pid, "VmHWM");

  const std::string big(200u << 20, 'x');
  struct Case {
    std::string name;
    std::optional<int64_t> announced;
    std::string refusal, aborted;
    long maxGrowthKiB;  // of the peak resident memory
  };
  const std::vector<Case> cases = {
      // refused at the offer: nothing of the file is ever read
      {"announced as it is", std::nullopt,
       "Upgrade package size 209715200 not within 1 to 67108864 bytes. Upgrade aborted.", "", 16 * 1024},
      // every part is read (and dropped): at most a few parts are held at a
      // time, though the sanitizer's allocator keeps some of what was freed
      {"announced as 1 MiB", int64_t{1} << 20, "",
       "Upload larger than its announced size of 1048576 bytes. Upgrade aborted.", 128 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::UpgradeOptions o;
    o.data = big;
    o.filename = packageName_;
    o.arch = testsupport::HostArch();
    o.uploadID = "too-big";
    o.partSize = 1 << 20;
    o.announcedSize = c.announced;
    o.hash = std::string(64, '0');  // not worth hashing 200 MiB
    const size_t from = s->StatusMessages().size();
    const auto pushed = s->PushUpgradeBlocking(o);
    ASSERT_FALSE(pushed.err) << pushed.err.Text();
    EXPECT_EQ(pushed.response.ErrorMsg, c.refusal);
    auto aborted = s->WaitStatusBlocking([](const Status& m) { return m.StatusDetails.UpgradeStatus == "ABORTED"; },
                                         60000ms, from);
    ASSERT_TRUE(aborted) << agent.Output();
    EXPECT_EQ(aborted->Status, c.refusal.empty() ? c.aborted : c.refusal);
    if (!c.refusal.empty()) EXPECT_EQ(pushed.partsSent, 0);
    EXPECT_FALSE(fs::exists(installed("upgrades/incoming/" + packageName_)));
    const long peak = procStatusKiB(pid, "VmHWM");
    EXPECT_LT(peak - before, c.maxGrowthKiB) << "peak " << peak << " KiB, " << before << " KiB before";
  }
  // the agent still serves its session
  EXPECT_EQ(agent.Wait(100ms), -1) << agent.Output();
  testsupport::TcpTarget echo;
  EXPECT_TRUE(s->DialBlocking("", "tcp", echo.Address()).ok());
}

TEST_F(UpgradeE2E, PushedReleaseIsInstalledAndReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(upgradeAndExit());

  // the installed agent runs: the health check asks it for its version
  ASSERT_EQ(install("'" + installed("bin/orvane-extender") + "' -version"), 0) << installLog_;
  EXPECT_TRUE(ReadFileOrEmpty(installed("bin/orvane-extender")) == newAgentBytes_);
  EXPECT_TRUE(fs::exists(installed("bin/orvane-upgrade-install")));
  EXPECT_TRUE(fs::exists(installed("upgrades/.upgraded")));
  EXPECT_FALSE(fs::exists(installed("upgrades/.rolled-back")));
  EXPECT_EQ(ReadFileOrEmpty(installed("upgrades/backup/opt/orvane/extender/bin/orvane-extender")), oldAgent_);
  EXPECT_FALSE(fs::exists(root_.file("usr")));  // only the agent's own tree
  EXPECT_TRUE(incomingEmpty());
  EXPECT_EQ(restarts(), 1);

  // the new agent (the installed program) reports the upgrade once
  testsupport::AgentProcess agent(agentOptions());
  auto [s, hello] = connected(agent);
  ASSERT_TRUE(s && hello);
  EXPECT_TRUE(hello->Status.starts_with("Extender upgraded to v" + version::Version + " at ")) << hello->Status;
  EXPECT_EQ(hello->StatusDetails.UpgradeStatus, "SUCCESS");
  EXPECT_FALSE(hello->StatusDetails.UpgradeTimestamp.empty());
  EXPECT_FALSE(fs::exists(installed("upgrades/.upgraded")));
  // the next connection announces a plain start
  s->CloseBlocking(1001);
  auto [again, hello2] = connected(agent, s->ID());
  ASSERT_TRUE(again && hello2);
  EXPECT_TRUE(hello2->Status.starts_with("Extender v" + version::Version + " started at ")) << hello2->Status;
  EXPECT_EQ(hello2->StatusDetails.UpgradeStatus, "");
}

TEST_F(UpgradeE2E, FailedHealthCheckRollsBackAndIsReported) {
  ASSERT_NO_FATAL_FAILURE(upgradeAndExit());

  EXPECT_EQ(install("exit 1"), 1) << installLog_;
  EXPECT_NE(installLog_.find("rolling back: health check failed"), std::string::npos) << installLog_;
  // the release installed before is back, the new files are gone
  EXPECT_EQ(ReadFileOrEmpty(installed("bin/orvane-extender")), oldAgent_);
  EXPECT_FALSE(fs::exists(installed("bin/orvane-upgrade-install")));
  EXPECT_TRUE(fs::exists(installed("upgrades/.rolled-back")));
  EXPECT_FALSE(fs::exists(installed("upgrades/.upgraded")));
  EXPECT_TRUE(incomingEmpty());
  EXPECT_EQ(restarts(), 2);  // the new release, then the old one again

  testsupport::AgentProcess agent(agentOptions());
  auto [s, hello] = connected(agent);
  ASSERT_TRUE(s && hello);
  EXPECT_TRUE(
      hello->Status.starts_with("Upgrade failed. Extender rolled back to version v" + version::Version + " at "))
      << hello->Status;
  EXPECT_EQ(hello->StatusDetails.UpgradeStatus, "ROLLED_BACK");
  EXPECT_FALSE(fs::exists(installed("upgrades/.rolled-back")));
}

}  // namespace
}  // namespace orv::e2e

// The installation step of a remote upgrade (packaging/upgrade/
// orvane-upgrade-install) on its own: a real package, unpacked as the agent
// unpacks it, installed onto a test root with a systemctl stand-in whose unit
// state the test scripts. The package also carries settings, a key and a
// unit, which must not reach the root.
#include <filesystem>

#include <gtest/gtest.h>

#include "misc/process.hpp"
#include "rpm_packages.hpp"
#include "testsupport.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFileOrEmpty;
using testsupport::WriteFile;
using testsupport::WriteFileWithDirs;

// The systemctl stand-in: records its calls; `show -p ActiveState` answers
// the next line of the file "states" (the last line once all are used).
const char* const kSystemctl = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  is-active) exit 3 ;;
  show)
    case "$*" in
      *ActiveState*)
        n=$(cat "$d/polls" 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > "$d/polls"
        total=$(wc -l < "$d/states")
        [ "$n" -le "$total" ] || n=$total
        sed -n "${n}p" "$d/states" ;;
      *) echo 0 ;;
    esac ;;
esac
exit 0
)";

class Installer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ws_ = new testsupport::RpmWorkspace();
    testsupport::RpmRecipe r;
    r.version = "42.6";
    r.extraInstall =
        "mkdir -p %{buildroot}/opt/orvane/etc %{buildroot}/usr/lib/systemd/system\n"
        "echo 'packaged settings' > %{buildroot}/opt/orvane/etc/extender-config.toml\n"
        "echo 'packaged key' > %{buildroot}/opt/orvane/extender/gw-1.key\n"
        "echo '[Service]' > %{buildroot}/usr/lib/systemd/system/orvane-extender.service\n";
    r.extraFiles = "/usr/lib/systemd/system/orvane-extender.service\n";
    package_ = ws_->Build(r);
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(package_.empty());
    // the installed release, the operator's settings and the agent's key
    WriteFileWithDirs(root("opt/orvane/extender/bin/orvane-extender"), "extender 42.5\n", 0755);
    WriteFileWithDirs(root("opt/orvane/etc/extender-config.toml"), "operator settings\n", 0600);
    WriteFileWithDirs(root("opt/orvane/extender/gw-1.key"), "operator key\n", 0600);
    // the release, unpacked by the agent into the incoming directory
    fs::create_directories(root("opt/orvane/extender/upgrades/incoming"));
    testsupport::MustRun({"bsdtar", "-xf", package_, "-C", root("opt/orvane/extender/upgrades/incoming")});
    fs::create_directories(dir_.file("tools"));
    WriteFile(dir_.file("tools/systemctl"), kSystemctl, 0755);
  }

  std::string root(const std::string& rel) const { return dir_.file("root/" + rel); }

  // Runs the installation step with the unit states the stand-in reports.
  misc::ProcessResult install(const std::string& states, int readyTimeout) {
    WriteFile(dir_.file("tools/states"), states);
    misc::ProcessOptions o;
    o.env = std::vector<std::string>{"PATH=" + dir_.file("tools") + ":/usr/bin:/bin", "ORV_ROOT=" + dir_.file("root"),
                                     "ORV_UPGRADE_WAIT=2", "ORV_READY_TIMEOUT=" + std::to_string(readyTimeout)};
    o.timeout = 60s;
    return misc::RunProcess({"/bin/sh", testsupport::SourceDir() + "/packaging/upgrade/orvane-upgrade-install"}, o);
  }

  static testsupport::RpmWorkspace* ws_;
  static std::string package_;
  testsupport::TempDir dir_;
};

testsupport::RpmWorkspace* Installer::ws_ = nullptr;
std::string Installer::package_;

struct ReadinessCase {
  std::string name;
  std::string states;  // what the unit reports, one poll a line
  int readyTimeout;
  int exitCode;
  std::string logged;
  friend void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }
};

class InstallerReadiness : public Installer, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(InstallerReadiness, InstallsOnlyTheProgramsAndDecidesOnReadiness) {
  const ReadinessCase& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const auto r = install(c.states, c.readyTimeout);
  const std::string log = r.stdout_text + r.stderr_text;
  ASSERT_EQ(r.exit_code, c.exitCode) << log;
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  // the wait is bounded by the time-out (plus the installer's own steps)
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.readyTimeout + 20));

  const bool installed = c.exitCode == 0;
  EXPECT_EQ(ReadFileOrEmpty(root("opt/orvane/extender/bin/orvane-extender")),
            installed ? "extender 42.6\n" : "extender 42.5\n");
  EXPECT_EQ(fs::exists(root("opt/orvane/extender/bin/orvane-carrier")), installed);
  EXPECT_EQ(fs::exists(root("opt/orvane/extender/upgrades/.upgraded")), installed);
  EXPECT_EQ(fs::exists(root("opt/orvane/extender/upgrades/.rolled-back")), !installed);
  EXPECT_TRUE(fs::is_empty(root("opt/orvane/extender/upgrades/incoming")));
  // whatever the outcome, the operator's files are untouched and nothing
  // outside the programs' directory came from the package
  EXPECT_EQ(ReadFileOrEmpty(root("opt/orvane/etc/extender-config.toml")), "operator settings\n");
  EXPECT_EQ(ReadFileOrEmpty(root("opt/orvane/extender/gw-1.key")), "operator key\n");
  EXPECT_FALSE(fs::exists(root("usr")));
  EXPECT_FALSE(fs::exists(root("opt/orvane/extender/lib")));

  // restarted without waiting for the start job; again after a rollback
  const std::string calls = ReadFileOrEmpty(dir_.file("tools/calls"));
  size_t restarts = 0;
  for (size_t p = calls.find("restart --no-block orvane-extender.service\n"); p != std::string::npos;
       p = calls.find("restart --no-block orvane-extender.service\n", p + 1)) {
    ++restarts;
  }
  EXPECT_EQ(restarts, installed ? 1u : 2u) << calls;
}

INSTANTIATE_TEST_SUITE_P(
    States, InstallerReadiness,
    ::testing::Values(ReadinessCase{"ReadyAtOnce", "active\n", 5, 0, "installed"},
                      ReadinessCase{"ReadyAfterRegistering", "activating\nactivating\nactive\n", 10, 0, "installed"},
                      ReadinessCase{"NeverReady", "activating\n", 2, 1,
                                    "orvane-extender.service not ready after 2 s (state: activating)"},
                      ReadinessCase{"Failed", "activating\nfailed\n", 30, 1, "orvane-extender.service failed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orv::e2e

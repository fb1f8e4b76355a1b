// The installation step after a remote upgrade (packaging/upgrade), run in a
// temporary root with a systemctl stand-in on PATH, and its systemd units.
// Options are written with designated initializers; the members left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "misc/process.hpp"
#include "misc/strings.hpp"
#include "testsupport.hpp"
#include "testutil.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileOrEmpty;
using testsupport::WriteFileWithDirs;

std::string sourceDir() {
  const char* s = std::getenv("ORV_SOURCE_DIR");
  return s ? s : "/work/main";
}

std::string installScript() { return sourceDir() + "/packaging/upgrade/orvane-upgrade-install"; }

class InstallScript : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  testsupport::TempDir tools;
  std::string upgrades = root.file("opt/orvane/extender/upgrades");
  std::string incoming = upgrades + "/incoming";
  std::string bin = root.file("opt/orvane/extender/bin");

  void SetUp() override {
    WriteFileWithDirs(tools.file("systemctl"), testing::kSystemctlStandIn, 0755);
    WriteFileWithDirs(tools.file("state"), "inactive\n");
    WriteFileWithDirs(tools.file("pid"), "0\n");
    // The installed release.
    WriteFileWithDirs(bin + "/orvane-extender", "#!/bin/sh\necho old\n", 0755);
    WriteFileWithDirs(bin + "/fips-check", "old fips\n", 0755);
    WriteFileWithDirs(root.file("opt/orvane/extender/lib/keep"), "not in the new release\n");
    // What the agent unpacked, beside the received package.
    const std::string n = incoming + "/opt/orvane/extender";
    WriteFileWithDirs(n + "/bin/orvane-extender", "#!/bin/sh\necho new\n", 0755);
    WriteFileWithDirs(n + "/bin/orvane-carrier", "new carrier\n", 0750);
    fs::create_directories(n + "/lib");
    fs::create_symlink("../bin", n + "/lib/current");
    fs::create_directories(n + "/empty-dir");
    WriteFileWithDirs(incoming + "/Orvane-Extender-FIPS-43.0-1.x86_64.rpm", "package bytes");
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> e = {"PATH=" + tools.path() + ":/usr/bin:/bin", "ORV_ROOT=" + root.path(),
                                  "ORV_UPGRADE_UNIT=orvane-test.service", "ORV_UPGRADE_WAIT=2", "ORV_HEALTH_DELAY=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  misc::ProcessResult run(const std::vector<std::string>& extra = {}) {
    misc::ProcessOptions o;
    o.env = env(extra);
    o.timeout = std::chrono::seconds(30);
    return misc::RunProcess({"/bin/sh", installScript()}, o);
  }

  std::string calls() { return fs::exists(tools.file("calls")) ? ReadFileOrEmpty(tools.file("calls")) : ""; }
};

TEST_F(InstallScript, InstallsRestartsAndMarksSuccess) {
  const auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(bin + "/orvane-extender").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-carrier"), "new carrier\n");
  EXPECT_EQ(fs::status(bin + "/orvane-carrier").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // Only the programs are installed: nothing else of the package.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.file("opt/orvane/extender/lib/current"))));
  EXPECT_FALSE(fs::exists(root.file("opt/orvane/extender/empty-dir")));
  EXPECT_NE(r.stderr_text.find("other file(s) of the package left out"), std::string::npos) << r.stderr_text;
  // Files the release does not carry stay as they are.
  EXPECT_EQ(ReadFileOrEmpty(bin + "/fips-check"), "old fips\n");
  EXPECT_EQ(ReadFileOrEmpty(root.file("opt/orvane/extender/lib/keep")), "not in the new release\n");
  // The received package is not installed anywhere.
  EXPECT_FALSE(fs::exists(root.file("Orvane-Extender-FIPS-43.0-1.x86_64.rpm")));

  EXPECT_TRUE(fs::exists(upgrades + "/.upgraded"));
  EXPECT_FALSE(fs::exists(upgrades + "/.rolled-back"));
  EXPECT_TRUE(fs::is_directory(incoming));
  EXPECT_TRUE(testing::ListTree(incoming).empty());
  const std::string c = calls();
  EXPECT_NE(c.find("restart --no-block orvane-test.service\n"), std::string::npos) << c;
  // readiness decides: the unit's state after the restart
  EXPECT_NE(c.find("show -p ActiveState --value orvane-test.service\n"), std::string::npos) << c;
  // The replaced file was backed up.
  EXPECT_EQ(ReadFileOrEmpty(upgrades + "/backup/opt/orvane/extender/bin/orvane-extender"), "#!/bin/sh\necho old\n");
}

TEST_F(InstallScript, FailedHealthCheckRestoresTheOldRelease) {
  // The check runs the installed agent; the new one reports trouble.
  WriteFileWithDirs(incoming + "/opt/orvane/extender/bin/orvane-extender", "#!/bin/sh\nexit 3\n", 0755);
  const auto r = run({"ORV_HEALTH_CMD=" + bin + "/orvane-extender"});
  EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("rolling back: health check failed"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(bin + "/orvane-carrier"));  // added by the failed release: removed again
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.file("opt/orvane/extender/lib/current"))));
  EXPECT_EQ(ReadFileOrEmpty(bin + "/fips-check"), "old fips\n");
  EXPECT_TRUE(fs::exists(upgrades + "/.rolled-back"));
  EXPECT_FALSE(fs::exists(upgrades + "/.upgraded"));
  EXPECT_TRUE(testing::ListTree(incoming).empty());
  // Restarted with the new release, then again with the old one.
  const std::string c = calls();
  const auto first = c.find("restart --no-block orvane-test.service");
  ASSERT_NE(first, std::string::npos) << c;
  EXPECT_NE(c.find("restart --no-block orvane-test.service", first + 1), std::string::npos) << c;
}

TEST_F(InstallScript, FailedRestartRollsBack) {
  WriteFileWithDirs(tools.file("fail-restarts"), "1\n");
  const auto r = run();
  EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("rolling back: cannot restart orvane-test.service"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(fs::exists(upgrades + "/.rolled-back"));
  EXPECT_FALSE(fs::exists(upgrades + "/.upgraded"));

  // The rollback's own restart failing too is reported by the exit status.
  SetUp();
  WriteFileWithDirs(tools.file("fail-restarts"), "2\n");
  EXPECT_EQ(run().exit_code, 2);
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho old\n");
}

TEST_F(InstallScript, AnEmptyIncomingDirectoryEndsAtOnce) {
  // The path unit also fires for changes that bring nothing (a package
  // installation setting the directory's owner).
  fs::remove_all(incoming);
  fs::create_directories(incoming);
  const auto start = std::chrono::steady_clock::now();
  const auto r = run({"ORV_UPGRADE_WAIT=600"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not the 600 s wait
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(upgrades + "/.upgraded"));
  EXPECT_FALSE(fs::exists(upgrades + "/.rolled-back"));
}

// The package manager that installed the agent records a release once it is
// ready, and never sees one that is rolled back or that it would refuse.
// Stand-ins for dpkg and rpm record their calls (with a listing of the
// package dpkg is given) and refuse when told to.
TEST_F(InstallScript, ThePackageManagerRecordsOnlyAReadyRelease) {
  const char* const standIn = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$(basename "$0") $*" >> "$d/calls"
for a in "$@"; do last=$a; done
case " $* " in
  *" --dry-run "* | *" --test "*) [ ! -e "$d/refuse" ] || { echo "dependency problems" >&2; exit 1; } ;;
  *) [ "$(basename "$0")" = dpkg ] && dpkg-deb -c "$last" | sed 's/.* \.\//\//' > "$d/deb-listing" ;;
esac
exit 0
)SH";
  WriteFileWithDirs(tools.file("dpkg"), standIn, 0755);
  WriteFileWithDirs(tools.file("rpm"), standIn, 0755);
  const std::string debData = incoming + "/opt/orvane/extender/share/deb/";
  struct Case {
    std::string name, manager;
    bool debData, refuse, healthy;
    int exitCode;
    std::vector<std::string> managerCalls;  // in order; "<pkg>" is the package given
    bool upgraded, rolledBack, newProgram;
  };
  const std::string rpmFile = "Orvane-Extender-FIPS-43.0-1.x86_64.rpm";
  const std::vector<Case> cases = {
      {"dpkg, ready",
       "dpkg",
       true,
       false,
       true,
       0,
       {"dpkg --dry-run --force-confdef --force-confold -i <pkg>", "dpkg --force-confdef --force-confold -i <pkg>"},
       true,
       false,
       true},
      {"dpkg, not ready",
       "dpkg",
       true,
       false,
       false,
       1,
       {"dpkg --dry-run --force-confdef --force-confold -i <pkg>"},
       false,
       true,
       false},
      {"dpkg would refuse",
       "dpkg",
       true,
       true,
       true,
       2,
       {"dpkg --dry-run --force-confdef --force-confold -i <pkg>"},
       false,
       true,
       false},
      {"no Debian package data", "dpkg", false, false, true, 2, {}, false, true, false},
      {"rpm, ready",
       "rpm",
       false,
       false,
       true,
       0,
       {"rpm -U --test --replacepkgs --oldpackage <rpm>", "rpm -U --replacepkgs --oldpackage <rpm>"},
       true,
       false,
       true},
      {"rpm, not ready",
       "rpm",
       false,
       false,
       false,
       1,
       {"rpm -U --test --replacepkgs --oldpackage <rpm>"},
       false,
       true,
       false},
      {"rpm would refuse",
       "rpm",
       false,
       true,
       true,
       2,
       {"rpm -U --test --replacepkgs --oldpackage <rpm>"},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.file("opt"));
    SetUp();
    fs::remove(tools.file("calls"));
    fs::remove(tools.file("deb-listing"));
    fs::remove(tools.file("refuse"));
    if (c.refuse) WriteFileWithDirs(tools.file("refuse"), "");
    if (c.debData) {
      WriteFileWithDirs(debData + "control",
                        "Package: orvane-extender-fips\nVersion: 43.0-1\nArchitecture: all\nMaintainer: t <t@t>\n"
                        "Description: t\n");
      WriteFileWithDirs(debData + "postinst", "#!/bin/sh\nexit 0\n", 0755);
    }
    if (!c.healthy)
      WriteFileWithDirs(incoming + "/opt/orvane/extender/bin/orvane-extender", "#!/bin/sh\nexit 3\n", 0755);
    const auto r = run({"ORV_PACKAGE_MANAGER=" + c.manager, "ORV_HEALTH_CMD=" + bin + "/orvane-extender"});
    EXPECT_EQ(r.exit_code, c.exitCode) << r.stderr_text;
    std::vector<std::string> managerCalls;
    std::string pkg;
    for (const auto& l : misc::Split(calls(), '\n')) {
      if (!l.starts_with(c.manager + " ")) continue;
      std::string call = l;
      const size_t last = call.rfind(' ');
      const std::string file = call.substr(last + 1);
      if (pkg.empty()) pkg = file;
      EXPECT_EQ(file, pkg) << "one package throughout";
      managerCalls.push_back(call.substr(0, last + 1) + (c.manager == "rpm" ? "<rpm>" : "<pkg>"));
      if (c.manager == "rpm") EXPECT_EQ(file, incoming + "/" + rpmFile);
    }
    EXPECT_EQ(managerCalls, c.managerCalls) << calls();
    EXPECT_EQ(fs::exists(upgrades + "/.upgraded"), c.upgraded);
    EXPECT_EQ(fs::exists(upgrades + "/.rolled-back"), c.rolledBack);
    EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender") == "#!/bin/sh\necho new\n", c.newProgram);
    EXPECT_TRUE(testing::ListTree(incoming).empty());
    if (c.manager == "dpkg" && c.upgraded) {
      // the Debian package holds the whole release, not the received file
      const std::string listing = ReadFileOrEmpty(tools.file("deb-listing"));
      EXPECT_NE(listing.find("/opt/orvane/extender/bin/orvane-extender\n"), std::string::npos) << listing;
      EXPECT_NE(listing.find("/opt/orvane/extender/lib/current -> ../bin\n"), std::string::npos) << listing;
      EXPECT_EQ(listing.find(".rpm"), std::string::npos) << listing;
    }
    if (c.exitCode == 2) {
      // refused before anything was installed: no restart either
      EXPECT_EQ(calls().find("restart"), std::string::npos) << calls();
    }
  }
}

TEST_F(InstallScript, NothingUnpackedMeansNothingToDo) {
  // Only (part of) a package arrived; the agent did not unpack anything.
  fs::remove_all(incoming + "/opt");
  const auto start = std::chrono::steady_clock::now();
  const auto r = run({"ORV_UPGRADE_WAIT=1"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(r.stderr_text.find("nothing to install"), std::string::npos);
  EXPECT_EQ(calls().find("restart"), std::string::npos);
  EXPECT_FALSE(fs::exists(upgrades + "/.upgraded"));
  EXPECT_FALSE(fs::exists(upgrades + "/.rolled-back"));
  EXPECT_TRUE(fs::exists(incoming + "/Orvane-Extender-FIPS-43.0-1.x86_64.rpm"));  // left for the agent
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho old\n");
}

TEST_F(InstallScript, WaitsForTheAgentToExit) {
  WriteFileWithDirs(tools.file("state"), "active\n");
  WriteFileWithDirs(tools.file("pid"), "4242\n");
  misc::ProcessOptions o;
  o.env = env({"ORV_UPGRADE_WAIT=20"});
  o.timeout = std::chrono::seconds(30);
  // The agent exits after a while.
  std::thread agentExit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    WriteFileWithDirs(tools.file("state"), "inactive\n");
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = misc::RunProcess({"/bin/sh", installScript()}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  agentExit.join();
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(fs::exists(upgrades + "/.upgraded"));
}

TEST_F(InstallScript, AnAgentThatNeverExitsGetsNothingInstalled) {
  // The same process runs all along: it may still be unpacking, so what is in
  // the incoming directory may be incomplete.
  WriteFileWithDirs(tools.file("state"), "active\n");
  WriteFileWithDirs(tools.file("pid"), "4242\n");
  const auto r = run({"ORV_UPGRADE_WAIT=1"});
  EXPECT_EQ(r.exit_code, 2) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("the agent still runs; nothing installed"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(calls().find("restart"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(upgrades + "/.upgraded"));
  EXPECT_FALSE(fs::exists(upgrades + "/.rolled-back"));
}

TEST_F(InstallScript, ReplacesAProgramThatIsRunning) {
  // Writing into the file of a running program fails ("text file busy"); the
  // installer must put a new file in its place instead.
  fs::copy_file("/bin/sleep", bin + "/orvane-extender", fs::copy_options::overwrite_existing);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl((bin + "/orvane-extender").c_str(), "orvane-extender", "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto r = run();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(ReadFileOrEmpty(bin + "/orvane-extender"), "#!/bin/sh\necho new\n");
}

// systemd-analyze verify checks the ExecStart program exists, so it runs in a
// private mount namespace with a tmpfs over /opt holding the installer.
misc::ProcessResult verifyUnits(const std::vector<std::string>& units) {
  std::string cmd =
      "mount -t tmpfs none /opt && mkdir -p /opt/orvane/extender/bin && "
      "cp '" +
      installScript() + "' /opt/orvane/extender/bin/ && systemd-analyze verify";
  for (const auto& u : units) cmd += " '" + u + "'";
  return misc::RunProcess({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", cmd},
                          {.timeout = std::chrono::seconds(30)});
}

TEST(UpgradeUnits, PassSystemdVerification) {
  const auto probe = misc::RunProcess({"unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.stderr_text;
  testsupport::TempDir dir;
  // Copies named like the originals, in a directory of their own (verify
  // looks for the unit a path unit starts beside it).
  for (const char* u : {"orvane-upgrade.path", "orvane-upgrade.service"}) {
    fs::copy_file(sourceDir() + "/packaging/upgrade/" + u, dir.file(u));
  }
  const auto r = verifyUnits({dir.file("orvane-upgrade.path"), dir.file("orvane-upgrade.service")});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");  // no warnings either (unknown keys, bad values)

  // The check does catch mistakes of that kind.
  WriteFileWithDirs(dir.file("broken.service"), "[Service]\nType=oneshott\nExecStart=/bin/true\n");
  const auto broken = verifyUnits({dir.file("broken.service")});
  EXPECT_NE(broken.stderr_text.find("Failed to parse service type"), std::string::npos) << broken.stderr_text;
}

}  // namespace
}  // namespace orv

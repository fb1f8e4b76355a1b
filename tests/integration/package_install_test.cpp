// The agent's packages as an operator installs them: scripts/package builds
// the RPM and the Debian package from this build's programs; each is
// installed into a scratch root with its own tools (rpm --root, dpkg --root),
// scriptlets included, then removed again.
//
// The scratch root is a directory with its own /etc, /opt and package
// database; its /usr is an overlay over the host's /usr (so that the
// scriptlets find a shell, useradd and systemctl, and the programs their
// libraries) whose changes stay in the test directory. It is mounted in a
// private mount namespace.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "misc/process.hpp"
#include "misc/strings.hpp"
#include "testsupport.hpp"

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFileOrEmpty;
using testsupport::SourceDir;

// Mounts the scratch root of directory $1 and runs the shell command $2 with
// R set to the root.
const char* const kScratchRoot = R"(set -e
S=$1; R=$S/root; export R
mkdir -p "$R/usr" "$S/upper" "$S/work" "$R/etc" "$R/dev" "$R/proc" "$R/tmp" "$R/var/tmp" "$R/run" \
  "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates"
[ -e "$R/var/lib/dpkg/status" ] || : > "$R/var/lib/dpkg/status"
for d in bin sbin lib lib64; do [ -L "$R/$d" ] || ln -s "usr/$d" "$R/$d"; done
if [ ! -e "$R/etc/passwd" ]; then
  printf 'root:x:0:0:root:/root:/bin/sh\n' > "$R/etc/passwd"
  printf 'root:x:0:\n' > "$R/etc/group"
  : > "$R/etc/shadow"; : > "$R/etc/gshadow"
fi
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$S/upper,workdir=$S/work" "$R/usr"
[ -e "$R/dev/null" ] || : > "$R/dev/null"
mount --bind /dev/null "$R/dev/null"
mount -t proc proc "$R/proc"
sh -ec "$2"
)";

misc::ProcessResult inScratchRoot(const std::string& dir, const std::string& cmd) {
  return misc::RunProcess({"unshare", "-m", "--propagation", "private", "sh", "-c", kScratchRoot, "scratch", dir, cmd},
                          {.timeout = 120s});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// name -> id from an /etc/passwd or /etc/group text
std::map<std::string, unsigned> ids(const std::string& text) {
  std::map<std::string, unsigned> out;
  for (const auto& l : lines(text)) {
    const size_t a = l.find(':'), b = l.find(':', a + 1), c = l.find(':', b + 1);
    if (c != std::string::npos) out[l.substr(0, a)] = static_cast<unsigned>(std::stoul(l.substr(b + 1, c - b - 1)));
  }
  return out;
}

struct Entry {
  std::string path;  // below the root
  std::string user, group;
  unsigned mode;
  bool dir;
};

// What the package puts on a host, besides the systemd units.
const Entry kLayout[] = {
    {"opt/orvane", "root", "root", 0755, true},
    {"opt/orvane/etc", "root", "orvane", 0750, true},
    {"opt/orvane/etc/extender-config.toml.example", "root", "orvane", 0640, false},
    {"opt/orvane/etc/carrier-config.toml.example", "root", "orvane", 0640, false},
    {"opt/orvane/extender", "root", "root", 0755, true},
    {"opt/orvane/extender/bin", "root", "root", 0755, true},
    {"opt/orvane/extender/bin/orvane-extender", "root", "root", 0755, false},
    {"opt/orvane/extender/bin/orvane-carrier", "root", "root", 0755, false},
    {"opt/orvane/extender/bin/fips-check", "root", "root", 0755, false},
    {"opt/orvane/extender/bin/orvane-upgrade-install", "root", "root", 0755, false},
    {"opt/orvane/extender/keys", "root", "root", 0755, true},
    {"opt/orvane/extender/keys/release-keys.asc", "root", "root", 0644, false},
    {"opt/orvane/extender/share", "root", "root", 0755, true},
    {"opt/orvane/extender/share/deb", "root", "root", 0755, true},
    {"opt/orvane/extender/share/deb/control", "root", "root", 0644, false},
    {"opt/orvane/extender/share/deb/conffiles", "root", "root", 0644, false},
    {"opt/orvane/extender/share/deb/postinst", "root", "root", 0755, false},
    {"opt/orvane/extender/share/deb/prerm", "root", "root", 0755, false},
    {"opt/orvane/extender/share/deb/postrm", "root", "root", 0755, false},
    {"opt/orvane/extender/share/monitoring", "root", "root", 0755, true},
    {"opt/orvane/extender/share/monitoring/orvane-agent.rules.yml", "root", "root", 0644, false},
    {"opt/orvane/extender/share/monitoring/orvane-agent.dashboard.json", "root", "root", 0644, false},
    {"opt/orvane/extender/upgrades", "root", "orvane", 0770, true},
    {"opt/orvane/extender/upgrades/incoming", "orvane", "orvane", 0770, true},
    {"opt/orvane/carrier", "root", "root", 0755, true},
    {"opt/orvane/filetransfer", "root", "root", 0771, true},
};
const char* const kUnits[] = {"orvane-extender.service", "orvane-carrier.service", "orvane-upgrade.path",
                              "orvane-upgrade.service"};
const char* const kPrograms[] = {"orvane-extender", "orvane-carrier", "fips-check"};

class PackageInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // this build's programs without symbols: smaller packages, the same code
    const std::string bins = dir_->file("bins");
    fs::create_directories(bins);
    const std::map<std::string, std::string> built = {
        {"orvane-extender", testsupport::AgentProcess::ExtenderBinary()},
        {"orvane-carrier", testsupport::AgentProcess::CarrierBinary()},
        {"fips-check", testsupport::BinaryDir() + "/tools/fips-check/fips-check"}};
    for (const auto& [name, path] : built) testsupport::MustRun({"objcopy", "--strip-all", path, bins + "/" + name});
    misc::ProcessOptions o;
    o.timeout = 180s;
    o.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_->path(),
                                     "ORV_DEB_COMPRESS=gzip", "ORV_RPM_PAYLOAD=w1.gzdio"};
    const auto r = misc::RunProcess(
        {SourceDir() + "/scripts/package", "--bins", bins, "--out", dir_->file("out"), "--version", "42.5-7"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    const auto made = lines(r.stdout_text);
    ASSERT_EQ(made.size(), 2u) << r.stdout_text;
    rpm_ = made[0];
    deb_ = made[1];
    EXPECT_TRUE(fs::path(rpm_).filename().string().starts_with("Orvane-Extender-FIPS-42.5-7.")) << rpm_;
    EXPECT_TRUE(fs::path(deb_).filename().string().starts_with("orvane-extender-fips_42.5-7_")) << deb_;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (rpm_.empty() || deb_.empty()) GTEST_SKIP() << "no packages";
  }

  static testsupport::TempDir* dir_;
  static std::string rpm_, deb_;
};

testsupport::TempDir* PackageInstall::dir_ = nullptr;
std::string PackageInstall::rpm_, PackageInstall::deb_;

// The libraries a program links directly (its NEEDED entries), with the
// paths the dynamic linker resolves them to here: soname -> path.
std::map<std::string, std::string> linkedLibraries(const std::string& program) {
  std::map<std::string, std::string> paths, out;
  const std::regex resolved(R"(^\s*(\S+) => (/\S+))"), needed(R"(NEEDED\s+(\S+))");
  for (const auto& l : lines(testsupport::MustRun({"ldd", program}).stdout_text)) {
    std::smatch m;
    if (std::regex_search(l, m, resolved)) paths[m[1]] = m[2];
  }
  for (const auto& l : lines(testsupport::MustRun({"objdump", "-p", program}).stdout_text)) {
    std::smatch m;
    if (!std::regex_search(l, m, needed) || std::string(m[1]).starts_with("ld-linux")) continue;
    EXPECT_TRUE(paths.contains(m[1])) << m[1] << " does not resolve";
    out[m[1]] = paths[m[1]];
  }
  return out;
}

TEST_F(PackageInstall, BothPackagesHoldTheSameFiles) {
  // "mode path" of every packaged path below /opt/orvane and of the units
  auto keep = [](const std::string& path) {
    return path.starts_with("/opt/orvane") || path.starts_with("/usr/lib/systemd/system/orvane");
  };
  std::set<std::string> rpmFiles, debFiles;
  for (const auto& l :
       lines(testsupport::MustRun({"rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]", rpm_}).stdout_text)) {
    if (keep(l.substr(l.find(' ') + 1))) rpmFiles.insert(l);
  }
  // "drwxr-xr-x root/root 0 2026-01-01 00:00 ./opt/orvane/", links with " -> target"
  const std::regex re(R"(^(\S+) (\S+) +\d+ \S+ \S+ \.(/\S*?)/?( -> \S+)?$)");
  for (const auto& l : lines(testsupport::MustRun({"dpkg-deb", "-c", deb_}).stdout_text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re)) << l;
    EXPECT_EQ(m[2], "root/root") << l;  // other owners are set by postinst
    if (keep(m[3])) debFiles.insert(std::string(m[1]) + " " + std::string(m[3]));
  }
  EXPECT_EQ(rpmFiles, debFiles);
  EXPECT_EQ(rpmFiles.size(), std::size(kLayout) + std::size(kUnits));
}

TEST_F(PackageInstall, DependenciesNameTheLibrariesTheProgramsLoad) {
  const std::string requires_ = testsupport::MustRun({"rpm", "-qpR", rpm_}).stdout_text;
  const std::string control = testsupport::MustRun({"dpkg-deb", "-f", deb_, "Depends"}).stdout_text;
  for (const char* p : kPrograms) {
    SCOPED_TRACE(p);
    const std::string program = dir_->file(std::string("bins/") + p);
    const auto libs = linkedLibraries(program);
    EXPECT_FALSE(libs.empty());
    for (const auto& [soname, path] : libs) {
      EXPECT_NE(requires_.find(soname + "()(64bit)"), std::string::npos) << soname << " not in\n" << requires_;
      // the Debian package that holds the library
      const auto owner = misc::RunProcess({"dpkg", "-S", path});
      std::string pkg = owner.stdout_text.substr(0, owner.stdout_text.find(':'));
      if (owner.exit_code != 0) {
        pkg = testsupport::MustRun({"dpkg", "-S", fs::canonical(path).string()}).stdout_text;
        pkg = pkg.substr(0, pkg.find(':'));
      }
      bool listed = false;
      for (const auto& dep : misc::Split(misc::TrimSpace(control), ',')) {
        const std::string d(misc::TrimSpace(dep));
        listed = listed || d.substr(0, d.find(' ')) == pkg;
      }
      EXPECT_TRUE(listed) << pkg << " not in " << control;
    }
  }
  // what the scriptlets use
  for (const char* dep : {"/usr/sbin/useradd", "/usr/sbin/groupadd", "/usr/bin/systemctl", "/usr/bin/rpmkeys"}) {
    EXPECT_NE(requires_.find(dep), std::string::npos) << dep;
  }
  EXPECT_NE(control.find("passwd"), std::string::npos) << control;
}

TEST_F(PackageInstall, ExampleSettingsAreConfigurationFiles) {
  const std::string flags =
      testsupport::MustRun({"rpm", "-qp", "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]", rpm_}).stdout_text;
  testsupport::MustRun({"dpkg-deb", "-e", deb_, dir_->file("control")});
  const std::string conffiles = ReadFileOrEmpty(dir_->file("control/conffiles"));
  EXPECT_EQ(lines(conffiles).size(), 2u) << conffiles;
  for (const char* e : {"extender", "carrier"}) {
    const std::string path = std::string("/opt/orvane/etc/") + e + "-config.toml.example";
    EXPECT_NE(flags.find("cn " + path + "\n"), std::string::npos) << flags;  // %config(noreplace)
    EXPECT_NE(conffiles.find(path + "\n"), std::string::npos) << conffiles;
  }
  // nothing else is a configuration file of the RPM
  size_t configs = 0;
  for (const auto& l : lines(flags)) configs += l.starts_with("c");
  EXPECT_EQ(configs, 2u) << flags;
}

TEST_F(PackageInstall, RpmlintFindsOnlyExplainedFindings) {
  if (misc::RunProcess({"rpmlint", "--version"}).exit_code != 0) GTEST_SKIP() << "rpmlint is not installed";
  // A sanitizer build's programs carry the sanitizer runtime, which
  // intercepts gethostbyname (the agent itself resolves with getaddrinfo).
  std::string rc = ReadFileOrEmpty(SourceDir() + "/packaging/rpm/rpmlintrc");
  if (ReadFileOrEmpty(testsupport::AgentProcess::ExtenderBinary()).find("AddressSanitizer") != std::string::npos) {
    rc += "addFilter(r\"binary-or-shlib-calls-gethostbyname\")\n";
  }
  testsupport::WriteFile(dir_->file("rpmlintrc"), rc);
  const auto r = misc::RunProcess({"rpmlint", "-r", dir_->file("rpmlintrc"), rpm_}, {.timeout = 120s});
  EXPECT_NE(r.stdout_text.find(" 0 errors, 0 warnings"), std::string::npos) << r.stdout_text << r.stderr_text;
  // every filter is one that orvane-extender.spec's comments explain
  std::string comments;
  for (const auto& l : lines(ReadFileOrEmpty(SourceDir() + "/packaging/rpm/orvane-extender.spec"))) {
    if (l.starts_with("#")) comments += l + "\n";
  }
  const std::regex filter(R"re(addFilter\(r"([a-z-]+))re");
  int filters = 0;
  for (const auto& l : lines(ReadFileOrEmpty(SourceDir() + "/packaging/rpm/rpmlintrc"))) {
    std::smatch m;
    if (!std::regex_search(l, m, filter)) continue;
    ++filters;
    EXPECT_NE(comments.find(std::string(m[1])), std::string::npos) << m[1] << " not explained in orvane-extender.spec";
  }
  EXPECT_GT(filters, 0);
}

struct Format {
  std::string name;
  std::string install, remove;     // shell commands; $R is the root, $PKG the package
  std::string editedExampleAfter;  // where the operator's edited example is after removal
  bool keepsEnableState;           // a removal leaves the units' enable links for a reinstallation
  friend void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }
};

class PackageInstallFormat : public PackageInstall, public ::testing::WithParamInterface<Format> {};

TEST_P(PackageInstallFormat, InstallsAndRemovesKeepingOperatorFiles) {
  const auto probe = misc::RunProcess({"unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.stderr_text;
  const Format& f = GetParam();
  testsupport::TempDir scratch;
  const std::string root = scratch.file("root");
  const std::string pkg = f.name == "rpm" ? rpm_ : deb_;
  const std::string env = "PKG='" + pkg + "'; ";

  auto r = inScratchRoot(scratch.path(), env + f.install);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;

  // the orvane user and group, created by the scriptlets
  const auto users = ids(ReadFileOrEmpty(root + "/etc/passwd"));
  const auto groups = ids(ReadFileOrEmpty(root + "/etc/group"));
  ASSERT_TRUE(users.contains("orvane")) << ReadFileOrEmpty(root + "/etc/passwd");
  ASSERT_TRUE(groups.contains("orvane")) << ReadFileOrEmpty(root + "/etc/group");
  EXPECT_NE(users.at("orvane"), 0u);
  EXPECT_NE(ReadFileOrEmpty(root + "/etc/passwd").find(":/opt/orvane:/usr/sbin/nologin\n"), std::string::npos);

  // the file list, owners and modes
  std::set<std::string> expected;
  for (const Entry& e : kLayout) {
    SCOPED_TRACE(e.path);
    expected.insert(root + "/" + e.path);
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/" + e.path).c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), e.dir);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    EXPECT_EQ(st.st_uid, users.at(e.user));
    EXPECT_EQ(st.st_gid, groups.at(e.group));
  }
  std::set<std::string> found = {root + "/opt/orvane"};
  for (const auto& p : fs::recursive_directory_iterator(root + "/opt/orvane")) found.insert(p.path().string());
  EXPECT_EQ(found, expected);
  // the units land in the root's /usr (the overlay's upper layer)
  for (const char* u : kUnits) {
    const std::string unit = scratch.file(std::string("upper/lib/systemd/system/") + u);
    EXPECT_EQ(ReadFileOrEmpty(unit),
              ReadFileOrEmpty(SourceDir() + "/packaging/" +
                              (std::string(u).starts_with("orvane-upgrade") ? "upgrade/" : "systemd/") + u))
        << u;
  }
  // the upgrade watch is enabled; the agents are not (they need settings first)
  const std::string wants = root + "/etc/systemd/system/multi-user.target.wants/";
  EXPECT_TRUE(fs::is_symlink(wants + "orvane-upgrade.path"));
  EXPECT_FALSE(fs::exists(wants + "orvane-extender.service"));

  // every program finds its libraries in the root
  r = inScratchRoot(scratch.path(),
                    "for p in orvane-extender orvane-carrier fips-check; do "
                    "chroot \"$R\" ldd /opt/orvane/extender/bin/$p; done");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text.find("not found"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("libc.so.6 => "), std::string::npos) << r.stdout_text;
  // and runs
  r = inScratchRoot(scratch.path(), "chroot \"$R\" /opt/orvane/extender/bin/orvane-extender -version");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_TRUE(r.stdout_text.starts_with("Extender\nVersion ")) << r.stdout_text;

  // the operator's settings, certificate and key; an edited example
  const std::map<std::string, std::string> operatorFiles = {
      {"opt/orvane/etc/extender-config.toml", "extender_name = \"GW-1\"\n"},
      {"opt/orvane/extender/gw-1.crt", "certificate\n"},
      {"opt/orvane/extender/gw-1.key", "key\n"},
      {"opt/orvane/carrier/web-1.crt", "carrier certificate\n"}};
  for (const auto& [p, text] : operatorFiles) testsupport::WriteFile(root + "/" + p, text, 0600);
  testsupport::WriteFile(root + "/opt/orvane/etc/extender-config.toml.example", "# edited\n", 0640);

  r = inScratchRoot(scratch.path(), env + f.remove);
  ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  for (const auto& [p, text] : operatorFiles) {
    EXPECT_EQ(ReadFileOrEmpty(root + "/" + p), text) << p;
    struct stat st {};
    EXPECT_EQ(::stat((root + "/" + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  EXPECT_EQ(ReadFileOrEmpty(root + "/" + f.editedExampleAfter), "# edited\n");
  // the programs, units and the upgrade watch's link are gone
  for (const char* p : kPrograms) EXPECT_FALSE(fs::exists(root + "/opt/orvane/extender/bin/" + p)) << p;
  EXPECT_FALSE(fs::exists(root + "/opt/orvane/extender/upgrades/incoming"));
  for (const char* u : kUnits) EXPECT_FALSE(fs::exists(scratch.file(std::string("upper/lib/systemd/system/") + u)));
  EXPECT_EQ(fs::is_symlink(wants + "orvane-upgrade.path"), f.keepsEnableState);
  if (f.keepsEnableState) {
    // masked while the unit file is gone
    EXPECT_EQ(fs::read_symlink(root + "/etc/systemd/system/orvane-upgrade.path"), "/dev/null");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PackageInstallFormat,
    ::testing::Values(Format{"rpm", "rpm --root \"$R\" --initdb && rpm --root \"$R\" -i --nodeps \"$PKG\"",
                             "rpm --root \"$R\" -e --nodeps Orvane-Extender-FIPS",
                             // rpm keeps an edited configuration file under another name
                             "opt/orvane/etc/extender-config.toml.example.rpmsave", false},
                      Format{"deb", "dpkg --root=\"$R\" --log=/dev/null --force-depends -i \"$PKG\"",
                             "dpkg --root=\"$R\" --log=/dev/null --force-depends -r orvane-extender-fips",
                             // dpkg keeps configuration files until a purge
                             "opt/orvane/etc/extender-config.toml.example", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orv::e2e

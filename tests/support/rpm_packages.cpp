/*
 * Sets up a private home, GnuPG directory and rpm database, and runs gpg, rpm, rpmbuild and
 * rpmsign as child processes to make and sign packages there. The constructor points HOME and
 * GNUPGHOME at these directories, and the later tools find their macros and keys through that
 * inherited environment. Build and BuildOwn differ in their spec file and both end in rpmbuild();
 * Sign then works on the path they return. The environment belongs to the whole process, so
 * lifetimes of several workspaces must nest.
 */
#include "rpm_packages.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>

#include "misc/process.hpp"

namespace orv::testsupport {

namespace fs = std::filesystem;

namespace {

// `had` keeps an unset variable apart from an empty one: the first is removed again, the second is
// set back to "".
void restoreEnv(const char* name, bool had, const std::string& old) {
  if (had) {
    ::setenv(name, old.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

std::string HostArch() {
  struct utsname u {};
  ::uname(&u);
  return u.machine;
}

RpmWorkspace::RpmWorkspace(bool withStranger) {
  home_ = dir_.file("home");
  gnupg_ = dir_.file("gnupg");
  fs::create_directories(home_);
  fs::create_directories(gnupg_);
  // gpg warns about a home directory that group or others can access, hence 0700.
  fs::permissions(gnupg_, fs::perms::owner_all);
  fs::create_directories(dir_.file("rpmdb"));
  fs::create_directories(dir_.file("tmp"));
  macros_ = "%_dbpath " + dir_.file("rpmdb") + "\n%_tmppath " + dir_.file("tmp") +
            "\n%__gpg /usr/bin/gpg\n%_gpg_name " + kSigner + "\n";
  WriteFile(home_ + "/.rpmmacros", macros_);
  // Copied before the setenv calls below, which replace the values and may invalidate the pointers
  // getenv returned.
  if (const char* h = std::getenv("HOME")) hadHome_ = true, oldHome_ = h;
  if (const char* g = std::getenv("GNUPGHOME")) hadGnupg_ = true, oldGnupg_ = g;
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("GNUPGHOME", gnupg_.c_str(), 1);
  std::vector<std::string> keys = {kSigner};
  if (withStranger) keys.push_back(kStranger);
  for (const auto& who : keys) {
    // Without a passphrase gpg has nothing to prompt for, which a batch run could not answer. The
    // same parameter file is rewritten for each key.
    WriteFile(dir_.file("keyparams"),
              std::string("%no-protection\nKey-Type: RSA\nKey-Length: 2048\nName-Real: Upgrade Test\n") +
                  "Name-Email: " + who + "\nExpire-Date: 0\n%commit\n");
    MustRun({"gpg", "--batch", "--quiet", "--gen-key", dir_.file("keyparams")});
  }
  // Only kSigner is exported, so a package signed by kStranger fails verification against this
  // database.
  const auto pub = MustRun({"gpg", "--batch", "--export", "--armor", kSigner});
  WriteFile(dir_.file("signer.asc"), pub.stdout_text);
  MustRun({"rpm", "--import", dir_.file("signer.asc")});
}

RpmWorkspace::~RpmWorkspace() {
  // the gpg-agent started for the private GNUPGHOME
  misc::ProcessOptions o;
  o.timeout = std::chrono::seconds(10);
  (void)misc::RunProcess({"gpgconf", "--kill", "gpg-agent"}, o);
  // Restored after gpgconf has run, because gpgconf picks the agent by GNUPGHOME: the other way
  // round it would stop the one of the user's own directory.
  restoreEnv("HOME", hadHome_, oldHome_);
  restoreEnv("GNUPGHOME", hadGnupg_, oldGnupg_);
}

std::string RpmWorkspace::rpmbuild(const std::string& top, std::vector<std::string> args) {
  std::vector<std::string> argv = {"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top};
  argv.insert(argv.end(), args.begin(), args.end());
  misc::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  const auto r = misc::RunProcess(argv, o);
  // A failed expectation does not return, so the search below still runs and reports a missing
  // package as well.
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  std::error_code ec;
  // Recursive because rpmbuild sorts packages into a subdirectory per architecture, such as
  // RPMS/noarch. If RPMS does not exist, `ec` takes the error and the iterator equals the end, so
  // the loop is skipped.
  for (auto it = fs::recursive_directory_iterator(top + "/RPMS", ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".rpm") return it->path().string();
  }
  ADD_FAILURE() << "rpmbuild made no package";
  return "";
}

std::string RpmWorkspace::Build(const RpmRecipe& p) {
  // Each build gets its own tree (build1, build2, ...), so the search in rpmbuild() cannot pick up
  // a package of an earlier build.
  const std::string top = dir_.file("build" + std::to_string(++builds_));
  fs::create_directories(top);
  std::string spec = "Name: " + p.name + "\nVersion: " + p.version + "\nRelease: " + p.release +
                     "\nSummary: upgrade test package\nLicense: none\n";
  if (!p.buildArch.empty()) spec += "BuildArch: " + p.buildArch + "\n";
  spec += "%description\n" + p.description + "\n";
  // extraInstall stands before %files and so runs as the last shell lines of %install; extraFiles
  // extends the file list.
  spec +=
      "%install\n"
      "mkdir -p %{buildroot}/opt/orvane/extender/bin %{buildroot}/opt/orvane/extender/lib\n"
      "echo 'extender " +
      p.version +
      "' > %{buildroot}/opt/orvane/extender/bin/orvane-extender\n"
      "chmod 0755 %{buildroot}/opt/orvane/extender/bin/orvane-extender\n"
      "ln %{buildroot}/opt/orvane/extender/bin/orvane-extender %{buildroot}/opt/orvane/extender/bin/orvane-carrier\n"
      "ln -s ../bin %{buildroot}/opt/orvane/extender/lib/current\n" +
      p.extraInstall + "\n%files\n/opt/orvane\n" + p.extraFiles + "\n";
  WriteFile(top + ".spec", spec);
  // nothing to strip or compress in these packages: no post-install scripts
  return rpmbuild(top,
                  {"--define", "_binary_payload " + p.payload, "--define", "__os_install_post %{nil}", top + ".spec"});
}

std::string RpmWorkspace::BuildOwn(const std::string& binDir, const std::string& version, const std::string& release,
                                   const std::string& payload) {
  const std::string top = dir_.file("build" + std::to_string(++builds_));
  fs::create_directories(top);
  const std::string src = SourceDir();
  std::vector<std::string> args = {
      "--define", "bindir_src " + binDir,   "--define", "pkg_version " + version,
      "--define", "pkg_release " + release, "--define", "packaging_src " + src + "/packaging"};
  // Left out when empty, since defining the macro as empty would override rpmbuild's default.
  if (!payload.empty()) args.insert(args.end(), {"--define", "_binary_payload " + payload});
  args.push_back(src + "/packaging/rpm/orvane-extender.spec");
  return rpmbuild(top, std::move(args));
}

void RpmWorkspace::Sign(const std::string& file, const std::string& signer, bool rpmv3) {
  // The command line definition overrides the _gpg_name in .rpmmacros, which lets another key than
  // kSigner sign.
  std::vector<std::string> argv = {"rpmsign", "--addsign", "--define", "_gpg_name " + signer, file};
  // Position 2 is just behind --addsign: rpmsign --addsign --rpmv3 --define ...
  if (rpmv3) argv.insert(argv.begin() + 2, "--rpmv3");
  MustRun(argv);
}

}  // namespace orv::testsupport

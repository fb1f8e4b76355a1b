// Upgrade packages for the tests, built and signed here with the real
// rpmbuild, rpmsign and gpg.
//
// The agent checks a package against the public keys of its signing keys
// file (remote_upgrades.signing_keys_file): KeysFile() holds the public key
// of a signing key generated for the run. The workspace also points HOME (of
// this process, and so of every child it starts) at a private directory
// whose .rpmmacros names a private rpm database holding that key, so that
// the rpm tools run by the tests never touch the host's database. On request
// a second key is generated whose public key is in neither: a package signed
// with it is one signed by a key the agent does not trust.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "testsupport.hpp"

namespace orv::testsupport {

// A package of the shape an upgrade expects: /opt/orvane/extender/bin with
// "orvane-extender" (text "extender <version>\n", mode 0755), a hard link
// "orvane-carrier" to it, and a symbolic link lib/current -> ../bin.
struct RpmRecipe {
  std::string name = "Orvane-Extender-FIPS";
  std::string version = "42.3";
  std::string release = "1";
  std::string buildArch;               // empty: the host's
  std::string payload = "w19.zstdio";  // _binary_payload
  std::string description = "upgrade test package";
  std::string extraInstall, extraFiles;
};

class RpmWorkspace {
 public:
  // The signing key whose public key is in the private rpm database.
  static constexpr const char* kSigner = "orv-upgrade-signer@example.test";
  // The key never imported (only with `withStranger`).
  static constexpr const char* kStranger = "orv-upgrade-stranger@example.test";

  // Generates the signing key (and with `withStranger` the second key) and
  // the private rpm database; sets HOME and GNUPGHOME of this process
  // (restored by the destructor).
  explicit RpmWorkspace(bool withStranger = false);
  ~RpmWorkspace();
  RpmWorkspace(const RpmWorkspace&) = delete;

  const std::string& Home() const { return home_; }
  // The public key of kSigner (ASCII armour), for the signing keys setting.
  std::string KeysFile() const { return dir_.file("signer.asc"); }
  // The text of Home()/.rpmmacros.
  const std::string& Macros() const { return macros_; }
  // A path inside the workspace.
  std::string Path(const std::string& rel) const { return dir_.file(rel); }

  // Builds a test package; the path of the .rpm file (empty on failure,
  // which fails the current test).
  std::string Build(const RpmRecipe& r);
  // Builds the agent's own package with packaging/rpm/orvane-extender.spec
  // from the binaries in `binDir`, with the installer and its units.
  // `payload` empty: the default of rpmbuild.
  std::string BuildOwn(const std::string& binDir, const std::string& version, const std::string& release,
                       const std::string& payload = "w3.zstdio");
  // Signs the package in place with the key of `signer`: with `rpmv3` a
  // header and a header-and-payload signature (--rpmv3), else the way
  // rpmsign signs by default (a header signature only).
  void Sign(const std::string& file, const std::string& signer = kSigner, bool rpmv3 = true);

 private:
  std::string rpmbuild(const std::string& top, std::vector<std::string> args);
  TempDir dir_;
  std::string home_, gnupg_, macros_, oldHome_, oldGnupg_;
  bool hadHome_ = false, hadGnupg_ = false;
  std::atomic<int> builds_{0};
};

// The host's kernel architecture (uname -m).
std::string HostArch();

}  // namespace orv::testsupport

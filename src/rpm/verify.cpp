// Digest and signature checks of an upgrade package with the host's rpm
// tools.
//
// The check runs `rpmkeys --checksig` with an rpm database of its own: a
// fresh directory into which the public keys of the signing keys file are
// imported first. So the decision depends on the keys the settings name and
// on nothing else of the host (not on the invoking user's home directory,
// where Debian's rpm keeps its database, nor on keys imported for other
// packages), and it works where the home directories are out of reach. With
// a signature required, rpm's own verification level is "all": the package
// passes only when every digest is right and a signature made with one of
// those keys verifies.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/process.hpp"
#include "rpm/reader.hpp"

namespace orv::rpm {

namespace {

constexpr auto kToolLimit = std::chrono::seconds(5);

// A directory of its own below $TMPDIR (or /tmp), removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orv-rpmkeys-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    } else {
      err_ = misc::PathError("mkdtemp", tmpl, errno);
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  const Error& Err() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

misc::ProcessResult runTool(const std::vector<std::string>& argv) {
  misc::ProcessOptions opts;
  opts.timeout = kToolLimit;
  return misc::RunProcess(argv, opts);
}

// Imports the keys of `keysFile` into the database at `dbPath`.
Error importKeys(const std::string& keysFile, const std::string& dbPath) {
  if (auto text = misc::ReadFile(keysFile); !text) {
    logging::Errorf("Cannot read the signing keys file: %v", text.error());
    return Errorf("Cannot read the signing keys file %s", keysFile);
  }
  const misc::ProcessResult res = runTool({"rpmkeys", "--define", "_dbpath " + dbPath, "--import", keysFile});
  if (res.exit_code != 0 || !res.stderr_text.empty()) {
    logging::Errorf("Cannot import the signing keys of %s: %s%v", keysFile, res.stderr_text, res.error);
    return Errorf("Cannot import the signing keys of %s", keysFile);
  }
  return Error();
}

// Whether rpm's verbose report names a signature that verified with a known
// key ("Header V4 RSA/SHA512 Signature, key ID 0123abcd: OK").
bool reportsGoodSignature(const std::string& report) {
  static const std::regex good(R"(Signature, key ID [0-9a-f]+: OK\s*$)", std::regex::multiline);
  return std::regex_search(report, good);
}

}  // namespace

Error VerifyDigestsAndSignature(const RpmReader& reader, const SignaturePolicy& policy) {
  logging::Infof("Verifying rpm package integrity");
  logging::Debugf("Using rpm --checksig for verification");
  ScratchDir db;
  if (db.Err()) {
    logging::Errorf(db.Err());
    return Errorf("Signature check failed");
  }
  if (policy.require) {
    if (Error err = importKeys(policy.keysFile, db.Path())) return err;
  }
  std::vector<std::string> argv = {"rpmkeys",
                                   "-v",
                                   "--checksig",
                                   "--define",
                                   "_dbpath " + db.Path(),
                                   "--define",
                                   policy.require ? "_pkgverify_level all" : "_pkgverify_level digest"};
  // without the requirement only the digests are checked
  if (!policy.require) argv.push_back("--nosignature");
  argv.push_back(reader.Path());
  const misc::ProcessResult res = runTool(argv);
  logging::HalcorTrace(3, "Stdout: %s", res.stdout_text);
  logging::HalcorTrace(3, "Stderr: %s", res.stderr_text);
  if (!res.stderr_text.empty()) {
    logging::Errorf(res.stderr_text);
    return Errorf("Failed to verify file %s", misc::BaseName(reader.Path()));
  }
  if (res.error && res.exit_code == -1) {
    // not started, or ended by a signal or the time limit
    logging::Errorf(res.error);
  }
  logging::Debugf("Exit code: %d", res.exit_code);
  if (res.exit_code != 0 || res.error) return Errorf("Signature check failed");
  if (policy.require && !reportsGoodSignature(res.stdout_text)) {
    // rpm said yes but names no verified signature: not taken as one
    logging::Errorf("rpm reported no signature verified with a trusted key");
    return Errorf("Signature check failed");
  }
  logging::Infof("No errors found");
  return Error();
}

}  // namespace orv::rpm

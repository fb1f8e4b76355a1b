// Checking and unpacking upgrade packages built and signed here with the real
// rpmbuild, rpmsign and gpg, and verified by the real `rpmkeys --checksig`.
//
// Set-up for the signature check: the agent imports the keys of its signing
// keys file into an rpm database of its own for each check; the tests name
// the public key of a signing key generated for this run (KeysFile of the
// workspace). A second key, named nowhere, stands for a package signed by a
// key the agent does not trust: rpm reports NOKEY on standard output and
// exits with status 1, so such a package is refused with "Signature check
// failed".
// Options are written with designated initializers; the members left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "rpm/extract.hpp"
#include "rpm/reader.hpp"
#include "rpmbytes.hpp"
#include "rpm_packages.hpp"
#include "stderr_capture.hpp"
#include "testsupport.hpp"
#include "testutil.hpp"

namespace orv::rpm {
namespace {

namespace fs = std::filesystem;
using testing::StderrCapture;
using testsupport::HostArch;
using testsupport::ReadFileOrEmpty;
using testsupport::RpmRecipe;
using testsupport::RpmWorkspace;
using testsupport::WriteFileWithDirs;

// The log check of SignedPackageIsCheckedAndUnpacked repeats this text literally, so both have to
// change together.
constexpr const char* kDescription = "Orvane Extender upgrade test package.";

// The key workspace and the two basic packages are made once for the whole suite, as building and
// signing run external programs. Each test gets its own temporary directory with an empty
// destination inside it. Tests that sign or damage a package do so on a copy or on a build of
// their own, so the shared files stay as they were.
class UpgradePackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Everything the checks log, including trace level 3.
    ::setenv("HALCOR_LOG_LEVEL", "DEBUG", 1);
    ::setenv("HALCOR_TRACE", "3", 1);
    // Has to come after the two variables are set, because the log levels are taken from the
    // environment here. The tests look for DEBUG lines and for trace lines marked 3.
    logging::InitFromEnvironment();
    ws_ = new RpmWorkspace(/*withStranger=*/true);
    signed_ = ws_->Build({.description = kDescription});
    // Signing changes the file in place, so signed_ stays the valid path of the package.
    ws_->Sign(signed_);
    // Another release number keeps this package apart from the signed one, which has release 1.
    unsigned_ = ws_->Build({.release = "2", .description = kDescription});
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }

  void SetUp() override { fs::create_directories(dest); }

  // The signature settings: required (the default), with the run's signing
  // key trusted, or not required.
  static SignaturePolicy required() { return {true, ws_->KeysFile()}; }
  // The keys file is named here as well, but the checks under this policy do not depend on
  // importing it. The digests of the package are still verified.
  static SignaturePolicy notRequired() { return {false, ws_->KeysFile()}; }

  // A copy of a package in the test's own directory.
  std::string copy(const std::string& pkg, const std::string& name) {
    const std::string to = root.file(name);
    // Overwriting lets a loop use the same file name in each round and start again from the
    // untouched package.
    fs::copy_file(pkg, to, fs::copy_options::overwrite_existing);
    return to;
  }

  // The test packages write their version into the installed files, so the content also shows
  // which package was unpacked.
  void expectUnpacked(const std::string& version = "42.3") {
    const std::string bin = dest + "/opt/orvane/extender/bin/";
    EXPECT_EQ(ReadFileOrEmpty(bin + "orvane-extender"), "extender " + version + "\n");
    EXPECT_EQ(ReadFileOrEmpty(bin + "orvane-carrier"), "extender " + version + "\n");
    // The mask limits the comparison to the nine permission bits for owner, group and others.
    EXPECT_EQ(fs::status(bin + "orvane-extender").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // Compares file identity, not content: two separate files with the same text would fail here,
    // so the link between the two names must survive unpacking.
    EXPECT_TRUE(fs::equivalent(bin + "orvane-extender", bin + "orvane-carrier"));
    // Reads the stored target without following it. A relative link has to stay relative, as the
    // tree is moved to another place later.
    EXPECT_EQ(fs::read_symlink(dest + "/opt/orvane/extender/lib/current"), "../bin");
  }
  // The destination directory itself may exist, since SetUp creates it; it must have nothing
  // beneath it.
  void expectNothingUnpacked() { EXPECT_TRUE(testing::ListTree(dest).empty()); }

  static RpmWorkspace* ws_;
  static std::string signed_, unsigned_;
  testsupport::TempDir root;
  // Initialised from root, so it must stay declared after root: members are initialised in the
  // order of their declaration.
  std::string dest = root.file("incoming");
};

RpmWorkspace* UpgradePackage::ws_ = nullptr;
std::string UpgradePackage::signed_;
std::string UpgradePackage::unsigned_;

// Position of `needle` in the log `text` at or after `from`; fails the test
// if absent or, when `level` is given, if the line is not of that level
// ("[INFO] ...").
size_t expectLine(const std::string& text, const std::string& needle, size_t from = 0, const std::string& level = "") {
  const size_t at = text.find(needle, from);
  EXPECT_NE(at, std::string::npos) << "missing \"" << needle << "\" in log:\n" << text;
  // After a miss the old position is returned, so a chain of calls goes on from the last line
  // found and reports further missing lines on their own.
  if (at == std::string::npos) return from;
  if (!level.empty()) {
    // "2006/01/02 15:04:05 -0700 [LEVEL] file:line message"
    const size_t bol = text.rfind('\n', at);
    // The line starts after the last newline before the match, or at the start of the text if
    // there is none. The level is looked for between that point and the match, so it has to
    // precede the needle.
    const size_t start = bol == std::string::npos ? 0 : bol + 1;
    const std::string prefix = text.substr(start, at - start);
    EXPECT_NE(prefix.find("[" + level + "] "), std::string::npos) << prefix << needle;
  }
  // This is the start of the match, not its end, so the next search can still find a text further
  // along on the same line.
  return at;
}

TEST_F(UpgradePackage, RealPackagesAreReadCorrectly) {
  for (const auto& [pkg, isSigned] : {std::pair{signed_, true}, std::pair{unsigned_, false}}) {
    auto r = NewRpmReader(pkg, ReadFileOrEmpty(pkg));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto info = r->Metadata();
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->name, "Orvane-Extender-FIPS");
    EXPECT_EQ(info->version, "42.3");
    // The two packages differ in their release, which shows that each reader result belongs to the
    // file just read.
    EXPECT_EQ(info->release, isSigned ? "1" : "2");
    EXPECT_EQ(info->arch, HostArch());
    EXPECT_FALSE(info->has_epoch);
    EXPECT_EQ(*r->MainHeader().String(kTagPayloadCompressor), "zstd");
    EXPECT_EQ(*r->MainHeader().String(kTagPayloadFormat), "cpio");
    EXPECT_EQ(IsSigned(*r), isSigned) << pkg;
  }
}

TEST_F(UpgradePackage, SignedPackageIsCheckedAndUnpacked) {
  const std::string pkg = copy(signed_, "Orvane-Extender-FIPS-42.3-1.rpm");
  StderrCapture cap;
  // The log is compared as text, so the capture encloses just this call and is stopped before its
  // text is read.
  Error err = ExtractRPM(pkg, HostArch(), required(), dest);
  cap.Stop();
  const std::string log = cap.Text();
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log;
  expectUnpacked();

  // The log, in order.
  size_t at = expectLine(log, " Description\n");
  // The description is searched without a level, as this part of the output need not have a log
  // prefix directly before it. Each search begins at the previous match, which is what checks the
  // order.
  at = expectLine(log, "Orvane Extender upgrade test package.\n", at);
  at = expectLine(log, " Encoding\n", at);
  at = expectLine(log, "utf-8\n", at);
  at = expectLine(log, " Compressor\n", at);
  at = expectLine(log, "zstd\n", at);
  at = expectLine(log, " Verifying rpm package integrity\n", at, "INFO");
  at = expectLine(log, " Using rpm --checksig for verification\n", at, "DEBUG");
  // The level 3 is the trace level set in SetUpTestSuite. With a lower one the output of rpmkeys
  // would be missing from the log.
  at = expectLine(log, " Stdout: " + pkg + ":", at, "3");
  at = expectLine(log, "Signature, key ID", at);
  at = expectLine(log, " Stderr: \n", at, "3");
  at = expectLine(log, " Exit code: 0\n", at, "DEBUG");
  at = expectLine(log, " No errors found\n", at, "INFO");
  at = expectLine(log, " Name: Orvane-Extender-FIPS\n", at, "DEBUG");
  at = expectLine(log, "Arch: " + HostArch() + "\n", at);
  expectLine(log, "Version: 42.3\n", at);
  // Absence is checked over the whole log and not from the last position on.
  EXPECT_EQ(log.find("No signature found"), std::string::npos);
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos);
}

TEST_F(UpgradePackage, UnsignedPackageNeedsTheSettingSwitchedOff) {
  const std::string pkg = copy(unsigned_, "unsigned.rpm");
  {
    StderrCapture cap;
    Error err = ExtractRPM(pkg, HostArch(), required(), dest);
    cap.Stop();
    const std::string log = cap.Text();
    // The refusal comes from the package having no signature entry, before rpmkeys is run on it.
    EXPECT_EQ(err.Text(),
              "The Extender requires the RPM to be signed. Upgrade aborted. Please use signed RPMs only and ensure "
              "that your extender-config.toml file is up-to-date");
    expectLine(log, " No signature found\n", 0, "INFO");
    EXPECT_EQ(log.find("Verifying rpm package integrity"), std::string::npos);  // stopped before
    expectNothingUnpacked();
  }
  StderrCapture cap;
  Error err = ExtractRPM(pkg, HostArch(), notRequired(), dest);
  cap.Stop();
  const std::string log = cap.Text();
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log;
  // The same line is logged at the same level as in the refused run. Just the setting decides
  // whether the missing signature ends the upgrade.
  const size_t at = expectLine(log, " No signature found\n", 0, "INFO");
  expectLine(log, "No errors found", at);  // the digests were still checked
  expectUnpacked();
}

TEST_F(UpgradePackage, SignatureByAKeyTheHostDoesNotKnowIsRefused) {
  const std::string pkg = copy(unsigned_, "stranger.rpm");
  // The signature itself is well formed, and what is missing is its key. The package thus passes
  // the search for a signature entry and is refused by rpmkeys.
  ws_->Sign(pkg, RpmWorkspace::kStranger);
  StderrCapture cap;
  Error err = ExtractRPM(pkg, HostArch(), required(), dest);
  cap.Stop();
  const std::string log = cap.Text();
  EXPECT_EQ(err.Text(), "Signature check failed. Upgrade aborted.");
  expectLine(log, "NOKEY");
  expectLine(log, "Exit code: 1\n");
  expectNothingUnpacked();
}

TEST_F(UpgradePackage, CorruptedPayloadIsRefusedBeforeAnythingIsUnpacked) {
  // gzip: libarchive would unpack a damaged stream up to the damage.
  std::string gz = ws_->Build({.release = "3", .payload = "w9.gzdio"});
  // The unsigned round shows that the digests are enforced even when no signature is required. The
  // copy in each round starts from the undamaged package.
  for (const bool sign : {true, false}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    const std::string pkg = copy(gz, "corrupt.rpm");
    if (sign) ws_->Sign(pkg);
    std::string bytes = ReadFileOrEmpty(pkg);
    auto r = NewRpmReader(pkg, bytes);
    ASSERT_TRUE(r.ok());
    // The payload is the last part of the file, so its start is the file size minus the payload
    // size.
    const size_t payloadAt = bytes.size() - r->Payload().size();
    // Changes 8 bytes in the middle of the payload. XOR with a value other than zero is certain to
    // change each of them, and the headers stay intact.
    for (size_t i = payloadAt + r->Payload().size() / 2; i < payloadAt + r->Payload().size() / 2 + 8; ++i) {
      bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    }
    // Written after the signing, so the signature still matches the header and the damage shows in
    // the payload digest.
    WriteFileWithDirs(pkg, bytes);
    StderrCapture cap;
    Error err = ExtractRPM(pkg, HostArch(), sign ? required() : notRequired(), dest);
    cap.Stop();
    const std::string log = cap.Text();
    EXPECT_EQ(err.Text(), "Signature check failed. Upgrade aborted.");
    expectLine(log, "digest: BAD");
    expectNothingUnpacked();
  }
}

TEST_F(UpgradePackage, AnyOutputOnStandardErrorRefusesEvenWithExitStatusZero) {
  // A broken line in the user's rpm macros: rpm complains on standard error
  // and still checks the package with exit status 0.
  testsupport::TempDir home2;
  // The workspace's own macros are kept and one bad line is added, so the complaint is the one
  // thing that differs from a normal run.
  WriteFileWithDirs(home2.file(".rpmmacros"), ws_->Macros() + "%1bad value\n");
  const std::string pkg = copy(signed_, "checked.rpm");
  ::setenv("HOME", home2.path().c_str(), 1);
  // Runs rpmkeys directly, with HOME already changed, to record how it behaves by itself. The
  // assertions on this result below separate a changed rpm from a fault in the extraction.
  const auto direct = misc::RunProcess({"rpmkeys", "--checksig", "--nosignature", pkg});
  StderrCapture cap;
  Error err = ExtractRPM(pkg, HostArch(), notRequired(), dest);
  // with a signature required the keys' import meets the complaint first
  Error withKeys = ExtractRPM(pkg, HostArch(), required(), dest);
  cap.Stop();
  const std::string log = cap.Text();
  ::setenv("HOME", ws_->Home().c_str(), 1);
  // HOME is restored before this point, because a failing ASSERT leaves the test at once and later
  // tests would inherit the broken macros.
  ASSERT_EQ(direct.exit_code, 0) << "rpm no longer behaves as this test assumes";
  ASSERT_FALSE(direct.stderr_text.empty());
  // The message names the file without its directory.
  EXPECT_EQ(err.Text(), "Failed to verify file checked.rpm. Upgrade aborted.");
  EXPECT_EQ(withKeys.Text(), "Cannot import the signing keys of " + ws_->KeysFile() + ". Upgrade aborted.");
  const size_t at = expectLine(log, " Stderr: error: " + home2.path() + "/.rpmmacros: line", 0, "3");
  // The complaint is logged twice, first as traced output and then as an error. Starting at the
  // end of the traced line keeps the search from finding that line again.
  expectLine(log, " error: " + home2.path() + "/.rpmmacros: line", log.find('\n', at), "ERROR");
  expectLine(log, "Macro %1bad has illegal name");
  // Output on standard error ends the check before the exit code is logged, so the zero status
  // cannot rescue the package.
  EXPECT_EQ(log.find("Exit code:"), std::string::npos);
  expectNothingUnpacked();
}

TEST_F(UpgradePackage, MissingRpmProgramFailsTheCheck) {
  const std::string pkg = copy(unsigned_, "norpm.rpm");
  // Copied into a string of its own, as the pointer from getenv may no longer be valid once the
  // variable is set again. An unset PATH becomes an empty string.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  testsupport::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  StderrCapture cap;
  Error err = ExtractRPM(pkg, HostArch(), notRequired(), dest);
  // With a signature required the keys are imported first, and that already needs the missing
  // program, so the message differs from the one above.
  Error withKeys = ExtractRPM(copy(signed_, "norpm-signed.rpm"), HostArch(), required(), dest);
  cap.Stop();
  const std::string log = cap.Text();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(err.Text(), "Signature check failed. Upgrade aborted.");
  EXPECT_EQ(withKeys.Text(), "Cannot import the signing keys of " + ws_->KeysFile() + ". Upgrade aborted.");
  expectLine(log, " exec: \"rpmkeys\": executable file not found in $PATH\n", 0, "ERROR");
  // A program that could not be started has no exit status of its own and is logged as -1.
  expectLine(log, " Exit code: -1\n", 0, "DEBUG");
  expectNothingUnpacked();
}

// The bytes of package `bytes` with one more entry in its signature header
// (after the others, its data at the end of the store).
std::string withSignatureEntry(const std::string& bytes, int32_t tag, const std::string& data) {
  using namespace testing::rpmbytes;
  // Reads a big-endian 32-bit number. The casts to unsigned char matter where char is signed: a
  // byte such as 0x80 would otherwise set all the higher bits.
  auto get32 = [&](size_t at) {
    return static_cast<uint32_t>(
        static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
        static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
  };
  // The signature header follows the lead, which is 96 bytes long.
  const size_t sig = 96;
  const uint32_t nindex = get32(sig + 8), hsize = get32(sig + 12);
  // An introduction of 16 bytes precedes the index, and each index entry takes 16 bytes. With 5
  // entries and 100 bytes of data the index is at 112, the store at 192 and its end at 292.
  const size_t indexAt = sig + 16, storeAt = indexAt + 16 * size_t{nindex};
  // Rounds up to the next multiple of 8, so 292 becomes 296, and an end that is already aligned
  // gets no padding. File offsets can be used for this because 96 is itself a multiple of 8.
  const size_t end = storeAt + hsize, padded = end + (8 - end % 8) % 8;
  // The first 8 bytes are kept, while the entry count and the data size grow to cover the
  // addition.
  std::string h = bytes.substr(sig, 8) + be32(nindex + 1) + be32(hsize + static_cast<uint32_t>(data.size()));
  h += bytes.substr(indexAt, 16 * size_t{nindex});
  // The order is tag, type, offset and count. Type 7 is binary, whose count is its length in
  // bytes, and the old data size is the offset at which the new data begin.
  h += be32(static_cast<uint32_t>(tag)) + be32(7) + be32(hsize) + be32(static_cast<uint32_t>(data.size()));
  // Offsets in the index count from the start of the store. The old entries stay right although
  // the store moves by 16 bytes, as long as the new data come last.
  h += bytes.substr(storeAt, hsize) + data;
  // The longer header is padded afresh, and everything from the main header on is copied
  // unchanged.
  return bytes.substr(0, sig) + pad8(h) + bytes.substr(padded);
}

// What the check makes of packages signed, or seemingly signed, in every
// way, with a signature required and the run's signing key trusted.
TEST_F(UpgradePackage, OnlyASignatureVerifiedWithATrustedKeyPasses) {
  const std::string requiresSigned =
      "The Extender requires the RPM to be signed. Upgrade aborted. Please use signed RPMs only and ensure that "
      "your extender-config.toml file is up-to-date";
  const std::string failed = "Signature check failed. Upgrade aborted.";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // turns an unsigned package into the case
    std::string error;                             // empty: accepted
    std::string logged;                            // a text the log must hold
  };
  // The junk entries have a tag and type that count as a signature, so these packages get past the
  // first check and must be refused by rpmkeys. The table is built inside the test because its
  // functions use ws_, which exists once the suite is set up.
  const std::vector<Case> cases = {
      {"unsigned", [](const std::string&) {}, requiresSigned, "No signature found"},
      {"junk PGP5 entry (tag 1006)",
       [](const std::string& p) {
         WriteFileWithDirs(p, withSignatureEntry(ReadFileOrEmpty(p), kSigTagPGP5, std::string(64, '\x5a')));
       },
       failed, "RSA signature: NOTFOUND"},
      {"junk RSA header entry (tag 268)",
       [](const std::string& p) {
         WriteFileWithDirs(p, withSignatureEntry(ReadFileOrEmpty(p), kSigTagRSAHeader, std::string(64, '\x5a')));
       },
       failed, "Exit code: 1"},
      {"header and payload signatures (1002, 268) by an unknown key",
       [](const std::string& p) { ws_->Sign(p, RpmWorkspace::kStranger, /*rpmv3=*/true); }, failed, "NOKEY"},
      {"header signature by an unknown key",
       [](const std::string& p) { ws_->Sign(p, RpmWorkspace::kStranger, /*rpmv3=*/false); }, failed, "NOKEY"},
      {"signed the default way (header signature only)",
       [](const std::string& p) { ws_->Sign(p, RpmWorkspace::kSigner, /*rpmv3=*/false); }, "",
       "Header V4 RSA/SHA512 Signature, key ID"},
      {"signed with --rpmv3", [](const std::string& p) { ws_->Sign(p, RpmWorkspace::kSigner, /*rpmv3=*/true); }, "",
       "No errors found"},
      {"payload changed after signing",
       [](const std::string& p) {
         // The order matters: signing after the change would cover the changed package. This
         // signature is in the header only, so the altered payload byte is caught by its digest.
         ws_->Sign(p, RpmWorkspace::kSigner, /*rpmv3=*/false);
         std::string b = ReadFileOrEmpty(p);
         b[b.size() - 40] = static_cast<char>(b[b.size() - 40] ^ 0x01);
         WriteFileWithDirs(p, b);
       },
       failed, "digest: BAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied in each round, since the files of an accepted case would make the check for an empty
    // destination fail in the next one.
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string pkg = copy(unsigned_, "case.rpm");
    c.make(pkg);
    StderrCapture cap;
    Error err = ExtractRPM(pkg, HostArch(), required(), dest);
    cap.Stop();
    // A successful result has an empty text, so one comparison covers accepted and refused cases.
    EXPECT_EQ(err.Text(), c.error);
    expectLine(cap.Text(), c.logged);
    if (c.error.empty()) {
      expectUnpacked();
    } else {
      expectNothingUnpacked();
    }
  }
}

TEST_F(UpgradePackage, TheSigningKeysFileDecidesWhichKeysAreTrusted) {
  // Two copies of the same unsigned package, each signed with one of the two keys, so their
  // signatures are what sets them apart.
  const std::string byStranger = copy(unsigned_, "stranger.rpm");
  ws_->Sign(byStranger, RpmWorkspace::kStranger, /*rpmv3=*/false);
  const std::string bySigner = copy(unsigned_, "signer.rpm");
  ws_->Sign(bySigner, RpmWorkspace::kSigner, /*rpmv3=*/false);

  // Both keys in one armoured block, the trusted one second; and each key in
  // a block of its own.
  const auto both = testsupport::MustRun(
      {"gpg", "--batch", "--export", "--armor", RpmWorkspace::kStranger, RpmWorkspace::kSigner});
  const std::string oneBlock = root.file("one-block.asc");
  WriteFileWithDirs(oneBlock, both.stdout_text);
  const std::string twoBlocks = root.file("two-blocks.asc");
  WriteFileWithDirs(
      twoBlocks, testsupport::MustRun({"gpg", "--batch", "--export", "--armor", RpmWorkspace::kStranger}).stdout_text +
                     ReadFileOrEmpty(ws_->KeysFile()));
  // Both packages must pass with both files. A check that imported just the first key or the first
  // block would refuse one of them.
  for (const std::string& keys : {oneBlock, twoBlocks}) {
    SCOPED_TRACE(keys);
    for (const std::string& pkg : {byStranger, bySigner}) {
      fs::remove_all(dest);
      fs::create_directories(dest);
      EXPECT_TRUE(ExtractRPM(pkg, HostArch(), {true, keys}, dest).ok()) << pkg;
    }
  }

  // Only the stranger's key: the signer's package is the stranger now.
  const std::string strangerOnly = root.file("stranger.asc");
  WriteFileWithDirs(
      strangerOnly,
      testsupport::MustRun({"gpg", "--batch", "--export", "--armor", RpmWorkspace::kStranger}).stdout_text);
  // The last round of the loop has unpacked a package. Without this step the final check for an
  // empty destination would fail.
  fs::remove_all(dest);
  fs::create_directories(dest);
  EXPECT_EQ(ExtractRPM(bySigner, HostArch(), {true, strangerOnly}, dest).Text(),
            "Signature check failed. Upgrade aborted.");

  // No keys at all: a missing file, a file without a key.
  const std::string noKey = root.file("nokey.asc");
  WriteFileWithDirs(noKey, "not a key\n");
  StderrCapture cap;
  Error missing = ExtractRPM(bySigner, HostArch(), {true, root.file("missing.asc")}, dest);
  Error garbage = ExtractRPM(bySigner, HostArch(), {true, noKey}, dest);
  cap.Stop();
  // The returned message leaves out the reason given by the system, which goes to the log instead.
  EXPECT_EQ(missing.Text(), "Cannot read the signing keys file " + root.file("missing.asc") + ". Upgrade aborted.");
  expectLine(cap.Text(),
             "Cannot read the signing keys file: open " + root.file("missing.asc") + ": no such file or directory\n", 0,
             "ERROR");
  EXPECT_EQ(garbage.Text(), "Cannot import the signing keys of " + noKey + ". Upgrade aborted.");
  // Covers the refusals since the destination was last emptied: the wrong key, the missing file
  // and the file without a key.
  expectNothingUnpacked();
}

TEST_F(UpgradePackage, IdentityChecks) {
  struct Case {
    const char* name;
    RpmRecipe recipe;
    std::string arch;   // host architecture passed in; empty: the real one
    std::string error;  // empty: accepted
  };
  const std::string host = HostArch();
  // The version is judged by its first component as a number: 36.9 is refused because 36 is below
  // 37, and 100.1 passes although it would sort before 37 as text. A first component that is not a
  // number, as in r36.9, is let through.
  const std::vector<Case> cases = {
      {"other package name",
       {.name = "Orvane-Extender"},
       "",
       "Invalid package type. Orvane-Extender-FIPS rpm required. Upgrade aborted."},
      {"noarch package",
       {.buildArch = "noarch"},
       "",
       "Invalid CPU architecture, RPM for " + host + " required. Upgrade aborted."},
      {"host of another architecture",
       {},
       "aarch64",
       "Invalid CPU architecture, RPM for aarch64 required. Upgrade aborted."},
      {"version 36.9",
       {.version = "36.9"},
       "",
       "Invalid Extender version 36.9. Version 37 or above is required. Upgrade aborted."},
      {"version 36",
       {.version = "36"},
       "",
       "Invalid Extender version 36. Version 37 or above is required. Upgrade aborted."},
      {"version 37.0", {.version = "37.0"}, "", ""},
      {"version 100.1", {.version = "100.1"}, "", ""},
      {"first component not a number", {.version = "r36.9"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string pkg = ws_->Build(c.recipe);
    // The packages are built without a signature, so the policy must not require one. Otherwise
    // the missing signature could hide the identity error under test.
    Error err = ExtractRPM(pkg, c.arch.empty() ? host : c.arch, notRequired(), dest);
    EXPECT_EQ(err.Text(), c.error);
    if (c.error.empty()) {
      expectUnpacked(c.recipe.version);
    } else {
      expectNothingUnpacked();
    }
  }
}

TEST_F(UpgradePackage, EveryPayloadCompressionIsUnpacked) {
  struct Case {
    std::string payload, compressor;
  };
  // The first value is the payload setting handed to rpmbuild, the second the compressor name
  // expected in the package's header and so in the log.
  const Case cases[] = {
      {"w9.gzdio", "gzip"}, {"w6.xzdio", "xz"}, {"w19.zstdio", "zstd"}, {"w9.bzdio", "bzip2"}, {"w6.lzdio", "lzma"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compressor);
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string pkg = ws_->Build({.payload = c.payload});
    StderrCapture cap;
    Error err = ExtractRPM(pkg, HostArch(), notRequired(), dest);
    cap.Stop();
    const std::string log = cap.Text();
    ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log;
    // The heading and the value are separate log lines, so the value is searched from the heading
    // on and its level is checked on its own.
    const size_t at = expectLine(log, " Compressor\n", 0, "DEBUG");
    expectLine(log, " " + c.compressor + "\n", at, "DEBUG");
    expectUnpacked();
  }
}

TEST_F(UpgradePackage, PayloadLeadingOutsideTheDirectoryIsRefused) {
  // rpmbuild packages a symbolic link to a directory outside and a file
  // "beneath" it (found through the link at build time).
  const std::string outside = root.file("outside");
  fs::create_directories(outside);
  const std::string pkg = ws_->Build(
      {.release = "4",
       .extraInstall = "ln -s " + outside + " %{buildroot}/opt/x\n" + "echo evil > %{buildroot}/opt/x/evil\n",
       .extraFiles = "/opt/x\n/opt/x/evil\n"});
  // The build wrote this file through the link. It has to go, so that a file found here later can
  // only come from the extraction.
  fs::remove(outside + "/evil");
  ASSERT_TRUE(testing::ListTree(outside).empty());
  StderrCapture cap;
  Error err = ExtractRPM(pkg, HostArch(), notRequired(), dest);
  cap.Stop();
  const std::string log = cap.Text();
  // The link entry is refused for its target, before the file beneath it could be written through
  // it.
  EXPECT_EQ(err.Text(),
            "payload entry \"./opt/x\" is a symbolic link to \"" + outside + "\", outside the destination directory");
  // The log wraps the returned error in a longer sentence, while the caller gets the bare reason.
  expectLine(log, " Failed to extract RPM: " + err.Text() + ". Upgrade aborted.\n", 0, "ERROR");
  EXPECT_TRUE(testing::ListTree(outside).empty());
  expectNothingUnpacked();
}

TEST_F(UpgradePackage, UnreadableFiles) {
  // Not a package at all.
  const std::string garbage = root.file("garbage.rpm");
  // Long enough to pass the length check, so the refusal comes from the first bytes of the lead.
  WriteFileWithDirs(garbage, std::string(4096, 'x'));
  StderrCapture cap1;
  Error err = ExtractRPM(garbage, HostArch(), required(), dest);
  cap1.Stop();
  std::string log = cap1.Text();
  EXPECT_EQ(err.Text(), "RPM extract failed: not an RPM package (bad lead magic). Upgrade aborted.");
  expectLine(log, " Failed to read RPM: not an RPM package (bad lead magic)\n", 0, "ERROR");

  // A real package cut inside its main header.
  const std::string bytes = ReadFileOrEmpty(signed_);
  auto r = NewRpmReader(signed_, bytes);
  ASSERT_TRUE(r.ok());
  const size_t payloadAt = bytes.size() - r->Payload().size();
  const std::string cut = root.file("cut.rpm");
  // Takes away the payload and the last 100 bytes of the main header, whose announced size then
  // reaches past the end of the file.
  WriteFileWithDirs(cut, bytes.substr(0, payloadAt - 100));
  err = ExtractRPM(cut, HostArch(), required(), dest);
  // A search backwards from position 0 succeeds only at the very start, so this tests for a
  // prefix. The offset that follows depends on the built package and is left open.
  EXPECT_EQ(err.Text().rfind("RPM extract failed: main header: truncated header at offset ", 0), 0u) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(". Upgrade aborted."));

  // A package without an architecture tag.
  using namespace testing::rpmbytes;
  const std::string noArch = root.file("noarch.rpm");
  // Both headers are well formed, so the file opens and fails when its metadata are read. It has
  // no signature either, and the error expected below shows that the metadata are read before a
  // signature is demanded.
  WriteFileWithDirs(noArch, lead() + pad8(header({{1000, 4, be32(1), 1, {}}})) +
                                header({{1000, 6, str("Orvane-Extender-FIPS"), 1, {}},
                                        {1001, 6, str("42.3"), 1, {}},
                                        {1002, 6, str("1"), 1, {}}}));
  StderrCapture cap2;
  err = ExtractRPM(noArch, HostArch(), required(), dest);
  cap2.Stop();
  log = cap2.Text();
  EXPECT_EQ(err.Text(), "package architecture: tag 1022 not found");
  expectLine(log, " Failed to read metadata: package architecture: tag 1022 not found. Upgrade aborted.\n", 0, "ERROR");

  // Missing file; a directory.
  StderrCapture cap3;
  err = ExtractRPM(root.file("missing.rpm"), HostArch(), required(), dest);
  cap3.Stop();
  log = cap3.Text();
  EXPECT_EQ(err.Text(), "open " + root.file("missing.rpm") + ": no such file or directory");
  expectLine(
      log, " Failed to open file: open " + root.file("missing.rpm") + ": no such file or directory. Upgrade aborted.\n",
      0, "ERROR");
  // A directory can be opened for reading, so the failure comes with the first read and the
  // message starts with read instead of open.
  err = ExtractRPM(root.path(), HostArch(), required(), dest);
  EXPECT_EQ(err.Text(), "read " + root.path() + ": is a directory");
  expectNothingUnpacked();
}

TEST_F(UpgradePackage, OwnPackageRecipeIsAcceptedAndInstalls) {
  // The agent's package as packaging/rpm builds it, from stand-in binaries.
  const std::string bins = root.file("bins");
  // Scripts stand in for the binaries. Each prints its own text, so the content of an installed
  // file tells where it came from and the agent can be run as a health command later.
  WriteFileWithDirs(bins + "/orvane-extender", "#!/bin/sh\necho agent 43.0\n", 0755);
  WriteFileWithDirs(bins + "/orvane-carrier", "#!/bin/sh\necho carrier 43.0\n", 0755);
  WriteFileWithDirs(bins + "/fips-check", "#!/bin/sh\necho fips\n", 0755);
  // the payload compression the recipe itself leaves to rpmbuild
  const std::string pkg = ws_->BuildOwn(bins, "43.0", "5", /*payload=*/"");
  ASSERT_FALSE(pkg.empty());
  EXPECT_EQ(fs::path(pkg).filename(), "Orvane-Extender-FIPS-43.0-5." + HostArch() + ".rpm");
  ws_->Sign(pkg);

  // The signed package goes through the full check with a signature required, and its version 43.0
  // meets the minimum of 37.
  Error err = ExtractRPM(pkg, HostArch(), required(), dest);
  ASSERT_TRUE(err.ok()) << err.Text();
  const std::string newBin = dest + "/opt/orvane/extender/bin/";
  EXPECT_EQ(ReadFileOrEmpty(newBin + "orvane-extender"), "#!/bin/sh\necho agent 43.0\n");
  EXPECT_TRUE(fs::exists(newBin + "orvane-carrier"));
  EXPECT_TRUE(fs::exists(newBin + "fips-check"));
  // The package brings its own installation script, which is run from the unpacked tree below.
  EXPECT_TRUE(fs::exists(newBin + "orvane-upgrade-install"));
  EXPECT_TRUE(fs::exists(dest + "/usr/lib/systemd/system/orvane-upgrade.path"));

  // The installation step takes it from there.
  const std::string target = root.file("host");
  // An older agent at the place where the new one will go, so the installation has a file to
  // replace.
  WriteFileWithDirs(target + "/opt/orvane/extender/bin/orvane-extender", "#!/bin/sh\necho agent 42.3\n", 0755);
  const std::string tools = root.file("tools");
  WriteFileWithDirs(tools + "/systemctl", testing::kSystemctlStandIn, 0755);
  WriteFileWithDirs(tools + "/state", "inactive\n");
  WriteFileWithDirs(tools + "/pid", "0\n");
  misc::ProcessOptions o;
  o.env = std::vector<std::string>{"PATH=" + tools + ":/usr/bin:/bin",
                                   "ORV_ROOT=" + target,
                                   "ORV_INCOMING_DIR=" + dest,
                                   "ORV_UPGRADE_WAIT=2",
                                   "ORV_HEALTH_DELAY=0",
                                   "ORV_HEALTH_CMD=" + target + "/opt/orvane/extender/bin/orvane-extender"};
  o.timeout = std::chrono::seconds(30);
  const auto r = misc::RunProcess({"/bin/sh", newBin + "orvane-upgrade-install"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(ReadFileOrEmpty(target + "/opt/orvane/extender/bin/orvane-extender"), "#!/bin/sh\necho agent 43.0\n");
  EXPECT_TRUE(fs::exists(target + "/opt/orvane/extender/upgrades/.upgraded"));
  EXPECT_FALSE(fs::exists(target + "/usr"));  // only the agent's own tree is installed
  // The unpacked files are gone after a successful installation, so the directory is ready for the
  // next package.
  EXPECT_TRUE(testing::ListTree(dest).empty());
}

TEST(CheckPackageVersion, FirstComponentRule) {
  struct Case {
    std::string version;
    bool accepted;
  };
  // A version is refused when the text before the first dot is a complete decimal number below 37.
  // Leading zeros and signs count as part of a number, so 036, +36 and -40 are refused. Text that
  // is empty, holds other characters or is too large for the integer type is not taken as a number
  // and passes, even with a minus sign.
  const Case cases[] = {
      {"37", true},
      {"37.0", true},
      {"42.3", true},
      {"100", true},
      {"36.9", false},
      {"36", false},
      {"0.1", false},
      {"036.1", false},
      {"+36.1", false},
      {"-40.1", false},
      {"", true},
      {".5", true},
      {"r36.9", true},
      {"36a.1", true},
      {"3 6", true},
      {"0x24.1", true},
      {"99999999999999999999.1", true},
      {"-99999999999999999999", true},
  };
  for (const auto& c : cases) {
    Error err = checkPackageVersion(c.version);
    EXPECT_EQ(err.ok(), c.accepted) << "\"" << c.version << "\"";
    if (!c.accepted) {
      // The message repeats the version as given, not just the component that was compared.
      EXPECT_EQ(err.Text(),
                "Invalid Extender version " + c.version + ". Version 37 or above is required. Upgrade aborted.");
    }
  }
}

}  // namespace
}  // namespace orv::rpm

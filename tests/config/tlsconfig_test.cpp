// The client TLS configuration built from the "tls." settings as the program
// reads them: which trust anchors it holds, its failures and the connection
// limit.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "typedsettings.hpp"
#include "settings_fixture.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace orv::tlsconfig {
namespace {

using orv::testing::Bodies;
using orv::testing::StderrCapture;
using orv::testing::UseLogEnvironment;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A root of the operating system's trust store, valid for years to come.
const char* const kSystemRoot = "/etc/ssl/certs/ISRG_Root_X1.pem";

// Reads the first certificate of a PEM file. The result is null both when the file cannot be
// opened and when it holds no certificate, so callers test the pointer. The shared pointer owns
// the certificate and frees it with X509_free, which accepts null.
std::shared_ptr<X509> loadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::shared_ptr<X509>(c, X509_free);
}

// Whether `cert` verifies against the trust anchors of `store`.
bool trusted(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediate certificates are passed, so a certificate verifies only if an anchor in the
  // store issued it or it is such an anchor itself.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  // Success is exactly 1; the call can also return a negative value, which a plain truth test
  // would take for success.
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

// Builds each configuration the way the program does: write a settings file, read it, convert it
// to typed settings, then call the library. Three certificates tell the stores apart: a system
// root, a private CA and a leaf that this CA signed. The leaf verifies only where the private CA
// is an anchor, the system root only where the system store is in use.
class TlsConfigTest : public orv::testing::SettingsTest {
 protected:
  // Runs once for the suite, since making keys starts several processes; the tests share the
  // directory.
  static void SetUpTestSuite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-tls-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string.
    certDir_ = ::mkdtemp(tmpl.data());
    // a private CA, an end-entity certificate it signed, and a PEM file
    // without any certificate
    const std::string d = certDir_;
    // The steps are joined with &&, so the first failure gives the non-zero status asserted below.
    // The leaf is signed last because it needs both the CA and its own request. leaf.key and
    // leaf.csr also serve later as PEM files without a certificate.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -subj '/CN=Orvane Test CA' -days 2 -addext basicConstraints=critical,CA:TRUE 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
        " -subj '/CN=server.test' 2>/dev/null"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
        " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certDir_); }

  void SetUp() override {
    // The base class must go first: it creates the settings directory and clears the state that
    // Settings() relies on.
    SettingsTest::SetUp();
    systemRoot_ = loadCert(kSystemRoot);
    // These tests need this root file on the machine; without it they stop here instead of failing
    // later in a less obvious way.
    ASSERT_TRUE(systemRoot_) << kSystemRoot;
    ca_ = loadCert(certDir_ + "/ca.pem");
    leaf_ = loadCert(certDir_ + "/leaf.pem");
    ASSERT_TRUE(ca_ && leaf_);
  }

  // Loads settings whose [tls] table holds `tls` (the console stays on).
  void Settings(const std::string& tls) {
    // `tls` comes last, so its lines fall into the [tls] table. The file is overwritten each time,
    // which lets one test call this repeatedly.
    WriteSettings("site", "[shared]\nsend_regular_events_to_stdout = true\n[tls]\n" + tls);
    config::ReadSettings({"site"});
  }
  // The configuration and the limit of the settings loaded.
  static Result<ClientConfig> FromFile() { return Get(agent::ReadTLSClientSettings()); }
  // Like FromFile, this reads the settings anew on each call, so it reflects the latest
  // Settings().
  static int64_t MaxConnsFromFile() { return GetMaxConnsPerHost(agent::ReadTLSClientSettings()); }

  static inline std::string certDir_;
  std::shared_ptr<X509> systemRoot_, ca_, leaf_;
};

TEST_F(TlsConfigTest, SystemStoreByDefault) {
  Settings("");
  auto c = FromFile();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(trusted(c->Roots.get(), systemRoot_.get()));
  // The private CA is not in the system store. A store that accepted anything would pass the line
  // above but fail here.
  EXPECT_FALSE(trusted(c->Roots.get(), leaf_.get()));
  EXPECT_FALSE(c->InsecureSkipVerify);
  EXPECT_EQ(c->MinVersion, 0x0303);
  EXPECT_EQ(c->Groups, "P-521:X25519:P-384:P-256");
}

TEST_F(TlsConfigTest, BundleReplacesTheSystemStore) {
  Settings("trust_anchors_file = \"" + certDir_ + "/ca.pem\"\n");
  UseLogEnvironment("DEBUG", std::nullopt);
  // Capture starts after the settings are loaded, so the single line expected below comes from
  // building the configuration.
  StderrCapture cap;
  auto c = FromFile();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(trusted(c->Roots.get(), leaf_.get()));
  EXPECT_TRUE(trusted(c->Roots.get(), ca_.get()));
  // Without the append switch the bundle is the whole store, so even a public root is refused.
  EXPECT_FALSE(trusted(c->Roots.get(), systemRoot_.get()));
  EXPECT_THAT(Bodies(cap), ElementsAre(MatchesRegex(R"(\[DEBUG\] tlsconfig\.cpp:[0-9]+ TLS: insecure=false bundle=)" +
                                                    certDir_ + "/ca\\.pem")));
}

TEST_F(TlsConfigTest, BundleAppendedToTheSystemStore) {
  // the bundle may hold other PEM blocks; only certificates count
  const std::string bundle = certDir_ + "/mixed.pem";
  // The private key stands before the certificate, so the reader has to skip a foreign block to
  // reach the CA.
  ASSERT_EQ(std::system(("cat " + certDir_ + "/leaf.key " + certDir_ + "/ca.pem > " + bundle).c_str()), 0);
  Settings("trust_anchors_file = \"" + bundle + "\"\nappend_to_system_trust_anchors = true\n");
  auto c = FromFile();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(trusted(c->Roots.get(), leaf_.get()));
  EXPECT_TRUE(trusted(c->Roots.get(), systemRoot_.get()));
}

TEST_F(TlsConfigTest, UnreadableBundleIsLoggedAndTheSystemStoreKept) {
  const std::string missing = certDir_ + "/no-such-bundle.pem";
  Settings("trust_anchors_file = \"" + missing + "\"\n");
  StderrCapture cap;
  auto c = FromFile();
  // A bundle that cannot be opened is no failure: the error is logged and the system store is
  // used. A bundle that opens but holds no certificate does fail, as the next test shows.
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(trusted(c->Roots.get(), systemRoot_.get()));
  EXPECT_FALSE(trusted(c->Roots.get(), leaf_.get()));
  EXPECT_THAT(Bodies(cap), ElementsAre("[ERROR] Cannot open tls.trust_anchors_file: open " + missing +
                                       ": no such file or directory"));
}

TEST_F(TlsConfigTest, BundleWithoutCertificatesFails) {
  // Appending makes no difference: the call fails even where the system store could have served
  // alone.
  for (const char* append : {"false", "true"}) {
    SCOPED_TRACE(append);
    for (const char* file : {"leaf.key", "leaf.csr"}) {
      Settings("trust_anchors_file = \"" + certDir_ + "/" + file + "\"\nappend_to_system_trust_anchors = " + append +
               "\n");
      auto c = FromFile();
      ASSERT_FALSE(c.ok()) << file;
      EXPECT_EQ(c.error().Text(), "failed to parse cert");
    }
  }
  const std::string empty = certDir_ + "/empty.pem";
  // Opening for writing and closing at once leaves a file of length zero, which fails like one
  // with other PEM blocks.
  std::FILE* f = std::fopen(empty.c_str(), "w");
  std::fclose(f);
  Settings("trust_anchors_file = \"" + empty + "\"\n");
  auto c = FromFile();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "failed to parse cert");
}

TEST_F(TlsConfigTest, InsecureSwitchesVerificationOff) {
  struct Case {
    const char* value;
    bool insecure;
  };
  // The number 1 and the quoted "true" count as true, while "yes" does not and leaves verification
  // on.
  for (const Case& k :
       {Case{"true", true}, Case{"\"true\"", true}, Case{"1", true}, Case{"false", false}, Case{"\"yes\"", false}}) {
    SCOPED_TRACE(k.value);
    Settings(std::string("insecure = ") + k.value + "\n");
    auto c = FromFile();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->InsecureSkipVerify, k.insecure);
  }
  UseLogEnvironment("DEBUG", std::nullopt);
  StderrCapture cap;
  Settings("insecure = true\n");
  // Loading the settings can log under DEBUG as well; clearing the capture leaves only the line
  // from FromFile().
  cap.Clear();
  ASSERT_TRUE(FromFile().ok());
  // The pattern must match the whole line, so nothing may follow "bundle=" when no file is set.
  EXPECT_THAT(Bodies(cap), ElementsAre(MatchesRegex(R"(\[DEBUG\] tlsconfig\.cpp:[0-9]+ TLS: insecure=true bundle=)")));
}

TEST_F(TlsConfigTest, MaxConnsPerHost) {
  Settings("");
  EXPECT_EQ(MaxConnsFromFile(), 64);
  Settings("max_conns_per_host = 10\n");
  UseLogEnvironment(std::nullopt, "5");
  StderrCapture cap;
  EXPECT_EQ(MaxConnsFromFile(), 10);
  // The limit is logged at level 5, which the second argument of UseLogEnvironment turned on
  // above.
  EXPECT_THAT(Bodies(cap), ElementsAre("[5] Max conns per host: 10"));
  Settings("max_conns_per_host = 0\n");  // present: no default
  EXPECT_EQ(MaxConnsFromFile(), 0);
}

}  // namespace
}  // namespace orv::tlsconfig

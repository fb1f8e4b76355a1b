// -check-config's checks: each mistake an operator makes, on top of a clean
// settings file, is found and reported on its own line; and the list of known
// keys is the list of keys in the example settings files.
#include "checkconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "certs.hpp"
#include "config/config.hpp"
#include "config/keys.hpp"
#include "testsupport.hpp"

namespace orv::agent {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// Writes settings files, runs the checker over them and compares the problem lines it returns. For
// each test the fixture prepares good, expired and unusable files in a temporary directory; a test
// adds its lines to a clean text, which is then saved and checked. A table covers single mistakes,
// further tests cover several at once and unreadable files, and the last compares the known keys
// with the example settings. The helper here quotes a value for TOML and escapes its newlines, so
// that a PEM certificate takes one line and the expected line numbers hold.
std::string tomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// Fixture whose files differ in one respect each, so that a case can point a setting at exactly
// the defect it needs. The files live in a directory of the test's own.
class CheckConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testsupport::NewCert("Settings CA", caKey_.get(), nullptr, nullptr, true, -1, 30);
    // Both ends of the validity lie in the past. The key is shared with the valid CA, as only name
    // and dates matter to these tests.
    expiredCa_ = testsupport::NewCert("Old CA", caKey_.get(), nullptr, nullptr, true, -60, -1);
    WriteFile(dir_.file("anchors.pem"), testsupport::CertPEM(ca_.get()));
    WriteFile(dir_.file("empty.pem"), "no certificates here\n");
    auto leafKey = testsupport::NewKey();
    // The issuer is the valid CA, so the leaf's own dates are all that can be reported.
    auto expiredLeaf = testsupport::NewCert("gw-1", leafKey.get(), ca_.get(), caKey_.get(), false, -30, -1);
    WriteFile(dir_.file("expired.crt"), testsupport::CertPEM(expiredLeaf.get()));
    // Reading a directory fails even for root, whom a file without read permission would not stop.
    fs::create_directories(dir_.file("a-directory"));
  }

  // A clean Extender settings file, plus `extra` lines.
  std::string settings(const std::string& extra, bool withName = true) const {
    std::string s = withName ? "extender_name = \"GW-1\"\n" : "";
    // No service is enabled here, so a case that expects no problem has to enable one itself. The
    // gw-1 files named below are not created either, and the clean cases show that their absence
    // is not reported.
    s += "auth_credentials_client_id = \"id\"\n"
         "API_CA_CRT = " +
         tomlString(testsupport::CertPEM(ca_.get())) +
         "\n"
         "orvane_public_endpoint = \"https://server.example\"\n"
         "certificate_file = \"" +
         dir_.file("gw-1.crt") +
         "\"\n"
         "private_key_file = \"" +
         dir_.file("gw-1.key") + "\"\n" + extra;
    return s;
  }

  std::vector<std::string> check(const std::string& text) {
    // Each call overwrites the same file, so the cases of a loop do not affect each other.
    WriteFile(dir_.file("extender-config.toml"), text, 0600);
    return CheckSettingsFile(dir_.file("extender-config.toml"), false);
  }

  testsupport::TempDir dir_;
  testsupport::Key caKey_ = testsupport::NewKey();
  // Both start empty with the function that frees them, and SetUp fills them in.
  testsupport::Cert ca_{nullptr, X509_free}, expiredCa_{nullptr, X509_free};
};

// One row of the table. The expected text is compared as a prefix, so it can stop before a part
// that varies, such as the date after "expired on ".
struct Mistake {
  std::string name;
  std::string extra;  // added to the clean file (or the whole file, see below)
  std::string found;  // the problem line, after "<path>"; "" for a clean file
};

TEST_F(CheckConfig, FindsEachMistakeOnALineOfItsOwn) {
  // Makes the clean file complete. It comes first in `extra`, because after a table header such as
  // [tls] the key would belong to that table.
  const std::string enabled = "orvane_instance_endpoints = [\"wss://server.example/extender-service\"]\n";
  const Mistake cases[] = {
      {"clean", enabled, ""},
      {"clean, service switches", "orvane_ssh_proxy_enabled = true\n"
                                  "orvane_instance_ssh_proxy_endpoint = \"wss://server.example/ssh-proxy\"\n",
       ""},
      {"bad TOML", enabled + "retry_interval = = 3\n", ":8: "},
      {"misspelled key", enabled + "retry_intervall = 30\n", ":8: unknown key \"retry_intervall\" (did you mean \"retry_interval\"?)"},
      {"key outside its table", enabled + "insecure = true\n", ":8: unknown key \"insecure\" (did you mean \"tls.insecure\"?)"},
      {"misspelled key in a table", enabled + "[tls]\ninsecure_verfy = true\n",
       ":9: unknown key \"tls.insecure_verfy\" (did you mean \"tls.insecure_verify\"?)"},
      {"unknown key", enabled + "colour_scheme = \"dark\"\n", ":8: unknown key \"colour_scheme\"\n"},
      {"endpoint without wss", "orvane_instance_endpoints = [\"https://server.example/extender-service\"]\n",
       ": orvane_instance_endpoints: \"https://server.example/extender-service\" is not a wss:// URL"},
      {"endpoint without scheme", "orvane_extender_service_enabled = true\n"
                                  "orvane_instance_extender_service_endpoint = \"server.example/extender-service\"\n",
       ": orvane_instance_extender_service_endpoint: \"server.example/extender-service\" is not a URL"},
      {"ssh entries are skipped", "orvane_instance_endpoints = [\"ssh://server.example:22\", "
                                  "\"wss://server.example/ssh-proxy\"]\n",
       ""},
      {"no service", "", ": no server service is enabled"},
      {"public endpoint not https", enabled + "orvane_public_endpoint = \"http://server.example\"\n",
       ": orvane_public_endpoint: \"http://server.example\" is not a https:// URL"},
      {"listen address without port", enabled + "orvane_deployment_proxy_enabled = true\n"
                                                "host_deployment_listen_address = \"8443\"\n",
       ": host_deployment_listen_address: \"8443\": "},
      {"listen port out of range", enabled + "orvane_deployment_proxy_enabled = true\n"
                                             "host_deployment_listen_address = \":70000\"\n",
       ": host_deployment_listen_address: \":70000\": invalid port \"70000\""},
      {"metrics on a port alone", enabled + "[metrics]\nlisten_address = \"9464\"\n", ""},
      {"metrics on a host and port", enabled + "[metrics]\nlisten_address = \"[::1]:9464\"\n", ""},
      {"metrics port out of range", enabled + "[metrics]\nlisten_address = \":99999\"\n",
       ": metrics.listen_address: \":99999\": invalid port \"99999\""},
      {"metrics port not a number", enabled + "[metrics]\nlisten_address = \"localhost:http\"\n",
       ": metrics.listen_address: \"localhost:http\": invalid port \"http\""},
      {"metrics IPv6 host without brackets", enabled + "[metrics]\nlisten_address = \"::1:9464\"\n",
       ": metrics.listen_address: \"::1:9464\": an IPv6 host needs brackets"},
      {"bad CIDR", enabled + "target_blacklist = \"10.0.0.0/8, 192.168.1.0/33\"\n",
       ": target_blacklist: invalid CIDR address: 192.168.1.0/33"},
      {"trust anchors missing", enabled + "[tls]\ntrust_anchors_file = \"" + dir_.file("none.pem") + "\"\n",
       ": tls.trust_anchors_file: open " + dir_.file("none.pem") + ": no such file or directory"},
      {"trust anchors without certificates", enabled + "[tls]\ntrust_anchors_file = \"" + dir_.file("empty.pem") + "\"\n",
       ": tls.trust_anchors_file: no PEM certificate in " + dir_.file("empty.pem")},
      {"trust anchors fine", enabled + "[restapi]\nclient_trust_anchors_file = \"" + dir_.file("anchors.pem") + "\"\n",
       ""},
      {"CA text garbage", enabled + "API_CA_CRT = \"not a certificate\"\n", ": API_CA_CRT: no PEM certificate in the value"},
      {"expired CA", enabled + "API_CA_CRT = " + tomlString(testsupport::CertPEM(expiredCa_.get())) + "\n",
       ": API_CA_CRT: certificate 1 (/CN=Old CA) expired on "},
      {"expired certificate", enabled + "certificate_file = \"" + dir_.file("expired.crt") + "\"\n",
       ": certificate_file " + dir_.file("expired.crt") + ": certificate 1 (/CN=gw-1) expired on "},
      {"key not readable", enabled + "private_key_file = \"" + dir_.file("a-directory") + "\"\n",
       ": private_key_file: read " + dir_.file("a-directory") + ": is a directory"},
  };
  for (const Mistake& m : cases) {
    SCOPED_TRACE(m.name);
    std::string text = settings(m.extra);
    // a later assignment of a key the clean file sets: the mistake replaces it
    for (const char* key : {"API_CA_CRT", "orvane_public_endpoint", "certificate_file", "private_key_file"}) {
      // The leading newline ties the match to the start of a line. It works because none of these
      // keys is on the first line, which holds the name.
      const std::string again = "\n" + std::string(key) + " = ";
      // Looks for a second assignment after the first; without one the clean line stays.
      const size_t later = text.find(again, text.find(again) + 1);
      if (later == std::string::npos) continue;
      const size_t first = text.find(again);
      // Removes the clean line with its newline but keeps the newline before it: in "\nab\n" three
      // characters go, starting at index 1. TOML forbids setting a key twice, so leaving the line
      // would produce a syntax error instead of the intended problem. The rest moves up one line,
      // which is harmless as these rows expect no line number.
      text.erase(first + 1, text.find('\n', first + 1) - first);
    }
    const auto problems = check(text);
    const std::string path = dir_.file("extender-config.toml");
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    if (m.found.empty()) {
      EXPECT_EQ(all, "");
    } else {
      // Exactly one line means that a mistake causes no follow-up complaints; stopping here also
      // protects the access to the first element.
      ASSERT_EQ(problems.size(), 1u) << all;
      // The added newline lets a row fix the end of the line: the one for colour_scheme ends in a
      // newline and so proves that no suggestion follows.
      EXPECT_TRUE((problems[0] + "\n").starts_with(path + m.found)) << problems[0];
    }
  }
}

TEST_F(CheckConfig, ReportsEveryProblemOfAFile) {
  // Five separate problems: the missing name, two bad endpoints, a misspelled key and a bad CIDR.
  // Although neither endpoint is usable, the count leaves no room for a sixth line about no
  // service being enabled.
  const auto problems = check(settings("orvane_instance_endpoints = [\"http://a\", \"b\"]\nretry_intervall = 3\n"
                                       "target_blacklist = \"x\"\n",
                                       false));
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  ASSERT_EQ(problems.size(), 5u) << all;
  // The texts are searched for in the joined output, so the order of the lines is not fixed.
  EXPECT_NE(all.find("unknown key \"retry_intervall\""), std::string::npos);
  EXPECT_NE(all.find("\"http://a\" is not a wss:// URL"), std::string::npos);
  EXPECT_NE(all.find("\"b\" is not a URL"), std::string::npos);
  EXPECT_NE(all.find("extender_name is not set"), std::string::npos);
  EXPECT_NE(all.find("target_blacklist: invalid CIDR address: x"), std::string::npos);
}

TEST_F(CheckConfig, UnreadableFilesSayWhy) {
  const std::string path = dir_.file("a-directory");
  // Comparing the whole list shows that an unreadable file gives this one line and no complaints
  // about missing settings.
  EXPECT_EQ(CheckSettingsFile(path, false),
            std::vector<std::string>{path + ": cannot read the settings file: read " + path + ": is a directory"});
  const std::string missing = dir_.file("missing.toml");
  EXPECT_EQ(CheckSettingsFile(missing, false),
            std::vector<std::string>{missing + ": cannot read the settings file: no such file or directory"});
}

// The keys of the example settings files (commented-out ones included), as
// the check knows them.
std::set<std::string> exampleKeys(const std::string& variant) {
  // If the file cannot be opened, the loop reads nothing and the set stays empty, which the size
  // checks in the test below catch.
  std::ifstream in(testsupport::SourceDir() + "/packaging/etc/" + variant + "-config.toml.example");
  std::set<std::string> keys;
  std::string table;
  // A key may follow a # directly, as in "#name = ", but not after a blank, which keeps ordinary
  // comment text out. A table header counts only when it is not commented out.
  const std::regex tableRe(R"(^\[([A-Za-z_]+)\])"), keyRe(R"(^#?([A-Za-z_][A-Za-z_0-9]*) = )");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, tableRe)) {
      // The prefix applies until the next header: after [tls], the key insecure is stored as
      // "tls.insecure". Keys above the first header get none.
      table = std::string(m[1]) + ".";
    } else if (std::regex_search(line, m, keyRe)) {
      std::string k = table + std::string(m[1]);
      // Lower case is the form of the known list, so API_CA_CRT becomes api_ca_crt. The cast is
      // needed because tolower is undefined for negative char values.
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      keys.insert(k);
    }
  }
  return keys;
}

TEST(KnownKeys, AreTheKeysOfTheExampleSettings) {
  std::set<std::string> examples = exampleKeys("extender");
  const auto carrier = exampleKeys("carrier");
  // Minimum sizes, so that a missing example file or a pattern that no longer matches is noticed
  // for each variant before the two sets are merged.
  EXPECT_GT(examples.size(), 40u);
  EXPECT_GT(carrier.size(), 40u);
  examples.insert(carrier.begin(), carrier.end());
  const auto& known = config::KnownKeys();
  // Equality works in both directions: a key added to an example must be added to the list, and a
  // key in the list must appear in at least one example.
  EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), examples);
  // The set comparison above loses the order of the list, so it is checked separately.
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  // Lookup ignores case, since the list itself holds only lower-case names.
  EXPECT_TRUE(config::IsKnownKey("API_CA_CRT"));
  EXPECT_TRUE(config::IsKnownKey("tls.cipherSuites"));
  // A table's name alone is not a key.
  EXPECT_FALSE(config::IsKnownKey("tls"));
}

}  // namespace
}  // namespace orv::agent

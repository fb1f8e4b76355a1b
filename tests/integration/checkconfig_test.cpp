// -check-config's checks: each mistake an operator makes, on top of a clean
// settings file, is found and reported on its own line; and the list of known
// keys is the list of keys in the example settings files.
#include "checkconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Runs `CheckSettingsFile` on settings files written to a temporary directory and compares the
// problem lines it returns with the expected ones. The `CheckConfig` fixture makes the
// certificates, `settings` builds a clean text around them, and `check` writes that text and
// returns the problems. Tables of cases then add one mistake, or one owner and mode, to the clean
// state at a time. The `KnownKeys` tests go another way: they read the example settings files from
// the source tree and compare their keys and value types with the tables in `config`.
std::string tomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A raw newline is not allowed in a basic TOML string, so it is written as the two characters
    // \n. This also keeps a whole PEM text on one line of the file, which the line numbers
    // expected below depend on.
    if (c == '\n') {
      out += "\\n";
    } else {
      // A quote would end the string early and a backslash would start an escape, so each gets a
      // backslash in front: a"b becomes "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// Each test gets a fresh directory and fresh certificates. `gw-1.crt` and `gw-1.key` are named by
// the settings but not written here, and the clean case still expects no problem, so their absence
// alone is not reported.
class CheckConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testsupport::NewCert("Settings CA", caKey_.get(), nullptr, nullptr, true, -1, 30);
    // Same key as the good CA, but a validity that ended before now, so expiry is the only thing
    // wrong with it.
    expiredCa_ = testsupport::NewCert("Old CA", caKey_.get(), nullptr, nullptr, true, -60, -1);
    WriteFile(dir_.file("anchors.pem"), testsupport::CertPEM(ca_.get()));
    WriteFile(dir_.file("empty.pem"), "no certificates here\n");
    auto leafKey = testsupport::NewKey();
    // Properly issued by the good CA and already past its end, for the expired `certificate_file`
    // case.
    auto expiredLeaf = testsupport::NewCert("gw-1", leafKey.get(), ca_.get(), caKey_.get(), false, -30, -1);
    WriteFile(dir_.file("expired.crt"), testsupport::CertPEM(expiredLeaf.get()));
    // A path that exists but cannot be read as a file, used for the "is a directory" messages.
    fs::create_directories(dir_.file("a-directory"));
  }

  // A clean Extender settings file, plus `extra` lines.
  std::string settings(const std::string& extra, bool withName = true) const {
    std::string s = withName ? "extender_name = \"GW-1\"\n" : "";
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
    // The path is the same on each call, so a new text replaces the previous one, and tests can
    // build the expected lines from that path.
    WriteFile(dir_.file("extender-config.toml"), text, 0600);
    return CheckSettingsFile(dir_.file("extender-config.toml"), false);
  }

  testsupport::TempDir dir_;
  testsupport::Key caKey_ = testsupport::NewKey();
  // Both start empty and are filled in `SetUp`; the deleter has to be named here because the
  // holder takes it as a value.
  testsupport::Cert ca_{nullptr, X509_free}, expiredCa_{nullptr, X509_free};
};

// One row of the table below. `found` is compared as a prefix of the problem line with a newline
// appended. A `found` that ends in a newline thus pins the whole line, while a shorter one leaves
// out text that varies, such as an expiry date or the parser's wording.
struct Mistake {
  std::string name;
  std::string extra;  // added to the clean file (or the whole file, see below)
  std::string found;  // the problem line, after "<path>"; "" for a clean file
};

// For each row, builds the file, runs the check and expects either no problem or exactly one. Rows
// that expect nothing matter as much as the others: they fix which unusual spellings are accepted,
// such as the number 1 for a boolean or 30.0 for an integer.
TEST_F(CheckConfig, FindsEachMistakeOnALineOfItsOwn) {
  const std::string enabled = "orvane_instance_endpoints = [\"wss://server.example/extender-service\"]\n";
  const Mistake cases[] = {
      {"clean", enabled, ""},
      {"clean, service switches",
       "orvane_ssh_proxy_enabled = true\n"
       "orvane_instance_ssh_proxy_endpoint = \"wss://server.example/ssh-proxy\"\n",
       ""},
      {"bad TOML", enabled + "retry_interval = = 3\n", ":8: "},
      {"misspelled key", enabled + "retry_intervall = 30\n",
       ":8: unknown key \"retry_intervall\" (did you mean \"retry_interval\"?)"},
      {"key outside its table", enabled + "insecure = true\n",
       ":8: unknown key \"insecure\" (did you mean \"tls.insecure\"?)"},
      {"misspelled key in a table", enabled + "[tls]\ninsecure_verfy = true\n",
       ":9: unknown key \"tls.insecure_verfy\" (did you mean \"tls.insecure_verify\"?)"},
      {"unknown key", enabled + "colour_scheme = \"dark\"\n", ":8: unknown key \"colour_scheme\"\n"},
      {"endpoint without wss", "orvane_instance_endpoints = [\"https://server.example/extender-service\"]\n",
       ": orvane_instance_endpoints: \"https://server.example/extender-service\" is not a wss:// URL"},
      {"endpoint without scheme",
       "orvane_extender_service_enabled = true\n"
       "orvane_instance_extender_service_endpoint = \"server.example/extender-service\"\n",
       ": orvane_instance_extender_service_endpoint: \"server.example/extender-service\" is not a URL"},
      {"ssh entries are skipped",
       "orvane_instance_endpoints = [\"ssh://server.example:22\", "
       "\"wss://server.example/ssh-proxy\"]\n",
       ""},
      {"no service", "", ": no server service is enabled"},
      {"public endpoint not https", enabled + "orvane_public_endpoint = \"http://server.example\"\n",
       ": orvane_public_endpoint: \"http://server.example\" is not a https:// URL"},
      {"listen address without port",
       enabled + "orvane_deployment_proxy_enabled = true\n"
                 "host_deployment_listen_address = \"8443\"\n",
       ": host_deployment_listen_address: \"8443\": "},
      {"listen port out of range",
       enabled + "orvane_deployment_proxy_enabled = true\n"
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
      {"trust anchors without certificates",
       enabled + "[tls]\ntrust_anchors_file = \"" + dir_.file("empty.pem") + "\"\n",
       ": tls.trust_anchors_file: no PEM certificate in " + dir_.file("empty.pem")},
      {"trust anchors fine", enabled + "[restapi]\nclient_trust_anchors_file = \"" + dir_.file("anchors.pem") + "\"\n",
       ""},
      {"CA text garbage", enabled + "API_CA_CRT = \"not a certificate\"\n",
       ": API_CA_CRT: no PEM certificate in the value"},
      {"expired CA", enabled + "API_CA_CRT = " + tomlString(testsupport::CertPEM(expiredCa_.get())) + "\n",
       ": API_CA_CRT: certificate 1 (/CN=Old CA) expired on "},
      {"expired certificate", enabled + "certificate_file = \"" + dir_.file("expired.crt") + "\"\n",
       ": certificate_file " + dir_.file("expired.crt") + ": certificate 1 (/CN=gw-1) expired on "},
      {"key not readable", enabled + "private_key_file = \"" + dir_.file("a-directory") + "\"\n",
       ": private_key_file: read " + dir_.file("a-directory") + ": is a directory"},
      // values of another type: reported where the agent reads them otherwise
      {"boolean as a word", enabled + "allow_connect_to_loopback = \"yes\"\n",
       ":8: allow_connect_to_loopback: expected a boolean (true or false), found a string; the agent reads it as "
       "false\n"},
      {"boolean as a table", enabled + "allow_connect_to_loopback = { on = true }\n",
       ":8: allow_connect_to_loopback: expected a boolean (true or false), found a table; the agent reads it as "
       "false\n"},
      {"boolean as a date", enabled + "[shared]\nsend_regular_events_to_stdout = 2024-01-01\n",
       ":9: shared.send_regular_events_to_stdout: expected a boolean (true or false), found a date or time; the agent "
       "reads it as false\n"},
      {"boolean as text the agent reads", enabled + "allow_connect_to_loopback = \"true\"\n", ""},
      {"boolean as a number", enabled + "allow_connect_to_loopback = 1\n", ""},
      {"integer with a unit", enabled + "retry_interval = \"30s\"\n",
       ":8: retry_interval: expected an integer, found a string; the agent reads it as 0\n"},
      {"integer with a fraction", enabled + "retry_interval = 1.5\n",
       ":8: retry_interval: expected an integer, found a floating-point number; the agent reads it as 1\n"},
      {"integer as a boolean", enabled + "[tls]\nmax_conns_per_host = true\n",
       ":9: tls.max_conns_per_host: expected an integer, found a boolean; the agent reads it as 1\n"},
      {"integer as text the agent reads", enabled + "retry_interval = \"30\"\n", ""},
      {"integer as a whole float", enabled + "retry_interval = 30.0\n", ""},
      {"string as a list", enabled + "target_blacklist = [\"10.0.0.0/8\"]\n",
       ":8: target_blacklist: expected a string, found an array; the agent reads it as an empty string\n"},
      {"string as a number", enabled + "[tls]\nminVersion = 1.3\n", ""},
      {"list as one string", enabled + "verify_disk_mounts = \"/:5GB /var:1GB\"\n", ""},
      {"list as a number", enabled + "verify_disk_mounts = 5\n",
       ":8: verify_disk_mounts: expected a list of strings, found an integer; the agent reads it as an empty list\n"},
      {"list with a table", enabled + "verify_disk_mounts = [\"/:5GB\", { path = \"/var\" }]\n",
       ":8: verify_disk_mounts: entry 2: expected a string, found a table; the agent reads it as an empty string\n"},
      {"key in another letter case", enabled + "Allow_Connect_To_Loopback = \"on\"\n",
       ":8: Allow_Connect_To_Loopback: expected a boolean (true or false), found a string; the agent reads it as "
       "false\n"},
  };
  for (const Mistake& m : cases) {
    SCOPED_TRACE(m.name);
    std::string text = settings(m.extra);
    // a later assignment of a key the clean file sets: the mistake replaces it
    for (const char* key : {"API_CA_CRT", "orvane_public_endpoint", "certificate_file", "private_key_file"}) {
      const std::string again = "\n" + std::string(key) + " = ";
      // Looks for a second assignment of the key, starting just past the first. Finding none means
      // the row left this key alone.
      const size_t later = text.find(again, text.find(again) + 1);
      if (later == std::string::npos) continue;
      const size_t first = text.find(again);
      // Removes the first assignment with its newline, because TOML rejects a key that is set
      // twice and the row would then report that instead. The lines below move up by one, which is
      // harmless here as the rows that replace one of these keys expect messages without a line
      // number.
      text.erase(first + 1, text.find('\n', first + 1) - first);
    }
    const auto problems = check(text);
    const std::string path = dir_.file("extender-config.toml");
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    // Comparing the joined text rather than the count makes a failure print the unexpected
    // problems.
    if (m.found.empty()) {
      EXPECT_EQ(all, "");
    } else {
      // Exactly one problem: a mistake must not cause follow-up reports. The assertion also stops
      // the test before `problems[0]` is read from an empty list.
      ASSERT_EQ(problems.size(), 1u) << all;
      EXPECT_TRUE((problems[0] + "\n").starts_with(path + m.found)) << problems[0];
    }
  }
}

// Puts several mistakes in one file to show that the check goes on after the first. The five are
// the misspelled key, two bad endpoints, the missing name and the bad CIDR. Their order is not
// tested here, only the count and the presence of each.
TEST_F(CheckConfig, ReportsEveryProblemOfAFile) {
  const auto problems = check(
      settings("orvane_instance_endpoints = [\"http://a\", \"b\"]\nretry_intervall = 3\n"
               "target_blacklist = \"x\"\n",
               false));
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  // The exact count also shows that a list with nothing but bad endpoints does not bring the "no
  // server service is enabled" line on top.
  ASSERT_EQ(problems.size(), 5u) << all;
  EXPECT_NE(all.find("unknown key \"retry_intervall\""), std::string::npos);
  EXPECT_NE(all.find("\"http://a\" is not a wss:// URL"), std::string::npos);
  EXPECT_NE(all.find("\"b\" is not a URL"), std::string::npos);
  EXPECT_NE(all.find("extender_name is not set"), std::string::npos);
  EXPECT_NE(all.find("target_blacklist: invalid CIDR address: x"), std::string::npos);
}

TEST_F(CheckConfig, ReportsEveryBadValue) {
  const auto problems = check(
      settings("orvane_instance_endpoints = [\"wss://server.example/extender-service\"]\n"
               "target_blacklist = \"x, 10.0.0.0/8, 192.168.1.0/33,, ::1\"\n"
               "allow_connect_to_loopback = \"yes\"\n"
               "retry_interval = \"5 minutes\"\n"));
  const std::string path = dir_.file("extender-config.toml");
  EXPECT_EQ(problems, (std::vector<std::string>{
                          path + ":9: allow_connect_to_loopback: expected a boolean (true or false), found a string; "
                                 "the agent reads it as false",
                          path + ":10: retry_interval: expected an integer, found a string; the agent reads it as 0",
                          path + ": target_blacklist: invalid CIDR address: x",
                          path + ": target_blacklist: invalid CIDR address: 192.168.1.0/33",
                          path + ": target_blacklist: invalid CIDR address: ",
                      }));
}

// Files the agent's unit (root without CAP_DAC_OVERRIDE) must read, made
// with owners and modes that only the override gets past.
TEST_F(CheckConfig, FilesOnlyTheOverrideCanReadAreReported) {
  // Giving files to another user needs root. Without it the test fails here instead of passing
  // without having checked anything.
  ASSERT_EQ(::geteuid(), 0u) << "the test makes files of other owners";
  // a user and a group that are not the unit's (root, orvane)
  const uid_t other = 54321;
  const gid_t otherGroup = 54321;
  auto leafKey = testsupport::NewKey();
  // Valid now, so the certificate raises no expiry problem and the file's access rights are the
  // only thing left to report.
  auto leaf = testsupport::NewCert("gw-1", leafKey.get(), ca_.get(), caKey_.get(), false, -1, 30);
  const std::string enabled = "orvane_instance_endpoints = [\"wss://server.example/extender-service\"]\n";
  const std::string settingsFile = dir_.file("extender-config.toml");
  struct Case {
    std::string name;
    std::string file;  // the file (or directory) given the owner and mode
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string found;  // the one problem line, or "" for none
  };
  const std::string why = ": the agent's service cannot read it; make it owned by root";
  // The rows follow the kernel's order: the owner's bits count if the owner is root, otherwise the
  // group's if the group is root, otherwise those for others. Mode 0640 is thus enough with group
  // root but not with group 54321, and root's own file with mode 0200 is unreadable although root
  // owns it.
  const Case cases[] = {
      {"root's settings file", settingsFile, 0, 0, 0600, ""},
      {"settings file of another user", settingsFile, other, otherGroup, 0600,
       settingsFile + ": readable only with CAP_DAC_OVERRIDE (owner uid 54321, mode 0600)" + why},
      {"readable by group root", settingsFile, other, 0, 0640, ""},
      {"group root without read", settingsFile, other, 0, 0600,
       settingsFile + ": readable only with CAP_DAC_OVERRIDE (owner uid 54321, mode 0600)" + why},
      {"readable by others", settingsFile, other, otherGroup, 0604, ""},
      {"root's without read", settingsFile, 0, 0, 0200,
       settingsFile + ": readable only with CAP_DAC_OVERRIDE (owner uid 0, mode 0200)" + why},
      {"key of another user", dir_.file("gw-1.key"), other, otherGroup, 0600,
       dir_.file("gw-1.key") + ": readable only with CAP_DAC_OVERRIDE (owner uid 54321, mode 0600)" + why},
      {"certificate of another user", dir_.file("gw-1.crt"), other, otherGroup, 0640,
       dir_.file("gw-1.crt") + ": readable only with CAP_DAC_OVERRIDE (owner uid 54321, mode 0640)" + why},
      {"trust anchors of another user", dir_.file("anchors.pem"), other, otherGroup, 0600,
       dir_.file("anchors.pem") + ": readable only with CAP_DAC_OVERRIDE (owner uid 54321, mode 0600)" + why},
      {"directory of another user", dir_.file("private"), other, otherGroup, 0700,
       dir_.file("private") +
           ": not searchable without CAP_DAC_OVERRIDE (owner uid 54321, mode 0700): the agent's "
           "service cannot reach " +
           dir_.file("private/ca.pem") + "; make the directory owned by root or searchable by others"},
      {"directory others may search", dir_.file("private"), other, otherGroup, 0701, ""},
  };
  // Made once, before the loop, because the files written into it in each round need it to exist.
  fs::create_directories(dir_.file("private"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round writes all files again, so a row starts from the clean state and not from what
    // the row before it left behind.
    WriteFile(dir_.file("gw-1.crt"), testsupport::CertPEM(leaf.get()), 0644);
    // The content is not a real key. The rows that expect no problem show that the check does not
    // object to that.
    WriteFile(dir_.file("gw-1.key"), "key\n", 0600);
    WriteFile(dir_.file("anchors.pem"), testsupport::CertPEM(ca_.get()), 0644);
    WriteFile(dir_.file("private/ca.pem"), testsupport::CertPEM(ca_.get()), 0644);
    // The directory is not written anew like the files, so its owner and mode are put back by
    // hand.
    ASSERT_EQ(::chown(dir_.file("private").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir_.file("private").c_str(), 0700), 0);
    // Names both the anchors file and the one inside `private`, so that each path in the table is
    // one the settings refer to.
    WriteFile(settingsFile,
              settings(enabled + "[tls]\ntrust_anchors_file = \"" + dir_.file("anchors.pem") +
                       "\"\n[restapi]\nclient_trust_anchors_file = \"" + dir_.file("private/ca.pem") + "\"\n"),
              0600);
    // The row's owner and mode are set after all the writes, which ask for modes of their own.
    ASSERT_EQ(::chown(c.file.c_str(), c.uid, c.gid), 0) << c.file;
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    // A root that holds CAP_DAC_OVERRIDE can open every one of these files, so a successful read
    // proves nothing. The expected lines can only come from looking at owner and mode.
    const auto problems = CheckSettingsFile(settingsFile, false);
    EXPECT_EQ(problems, c.found.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.found});
    // Hands the file or directory back to root, so that the next round's writes do not start from
    // a file of another user.
    ASSERT_EQ(::chown(c.file.c_str(), 0, 0), 0);
  }
}

// Two ways a settings file can fail before any of its content is checked: a path that is a
// directory and one that does not exist. Each must give a single line with the system's reason,
// not an empty and so seemingly clean result.
TEST_F(CheckConfig, UnreadableFilesSayWhy) {
  const std::string path = dir_.file("a-directory");
  EXPECT_EQ(CheckSettingsFile(path, false),
            std::vector<std::string>{path + ": cannot read the settings file: read " + path + ": is a directory"});
  const std::string missing = dir_.file("missing.toml");
  EXPECT_EQ(CheckSettingsFile(missing, false),
            std::vector<std::string>{missing + ": cannot read the settings file: no such file or directory"});
}

// The keys of the example settings files (commented-out ones included), as
// the check knows them.
std::set<std::string> exampleKeys(const std::string& variant) {
  std::ifstream in(testsupport::SourceDir() + "/packaging/etc/" + variant + "-config.toml.example");
  std::set<std::string> keys;
  std::string table;
  // Both patterns are anchored to the line start. A key may have one # directly in front, so
  // "#retry_interval = 30" counts, while prose after "# " does not. A commented-out table header
  // does not match, so keys below it are counted under the table before it.
  const std::regex tableRe(R"(^\[([A-Za-z_]+)\])"), keyRe(R"(^#?([A-Za-z_][A-Za-z_0-9]*) = )");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, tableRe)) {
      // The prefix stays in force until the next header; keys above the first header get none.
      table = std::string(m[1]) + ".";
    } else if (std::regex_search(line, m, keyRe)) {
      std::string k = table + std::string(m[1]);
      // Keys are compared in lower case, so `cipherSuites` under [tls] becomes "tls.ciphersuites".
      // The cast is needed because `tolower` is undefined for negative values.
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      keys.insert(k);
    }
  }
  return keys;
}

TEST(KnownKeys, AreTheKeysOfTheExampleSettings) {
  std::set<std::string> examples = exampleKeys("extender");
  const auto carrier = exampleKeys("carrier");
  // A file that cannot be opened gives an empty set without an error. The lower bounds turn that
  // into a failure that points at the file.
  EXPECT_GT(examples.size(), 40u);
  EXPECT_GT(carrier.size(), 40u);
  // A key has to be in only one of the two examples to count as known.
  examples.insert(carrier.begin(), carrier.end());
  const auto& known = config::KnownKeys();
  // Equality works in both directions: a key added only to the table fails, and so does one added
  // only to an example.
  EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), examples);
  // Checked on the list itself, since the copy into a set above would hide a wrong order.
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  // Lookups ignore letter case, and the name of a table alone is not a key.
  EXPECT_TRUE(config::IsKnownKey("API_CA_CRT"));
  EXPECT_TRUE(config::IsKnownKey("tls.cipherSuites"));
  EXPECT_FALSE(config::IsKnownKey("tls"));
}

TEST(KnownKeys, TheExampleValuesHaveTheTypesOfTheirKeys) {
  // each example value, commented-out ones included, reads as meant for the
  // type its key has in the table
  for (const char* variant : {"extender", "carrier"}) {
    SCOPED_TRACE(variant);
    std::ifstream in(testsupport::SourceDir() + "/packaging/etc/" + std::string(variant) + "-config.toml.example");
    std::string text;
    const std::regex commented(R"(^#([A-Za-z_][A-Za-z_0-9]* = ))");
    // Strips the # from commented-out assignments only, so their values are loaded as well, while
    // explanatory comments stay comments.
    for (std::string line; std::getline(in, line);) text += std::regex_replace(line, commented, "$1") + "\n";
    // An empty string means the text was loaded. The calls below take no text, only keys, and work
    // on what was loaded here, so this has to come first.
    ASSERT_EQ(config::internal::LoadSettingsText(text, variant), "");
    size_t checked = 0;
    for (const std::string& key : config::AllKeys()) {
      const auto type = config::KnownKeyType(key);
      // Has to stop the test, because the next line dereferences `type`.
      ASSERT_TRUE(type) << key;
      EXPECT_EQ(config::ValueTypeProblems(key, *type), std::vector<std::string>{}) << key;
      ++checked;
    }
    // Without this bound, a load that yielded no keys would pass with nothing compared.
    EXPECT_GT(checked, 40u);
  }
  // The loaded settings outlive the loop, so they are dropped before other tests in the same
  // process run.
  config::ResetForTesting();
}

}  // namespace
}  // namespace orv::agent

// The settings schema: typed reads with defaults and bounds, misuse, the
// typed settings the program hands to the libraries, the example settings
// files and the settings table of docs/settings.md.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "carrier/engine.hpp"
#include "carrier/launch.hpp"
#include "config/config.hpp"
#include "config/schema.hpp"
#include "rpm/reader.hpp"
#include "typedsettings.hpp"

namespace orv::config {
namespace {

using ::testing::ElementsAre;

// Loads settings text into a store shared by the whole process, reads it back through the typed
// readers and compares the results with expected values. Other tests walk the table that Schema()
// returns and hold it against library constants, the example settings files and the generated
// markdown table. The table is the reference throughout: a key found there leads to its type,
// default, bounds and example, and those decide what a file must show. Readers take only a key, so
// a test has to load its settings before it reads. Files are located through environment
// variables, with the current directory as fallback.
class SchemaTest : public ::testing::Test {
 protected:
  // The loaded settings live outside the fixture object, so without this reset one test's values
  // would still be there for the next.
  void TearDown() override { ResetForTesting(); }
  // An empty string from the loader means success; other text is the problem and appears in the
  // failure. The assertion returns from this helper only, so the calling test carries on after a
  // failed load.
  static void Load(const std::string& text) { ASSERT_EQ(internal::LoadSettingsText(text, "test.toml"), ""); }
};

// Gives an empty string when the file cannot be opened, so a caller has to treat empty text as a
// missing file. The path is relative to ORV_SOURCE_DIR, or to the current directory when that is
// unset.
std::string sourceFile(const std::string& rel) {
  const char* dir = std::getenv("ORV_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------- typed reads

using Value = std::variant<int64_t, bool, std::string, std::vector<std::string>>;

// The alternative held by `like` picks the reader, and its content is ignored. The case numbers
// are positions in Value, so reordering the variant means reordering the cases. The result holds
// the same alternative as `like`, which lets the caller compare the two directly.
Value read(const std::string& key, const Value& like) {
  switch (like.index()) {
    case 0: return Int(key);
    case 1: return Bool(key);
    case 2: return String(key);
    default: return ListOrDefault(key);
  }
}

TEST_F(SchemaTest, ReadsApplyDefaultsBoundsAndConversions) {
  using L = std::vector<std::string>;
  // `want` does two jobs: it is the expected result, and its type selects the reader. That is why
  // the table spells out int64_t and std::string.
  struct Case {
    std::string settings;  // empty: the key is absent
    std::string key;
    Value want;
  };
  // Two kinds of bounds show up here. tcp_dead_peer_timeout_sec is clamped, so 90000 becomes 86400
  // and -1 becomes 0. retry_interval has a replacement for values that are too low, so -4 becomes
  // 300 and not the lowest allowed value, while 1 stays 1. Text is converted before the bounds
  // apply: "70000" in quotes ends as 65536.
  const Case cases[] = {
      // defaults
      {"", "tcp_dead_peer_timeout_sec", int64_t{120}},
      {"", "remote_upgrades.max_package_size", int64_t{268435456}},
      {"", "tls.max_conns_per_host", int64_t{64}},
      {"", "web_filetransfer.orvane_user_id", int64_t{-1}},
      {"", "remote_upgrades.require_signature", true},
      {"", "tls.insecure", false},
      {"", "container_service_type", std::string("docker")},
      {"", "remote_upgrades.signing_keys_file", std::string("/opt/orvane/extender/keys/release-keys.asc")},
      {"", "verify_disk_mounts", L{"/:5GB"}},
      {"", "orvane_instance_endpoints", L{}},
      // a present value wins over the default, whatever it is
      {"tls.max_conns_per_host = 0", "tls.max_conns_per_host", int64_t{0}},
      {"[remote_upgrades]\nrequire_signature = false", "remote_upgrades.require_signature", false},
      {"container_service_type = \"\"", "container_service_type", std::string()},
      // bounds: clamped, or a value of its own below the lowest
      {"tcp_dead_peer_timeout_sec = 90000", "tcp_dead_peer_timeout_sec", int64_t{86400}},
      {"tcp_dead_peer_timeout_sec = -1", "tcp_dead_peer_timeout_sec", int64_t{0}},
      {"dial_spare_connection_sec = 301", "dial_spare_connection_sec", int64_t{300}},
      {"[web_filetransfer]\nmax_buffer_size = 100", "web_filetransfer.max_buffer_size", int64_t{4096}},
      {"[web_filetransfer]\nmax_buffer_size = 10000000", "web_filetransfer.max_buffer_size", int64_t{1048576}},
      {"", "retry_interval", int64_t{300}},
      {"retry_interval = -4", "retry_interval", int64_t{300}},
      {"retry_interval = 1", "retry_interval", int64_t{1}},
      {"udp_connection_timeout_sec = 0", "udp_connection_timeout_sec", int64_t{10}},
      {"udp_max_flows_per_connection = 0", "udp_max_flows_per_connection", int64_t{256}},
      {"udp_max_flows_per_connection = 70000", "udp_max_flows_per_connection", int64_t{65536}},
      {"udp_max_flows_per_connection = 3", "udp_max_flows_per_connection", int64_t{3}},
      {"host_deployment_max_connections = 0", "host_deployment_max_connections", int64_t{64}},
      {"shutdown_grace_period_sec = -9", "shutdown_grace_period_sec", int64_t{0}},
      // the getters' conversions, then the bounds
      {"udp_max_flows_per_connection = \"70000\"", "udp_max_flows_per_connection", int64_t{65536}},
      {"tls.insecure = \"true\"", "tls.insecure", true},
      {"tls.insecure = 1", "tls.insecure", true},
      {"max_instances = \"many\"", "max_instances", int64_t{0}},
      // a list: one string is split at blanks; an empty list is the default
      {"verify_disk_mounts = \"/a:1GB /b\"", "verify_disk_mounts", L{"/a:1GB", "/b"}},
      {"verify_disk_mounts = []", "verify_disk_mounts", L{"/:5GB"}},
      // any letter case
      {"[TLS]\nMax_Conns_Per_Host = 5", "TLS.max_conns_per_host", int64_t{5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " / " + c.key);
    Load(c.settings);
    // Variants are equal only if they hold the same alternative and the same value, so a result of
    // another type fails too.
    EXPECT_EQ(read(c.key, c.want), c.want);
  }
}

TEST_F(SchemaTest, ReadersSeeTheValueBeforeItsBounds) {
  // 4294972296 is 2^32 + 5000. A reader that cut it to 32 bits would get 5000, so the number shows
  // whether the full 64 bits survive.
  Load("retry_interval = 0\n[web_filetransfer]\nfile_transfer_trigger_delay = 4294972296\n");
  // The same stored 0 is seen twice: raw as 0, and through the bounds as 300.
  EXPECT_EQ(IntUnbounded("retry_interval"), 0);
  EXPECT_EQ(Int("retry_interval"), 300);
  // Bounded applies the key's bounds to the number passed in, not to the stored one: 5000 is kept
  // and 0 becomes 1000, although the store holds 4294972296.
  EXPECT_EQ(Bounded("web_filetransfer.file_transfer_trigger_delay", 5000), 5000);
  EXPECT_EQ(Bounded("web_filetransfer.file_transfer_trigger_delay", 0), 1000);
  EXPECT_EQ(IntUnbounded("web_filetransfer.file_transfer_trigger_delay"), 4294972296);
  // a key without a fixed default takes the reader's
  EXPECT_EQ(StringOr("certificate_file", "/x.crt"), "/x.crt");
  // The key is absent from the loaded text, so the caller's 7 comes back.
  EXPECT_EQ(IntOr("host_deployment_max_connections_per_client", 7), 7);
}

// Each statement runs in a child process that must die with the given text on stderr, so the test
// process itself survives. The threadsafe style starts the test binary anew for the child instead
// of going on from a bare fork.
TEST_F(SchemaTest, ReadsOutsideTheSchemaEndTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(Int("no_such_key"), "settings key \"no_such_key\": not in the schema");
  EXPECT_DEATH(Int("tls.insecure"), "settings key \"tls.insecure\": read with another type");
  EXPECT_DEATH(Bool("max_instances"), "read with another type");
  EXPECT_DEATH(List("api_ca_crt"), "read with another type");
  // A key has one source for its default. Passing another for a key whose default the schema fixes
  // is treated as misuse, even though the types match.
  EXPECT_DEATH(StringOr("container_service_type", "x"), "has a fixed default");
  EXPECT_DEATH(IntOr("max_instances", 1), "has a fixed default");
}

// ---------------------------------------------------------------- the schema

TEST(Schema, EntriesAreWellFormed) {
  const auto& s = Schema();
  // Guards against a vacuous pass: with an empty table the loop below would check nothing.
  ASSERT_GT(s.size(), 100u);
  std::set<std::string_view> names;
  for (const KeyEntry& k : s) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_TRUE(names.insert(k.name).second) << "twice";
    // Lower case with at most one dot, so a key is either top level or inside one table:
    // "tls.insecure" matches, "a.b.c" does not. The example file test relies on the lower case
    // when it compares names.
    EXPECT_TRUE(std::regex_match(std::string(k.name), std::regex("[a-z0-9_]+(\\.[a-z0-9_]+)?")));
    EXPECT_FALSE(k.meaning.empty());
    // Compares addresses, not contents: the lookup must return this very entry of the table. An
    // equal copy would fail.
    EXPECT_EQ(FindKey(k.name), &k);
    if (!k.def.fixed) EXPECT_FALSE(k.def.text.empty()) << "what absence means is said";
    if (k.bounds.any() || !k.unit.empty()) {
      EXPECT_EQ(k.type, ValueType::kInteger) << "bounds and units are for integers";
    }
    // A replacement for values that are too low needs a lowest value to be measured against.
    if (k.bounds.below) EXPECT_TRUE(k.bounds.min);
    if (k.bounds.min && k.bounds.max) EXPECT_LE(*k.bounds.min, *k.bounds.max);
    // a fixed default lies within the bounds, unless it is a value below
    // them that stands for another
    if (k.type == ValueType::kInteger && k.def.fixed && !(k.bounds.below && k.def.i < *k.bounds.min)) {
      // The bounds must leave such a default unchanged, as with tcp_dead_peer_timeout_sec, whose
      // 120 lies between 0 and 86400.
      EXPECT_EQ(k.bounds.apply(k.def.i), k.def.i);
    }
    if (k.type == ValueType::kBool && k.def.fixed) EXPECT_TRUE(k.def.text.empty());
  }
  // Equal neighbours would pass this check; the set of names above is what rules out duplicates.
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end(), [](const KeyEntry& a, const KeyEntry& b) { return a.name < b.name; }));
  // Lookup ignores letter case, and the name of a table alone is not a key.
  EXPECT_EQ(FindKey("API_CA_CRT"), FindKey("api_ca_crt"));
  EXPECT_EQ(FindKey("tls"), nullptr);
}

TEST(Schema, TheCipherSuiteDefaultIsTheListener) {
  // the listener's suites when none is given are the ones the schema names
  const KeyEntry* k = FindKey("tls.ciphersuites");
  ASSERT_TRUE(k);
  // Compares the resolved codes and not the names, with an empty list standing for the listener's
  // own choice. Changing the suites on one side only makes this fail.
  EXPECT_EQ(CipherSuiteCodes(DefaultList(*k)), CipherSuiteCodes({}));
  EXPECT_EQ(DefaultList(*k).size(), 6u);
}

// Ties each constant to the default of its key, so that neither can change alone. The wanted text
// is in the form DefaultText gives: strings carry their quotes and numbers stand bare. One network
// constant backs both the subnet and the range key.
TEST(Schema, DefaultsNamedInTheLibrariesAreTheSchemas) {
  // the readers that do not go through the schema yet name these constants
  struct Case {
    std::string_view key;
    std::string want;
  };
  const Case cases[] = {
      {"remote_upgrades.signing_keys_file", "\"" + std::string(rpm::kDefaultSigningKeysFile) + "\""},
      {"web_container.container_image", "\"" + std::string(carrier::kDefaultImage) + "\""},
      {"docker_container_subnet_cidr", "\"" + std::string(carrier::kDefaultNetworkCIDR) + "\""},
      {"docker_container_ip_range_cidr", "\"" + std::string(carrier::kDefaultNetworkCIDR) + "\""},
      {"web_container.web_container_listen_port_min", std::to_string(carrier::kDefaultPortMin)},
      {"web_container.web_container_listen_port_max", std::to_string(carrier::kDefaultPortMax)},
      {"web_container.startup_wait_timeout_sec", std::to_string(carrier::kDefaultStartupWait.count())},
  };
  for (const Case& c : cases) {
    const KeyEntry* k = FindKey(c.key);
    // Stops here on an unknown key, since the next line dereferences the pointer.
    ASSERT_TRUE(k) << c.key;
    EXPECT_EQ(DefaultText(*k), c.want) << c.key;
  }
}

// ---------------------------------------------------------------- typed settings of the libraries

TEST_F(SchemaTest, TypedSettingsOfTheLibraries) {
  // With nothing set, the structs must carry the schema's defaults. The second half loads other
  // values for the same fields, so a field wired to the wrong key shows up in one of the two
  // passes.
  Load("");
  const tlsconfig::ClientSettings tls = agent::ReadTLSClientSettings();
  EXPECT_EQ(tls.trustAnchorsFile, "");
  EXPECT_FALSE(tls.appendToSystemTrustAnchors);
  EXPECT_FALSE(tls.insecure);
  EXPECT_EQ(tls.maxConnsPerHost, 64);
  const https::ListenerSettings l = agent::ReadListenerSettings();
  EXPECT_EQ(l.minVersion, "");
  EXPECT_TRUE(l.cipherSuites.empty()) << "absent: the listener's default suites, logged as such";
  EXPECT_FALSE(l.clientCertAuthRequired);
  const extender::StatusSettings st = agent::ReadStatusSettings();
  EXPECT_THAT(st.diskMounts, ElementsAre("/:5GB"));
  EXPECT_EQ(st.maxInstances, 16);
  EXPECT_EQ(st.cookieRefreshInterval, 300);
  EXPECT_EQ(st.reportingInterval, 30);
  const extender::UpgradeSettings up = agent::ReadUpgradeSettings();
  // 256 << 20 is 268435456, the default of remote_upgrades.max_package_size in bytes.
  EXPECT_EQ(up.maxPackageSize, 256 << 20);
  EXPECT_TRUE(up.requireSignature);
  EXPECT_EQ(up.signingKeysFile, "/opt/orvane/extender/keys/release-keys.asc");

  // Mixes spellings on purpose: Insecure, minVersion and cipherSuites are not in lower case, one
  // boolean is a quoted string, and the suites are one string split at the blank.
  Load(R"(
max_instances = 3
lb_cookie_refresh_interval = 9
status_reporting_interval_sec = -1
verify_disk_mounts = ["/data:2TB"]
[tls]
Insecure = true
trust_anchors_file = "/etc/a.pem"
append_to_system_trust_anchors = "true"
max_conns_per_host = 0
minVersion = "1.3"
cipherSuites = "TLS_AES_128_GCM_SHA256 NOPE"
[restapi]
client_cert_auth_required = true
client_trust_anchors_file = "/etc/c.pem"
client_cert_subject_name = "CN=deploy"
[remote_upgrades]
max_package_size = 1024
require_signature = false
signing_keys_file = "/etc/k.asc"
)");
  const tlsconfig::ClientSettings tls2 = agent::ReadTLSClientSettings();
  EXPECT_EQ(tls2.trustAnchorsFile, "/etc/a.pem");
  EXPECT_TRUE(tls2.appendToSystemTrustAnchors);
  EXPECT_TRUE(tls2.insecure);
  EXPECT_EQ(tls2.maxConnsPerHost, 0);
  const https::ListenerSettings l2 = agent::ReadListenerSettings();
  EXPECT_EQ(l2.minVersion, "1.3");
  // The unknown name NOPE is handed on as it stands; reading the settings does not filter the
  // suites.
  EXPECT_THAT(l2.cipherSuites, ElementsAre("TLS_AES_128_GCM_SHA256", "NOPE"));
  EXPECT_TRUE(l2.clientCertAuthRequired);
  EXPECT_EQ(l2.clientTrustAnchorsFile, "/etc/c.pem");
  EXPECT_EQ(l2.clientCertSubjectName, "CN=deploy");
  const extender::StatusSettings st2 = agent::ReadStatusSettings();
  EXPECT_THAT(st2.diskMounts, ElementsAre("/data:2TB"));
  EXPECT_EQ(st2.maxInstances, 3);
  EXPECT_EQ(st2.cookieRefreshInterval, 9);
  // A negative interval reaches the library unchanged, unlike tcp_dead_peer_timeout_sec, where -1
  // becomes 0.
  EXPECT_EQ(st2.reportingInterval, -1);
  const extender::UpgradeSettings up2 = agent::ReadUpgradeSettings();
  EXPECT_EQ(up2.maxPackageSize, 1024);
  EXPECT_FALSE(up2.requireSignature);
  EXPECT_EQ(up2.signingKeysFile, "/etc/k.asc");
}

// The carrier flag decides which name counts when both are set, and also the directory of the
// default paths. A path that is set wins over the derived one even when it is empty, as
// private_key_file shows. The case with no settings needs Load to drop those of the case before
// it.
TEST_F(SchemaTest, AgentFiles) {
  struct Case {
    std::string settings;
    bool carrier;
    std::string name, cert, key;
  };
  const Case cases[] = {
      {"extender_name = \"Site-GW 1\"", false, "Site-GW 1", "/opt/orvane/extender/ite-gw1.crt",
       "/opt/orvane/extender/ite-gw1.key"},
      {"carrier_name = \"web\"\nextender_name = \"other\"", true, "web", "/opt/orvane/carrier/web.crt",
       "/opt/orvane/carrier/web.key"},
      {"", false, "", "/opt/orvane/extender/.crt", "/opt/orvane/extender/.key"},
      {"extender_name = \"a\"\ncertificate_file = \"/c\"\nprivate_key_file = \"\"", false, "a", "/c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Load(c.settings);
    const agent::AgentFiles f = agent::ReadAgentFiles(c.carrier);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.certFile, c.cert);
    EXPECT_EQ(f.keyFile, c.key);
  }
}

// ---------------------------------------------------------------- the example settings files

struct ExampleKey {
  // Lower case and prefixed with its table, the form in which the schema names keys.
  std::string key;
  bool commented;
};

// The keys of an example file, commented-out ones included, and its text
// with those uncommented.
std::vector<ExampleKey> exampleKeys(const std::string& text, std::string& uncommented) {
  std::vector<ExampleKey> keys;
  // Stays empty until the first table header, so keys above it get no prefix.
  std::string table;
  // A commented-out key has its # directly before the name and " = " after it. Prose such as "#
  // retry_interval = ..." has a blank after the # and is passed over. A table header must not be
  // commented out, or the keys below it would count towards the previous table.
  const std::regex tableRe(R"(^\[([A-Za-z_]+)\])"), keyRe(R"(^(#?)([A-Za-z_][A-Za-z_0-9]*) = )");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, tableRe)) {
      table = std::string(m[1]) + ".";
    } else if (std::regex_search(line, m, keyRe)) {
      // Under [tls], the line "#minVersion = ..." yields the key "tls.minversion", marked as
      // commented, and goes into the text as "minVersion = ...".
      std::string k = table + std::string(m[2]);
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      keys.push_back({k, m[1].length() > 0});
      // The match points into `line`, so the erase has to come after the last use of `m`.
      if (m[1].length() > 0) line.erase(0, 1);
    }
    uncommented += line + "\n";
  }
  return keys;
}

// Adds no escapes, so it gives valid TOML only for values without quotes or backslashes.
std::string quote(const std::string& s) { return "\"" + s + "\""; }

// The value at `key` as TOML text, read as the agent reads it.
std::string loadedText(const KeyEntry& k) {
  switch (k.type) {
    case ValueType::kBool: return Bool(k.name) ? "true" : "false";
    case ValueType::kInteger: return std::to_string(Int(k.name));
    case ValueType::kString: return quote(String(k.name));
    case ValueType::kStringList: {
      std::string out = "[";
      // The opening bracket alone has size 1, so the separator is added from the second element
      // on: "/a" and "/b" become ["/a", "/b"].
      for (const std::string& e : List(k.name)) out += (out.size() > 1 ? ", " : "") + quote(e);
      return out + "]";
    }
  }
  return {};
}

// What the agent reads when the key is absent, as TOML text.
std::string defaultText(const KeyEntry& k) {
  // An integer default may lie below the lowest value and stand for another, so it goes through
  // the bounds first, as Int does with a loaded value. DefaultText alone would give the number
  // before its bounds.
  if (k.type == ValueType::kInteger) return std::to_string(k.bounds.apply(k.def.i));
  return DefaultText(k);
}

TEST_F(SchemaTest, ExampleSettingsFilesShowEveryKeyOfTheirVariantWithItsDefault) {
  for (const Variant v : {Variant::kExtender, Variant::kCarrier}) {
    const std::string variant = v == Variant::kCarrier ? "carrier" : "extender";
    SCOPED_TRACE(variant);
    const std::string text = sourceFile("packaging/etc/" + variant + "-config.toml.example");
    // sourceFile gives empty text for a missing file, and this makes that failure plain.
    ASSERT_FALSE(text.empty());
    std::string uncommented;
    const std::vector<ExampleKey> keys = exampleKeys(text, uncommented);
    // All keys are loaded together, those commented out included, so their values must parse too
    // and can be read in the loop.
    Load(uncommented);
    std::set<std::string> seen;
    for (const ExampleKey& e : keys) {
      SCOPED_TRACE(e.key);
      EXPECT_TRUE(seen.insert(e.key).second) << "twice in the example";
      const KeyEntry* k = FindKey(e.key);
      ASSERT_TRUE(k) << "not in the schema";
      EXPECT_TRUE(ReadBy(*k, v)) << "not read by this variant";
      // Checks the value just loaded against the type in the schema before it is read through a
      // typed reader below, where a mismatch could end the process.
      EXPECT_EQ(ValueTypeProblems(e.key, k->type), std::vector<std::string>{});
      // The carrier's own example takes precedence for that variant; a key without one uses the
      // common example in both.
      const std::string_view shown = v == Variant::kCarrier && !k->carrierExample.empty() ? k->carrierExample
                                                                                          : k->example;
      // "<>" marks a value the user has to fill in: any text with a '<' and a later '>' will do,
      // such as "<name>".
      if (shown == "<>") {
        const std::string value = String(e.key);
        const size_t open = value.find('<');
        EXPECT_TRUE(open != std::string::npos && value.find('>', open) != std::string::npos) << "a placeholder";
      } else if (!shown.empty()) {
        EXPECT_EQ(loadedText(*k), shown);
      } else if (k->def.fixed) {
        EXPECT_EQ(loadedText(*k), defaultText(*k)) << "the example shows the default";
      } else {
        EXPECT_TRUE(e.commented) << "a key without a fixed default is commented out, or has an example value";
      }
    }
    // The loop above shows that the listed keys are right; this one shows that none is left out.
    for (const KeyEntry& k : Schema()) {
      if (ReadBy(k, v)) EXPECT_TRUE(seen.count(std::string(k.name))) << k.name << " is missing from the example";
    }
  }
}

// ---------------------------------------------------------------- docs/settings.md

TEST(Schema, TheSettingsTableIsTheSchemas) {
  const std::string want = SettingsTableMarkdown();
  const std::string have = sourceFile("docs/settings.md");
  // A difference writes the expected table to the build directory, or to the current one when
  // ORV_BINARY_DIR is unset. The temporary stream closes at the end of its statement, so the file
  // is complete when the failure names it.
  if (have != want) {
    const char* bin = std::getenv("ORV_BINARY_DIR");
    const std::string out = std::string(bin ? bin : ".") + "/settings.md";
    std::ofstream(out, std::ios::trunc) << want;
    ADD_FAILURE() << "docs/settings.md differs from the schema; the table from the schema is in " << out
                  << ": copy it to docs/settings.md";
  }
  // one row per key
  size_t rows = 0;
  // A row counts when its line starts with a cell in backticks, which leaves out the heading
  // lines. The search resumes one character after each hit.
  for (size_t at = want.find("\n| `"); at != std::string::npos; at = want.find("\n| `", at + 1)) ++rows;
  EXPECT_EQ(rows, Schema().size());
}

}  // namespace
}  // namespace orv::config

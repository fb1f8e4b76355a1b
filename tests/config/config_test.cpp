// The settings store: look-ups, conversions, loading and merging of files,
// fatal errors, cipher suites and the syslog settings handed to the sinks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "line_server.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "rsyslog/rsyslog.hpp"
#include "settings_fixture.hpp"

namespace orv::config {
namespace {

using namespace std::chrono_literals;
using orv::testing::Bodies;
using orv::testing::LineServer;
using orv::testing::SettingsTest;
using orv::testing::StderrCapture;
using orv::testing::UseLogEnvironment;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using ConfigTest = SettingsTest;

// Shared input for the look-up, conversion, list and nesting tests, so a changed value here moves
// expectations in several of them. Text such as "42", "1" and "true" stands beside real integers
// and booleans, which lets the tests tell a conversion from a direct read. In TOML a key belongs
// to the last table header above it, so a new top-level key must go before [tls].
const char* const kSample = R"(
API_CA_CRT = "-----BEGIN CERTIFICATE-----"
client_id = "agent-1"
Retry_Interval = 30
empty_text = ""
zero = 0
negative = -12
big = 9007199254740993
ratio = 1.5
flag_on = true
flag_off = false
port_text = "abc"
num_text = "42"
neg_text = "-7"
spaced_num = " 42"
bool_text = "true"
bool_one = "1"
bool_word = "yes"
words = "alpha  beta	gamma"
list = ["x", "y", "z"]
mixed = [1, "two", true]

[tls]
Insecure = true
cipherSuites = ["TLS_AES_128_GCM_SHA256"]

[web_container]
kiosk_mode = "on"

[web_container.limits]
Memory_KiB = 2048

[dotted]
inner.deep = "value"
)";

TEST_F(ConfigTest, KeysAreFoundWhateverTheirCase) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  EXPECT_EQ(GetString("API_CA_CRT"), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(GetString("api_ca_crt"), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(GetString("Api_Ca_Crt"), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(GetInt("retry_interval"), 30);
  EXPECT_EQ(GetInt("RETRY_INTERVAL"), 30);
  EXPECT_EQ(GetString("CLIENT_ID"), "agent-1");
  EXPECT_TRUE(GetBool("tls.insecure"));
  EXPECT_TRUE(GetBool("TLS.INSECURE"));
  // The file spells this key Memory_KiB, so case is ignored on the last part of a path, and the
  // next look-up shows the same for the table names before it.
  EXPECT_EQ(GetInt("web_container.limits.memory_kib"), 2048);
  EXPECT_EQ(GetInt("Web_Container.Limits.MEMORY_KIB"), 2048);
}

TEST_F(ConfigTest, AbsentKeysReadAsZeroValuesOrTheCallersDefault) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  EXPECT_EQ(GetString("nothing"), "");
  EXPECT_EQ(GetInt("nothing"), 0);
  EXPECT_FALSE(GetBool("nothing"));
  EXPECT_TRUE(GetStringSlice("nothing").empty());
  EXPECT_EQ(GetStringWithDefault("nothing", "dflt"), "dflt");
  EXPECT_EQ(GetIntWithDefault("nothing", 7), 7);
  EXPECT_TRUE(GetBoolWithDefault("nothing", true));
  EXPECT_EQ(GetIntWithDefault("tls.nothing", 64), 64);
  // The very first part of this path is missing, so the walk has to stop early and still hand back
  // the default.
  EXPECT_EQ(GetIntWithDefault("nothing.below.absent", 3), 3);
  // a path through a value that is not a table
  EXPECT_EQ(GetIntWithDefault("client_id.sub", 9), 9);
}

// A default stands in for a missing key, not for a bad value. port_text holds "abc", which
// converts to 0, and that 0 is returned although the caller offered 5. A caller therefore cannot
// use the default to catch malformed settings.
TEST_F(ConfigTest, PresentKeysWinOverDefaultsEvenWhenTheyConvertToZero) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  EXPECT_EQ(GetIntWithDefault("port_text", 5), 0);  // present, not a number
  EXPECT_EQ(GetIntWithDefault("zero", 5), 0);
  EXPECT_EQ(GetStringWithDefault("empty_text", "dflt"), "");
  EXPECT_FALSE(GetBoolWithDefault("flag_off", true));
  EXPECT_FALSE(GetBoolWithDefault("bool_word", true));  // "yes" is not a boolean
  EXPECT_FALSE(GetBoolWithDefault("zero", true));
}

TEST_F(ConfigTest, Conversions) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  // string -> integer
  EXPECT_EQ(GetInt("num_text"), 42);
  EXPECT_EQ(GetInt("neg_text"), -7);
  EXPECT_EQ(GetInt("port_text"), 0);
  // Text must be a number as a whole: the leading blank in " 42" is not skipped, so the result is
  // 0 and not 42.
  EXPECT_EQ(GetInt("spaced_num"), 0);
  // string -> boolean
  EXPECT_TRUE(GetBool("bool_text"));
  EXPECT_TRUE(GetBool("bool_one"));
  // Of the texts tried here, "true" and "1" read as true, while "yes" and "agent-1" read as false
  // without any error.
  EXPECT_FALSE(GetBool("bool_word"));
  EXPECT_FALSE(GetBool("client_id"));
  // integer -> string and boolean
  EXPECT_EQ(GetString("retry_interval"), "30");
  EXPECT_EQ(GetString("negative"), "-12");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. If integers passed through floating
  // point on the way, this would come out as 9007199254740992.
  EXPECT_EQ(GetString("big"), "9007199254740993");
  EXPECT_EQ(GetInt("big"), 9007199254740993);
  // Any non-zero integer counts as true, so -12 does as well as 30.
  EXPECT_TRUE(GetBool("negative"));
  EXPECT_TRUE(GetBool("retry_interval"));
  EXPECT_FALSE(GetBool("zero"));
  // boolean -> string
  EXPECT_EQ(GetString("flag_on"), "true");
  EXPECT_EQ(GetString("flag_off"), "false");
  // float
  EXPECT_EQ(GetString("ratio"), "1.5");
  // a table or an array is no text
  EXPECT_EQ(GetString("tls"), "");
  EXPECT_EQ(GetString("list"), "");
  EXPECT_EQ(GetInt("list"), 0);
}

// Fractions are cut toward zero, so -2.9 gives -2 and not -3. Converting a double outside the
// int64_t range is undefined behaviour in C++, so such values, the infinities and NaN have to be
// sorted out before the cast and read as 0.
TEST_F(ConfigTest, FloatsReadAsIntegersTruncateAndOutOfRangeValuesReadAsZero) {
  WriteSettings("site", R"(
ratio = 1.5
neg = -2.9
low = -9223372036854775808.0
high = 9223372036854775808.0
huge = 1e300
neg_huge = -1e19
pos_inf = inf
neg_inf = -inf
not_a_number = nan
)");
  ReadSettings({"site"});
  // The two edges differ. -2^63 is exactly INT64_MIN and is kept, while 2^63 is one more than
  // INT64_MAX and gives 0. INT64_MAX itself rounds up to 2^63 as a double, so an upper check
  // written as "<= INT64_MAX" would wrongly let "high" through.
  const struct {
    const char* key;
    int64_t want;
  } cases[] = {
      {"ratio", 1},    {"neg", -2},    {"low", INT64_MIN}, {"high", 0},         {"huge", 0},
      {"neg_huge", 0}, {"pos_inf", 0}, {"neg_inf", 0},     {"not_a_number", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetInt(c.key), c.want) << c.key;
    // The default of 99 must not show up even for out-of-range values, because the key is present.
    EXPECT_EQ(GetIntWithDefault(c.key, 99), c.want) << c.key;
  }
}

TEST_F(ConfigTest, ListsFromArraysAndFromBlankSeparatedText) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  EXPECT_THAT(GetStringSlice("list"), ElementsAre("x", "y", "z"));
  // The text has two blanks after alpha and a tab after beta. Runs of white space count as one
  // separator, so no empty elements appear.
  EXPECT_THAT(GetStringSlice("words"), ElementsAre("alpha", "beta", "gamma"));
  // Array elements that are not text are listed in their text form, so 1 becomes "1" and true
  // becomes "true".
  EXPECT_THAT(GetStringSlice("mixed"), ElementsAre("1", "two", "true"));
  EXPECT_THAT(GetStringSlice("client_id"), ElementsAre("agent-1"));
  // Empty text gives a list with no elements, not a list holding one empty string.
  EXPECT_TRUE(GetStringSlice("empty_text").empty());
  EXPECT_THAT(GetStringSlice("TLS.CIPHERSUITES"), ElementsAre("TLS_AES_128_GCM_SHA256"));
}

TEST_F(ConfigTest, NestedTablesAndDottedKeys) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  EXPECT_EQ(GetString("web_container.kiosk_mode"), "on");
  // The key inner.deep under [dotted] makes a nested table in TOML, so it is reached by the same
  // kind of path as a table with its own header.
  EXPECT_EQ(GetString("dotted.inner.deep"), "value");
  EXPECT_TRUE(HasSetting("web_container"));
  EXPECT_TRUE(HasSetting("web_container.limits"));
  EXPECT_TRUE(HasSetting("WEB_CONTAINER.LIMITS.memory_kib"));
  // Path parts must match in full: kiosk is only the beginning of kiosk_mode and does not count.
  EXPECT_FALSE(HasSetting("web_container.kiosk"));
}

TEST_F(ConfigTest, HasSettingMeansPresentWithAnyValue) {
  WriteSettings("site", kSample);
  ReadSettings({"site"});
  for (const char* k : {"empty_text", "zero", "flag_off", "port_text", "list", "tls", "API_CA_CRT"}) {
    EXPECT_TRUE(HasSetting(k)) << k;
  }
  // The empty name does not stand for the whole tree, and a path that goes on below a text value
  // is absent as well.
  for (const char* k : {"absent", "tls.absent", "", "api_ca_crt.x"}) EXPECT_FALSE(HasSetting(k)) << k;
}

TEST_F(ConfigTest, HasSettingTracesAtLevelTen) {
  // Loading a file without the stdout switch turns the console off, and the trace expected below
  // would then never reach stderr.
  WriteSettings("site", "a = 1\n[shared]\nsend_regular_events_to_stdout = true\n");
  ReadSettings({"site"});
  UseLogEnvironment(std::nullopt, "10");
  StderrCapture cap;
  EXPECT_TRUE(HasSetting("a"));
  // The level is lowered between two look-ups without reading the settings again, so it has to
  // take effect at once. Only the look-up of "a" leaves a line.
  UseLogEnvironment(std::nullopt, "9");
  EXPECT_FALSE(HasSetting("b"));
  EXPECT_THAT(Bodies(cap), ElementsAre("[10] Checking key a"));
}

TEST_F(ConfigTest, ConfigFileNameIsTheFullPathOfTheLastFileRead) {
  // Holds only if no settings state is left over from a test that ran earlier in the same process.
  EXPECT_EQ(GetConfigFileName(), "");
  WriteSettings("first", "a = 1\n");
  WriteSettings("second", "b = 2\n");
  ReadSettings({"first"});
  EXPECT_EQ(GetConfigFileName(), Dir() + "/first.toml");
  ReadSettings({"second"});
  EXPECT_EQ(GetConfigFileName(), Dir() + "/second.toml");
}

TEST_F(ConfigTest, ReadingAgainStartsFromAFreshTreeAndListsANameOnce) {
  WriteSettings("site", "old_key = 1\nkept = \"before\"\n[shared]\nsend_regular_events_to_stdout = true\n");
  UseLogEnvironment("DEBUG", std::nullopt);
  ReadSettings({"site"});
  EXPECT_EQ(GetInt("old_key"), 1);

  WriteSettings("site", "kept = \"after\"\n[shared]\nsend_regular_events_to_stdout = true\n");
  // Capturing starts after the first read, so the count below covers the second read alone.
  StderrCapture cap;
  ReadSettings({"site"});
  EXPECT_FALSE(HasSetting("old_key"));
  EXPECT_EQ(GetString("kept"), "after");
  // the file is read once: the name is not listed twice
  EXPECT_EQ(cap.Count("***** Filename is site\n"), 1u) << cap.Text();
}

TEST_F(ConfigTest, LaterFilesOverrideEarlierOnesKeyByKey) {
  WriteSettings("base", R"(
top = "base"
only_base = 1
replaced_table = 5
[t]
x = 1
y = 2
[T2]
Key = "base"
[u]
k = 1
)");
  // [t2] and KEY meet [T2] and Key from the base file and must merge with them despite the case.
  // The line u = "flat" sits under [t2], so it sets t2.u and leaves the table [u] alone.
  // replaced_table changes from the integer 5 to a table, which replaces the old value whole.
  WriteSettings("over", R"(
top = "over"
[t]
y = 3
z = 4
[t2]
KEY = "over"
u = "flat"
[replaced_table]
inner = 6
)");
  ReadSettings({"base"});
  ReadSettings({"over"});  // re-reads base, then merges over
  EXPECT_EQ(GetString("top"), "over");
  EXPECT_EQ(GetInt("only_base"), 1);
  EXPECT_EQ(GetInt("t.x"), 1);
  EXPECT_EQ(GetInt("t.y"), 3);
  EXPECT_EQ(GetInt("t.z"), 4);
  EXPECT_EQ(GetString("t2.key"), "over");
  EXPECT_EQ(GetString("t2.u"), "flat");
  EXPECT_EQ(GetInt("u.k"), 1);
  EXPECT_EQ(GetInt("replaced_table.inner"), 6);
  EXPECT_EQ(GetConfigFileName(), Dir() + "/over.toml");

  // the same with both names in one call
  ResetForTesting();
  // A repeated name keeps its first place. Were base merged again at the end, top would go back to
  // "base" and t.y to 2.
  ReadSettings({"base", "over", "base"});
  EXPECT_EQ(GetString("top"), "over");
  EXPECT_EQ(GetInt("t.x"), 1);
  EXPECT_EQ(GetInt("t.y"), 3);
}

TEST_F(ConfigTest, NoNamesMeansEmptySettingsAndAWarning) {
  StderrCapture cap;
  ReadSettings({});
  // A list holding only an empty name is treated like an empty list and gives the same warning.
  ReadSettings({""});
  EXPECT_THAT(Bodies(cap), ElementsAre("[WARNING] No config file given, running with empty settings!",
                                       "[WARNING] No config file given, running with empty settings!"));
  EXPECT_EQ(GetString("anything"), "");
  EXPECT_FALSE(HasSetting("anything"));
  EXPECT_EQ(GetConfigFileName(), "");
  // With no file at all the console stays on, unlike after a file that lacks the stdout switch.
  EXPECT_TRUE(rsyslog::GetShouldWeLogToStdout());
}

TEST_F(ConfigTest, EmptyNamesAreNotListed) {
  WriteSettings("site", "a = 1\n");
  // Empty names next to a real one are dropped, and the real file still loads.
  ReadSettings({"", "site", ""});
  EXPECT_EQ(GetInt("a"), 1);
}

TEST_F(ConfigTest, AllKeysAreTracedAtLevelTen) {
  WriteSettings("site", "b = 1\n[shared]\nsend_regular_events_to_stdout = true\n[t]\nc = 2\n");
  // The level must be set before reading, since the key list is written while the settings load.
  UseLogEnvironment(std::nullopt, "10");
  StderrCapture cap;
  ReadSettings({"site"});
  const auto lines = Bodies(cap);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], ::testing::StartsWith("[10] All settings keys for the service: "));
  // Nested keys appear with their full dotted path. Their order within the line is left open.
  for (const char* k : {"b", "shared.send_regular_events_to_stdout", "t.c"}) EXPECT_THAT(lines[0], HasSubstr(k));
}

// --- fatal errors while reading ---

// Death-test expectations use POSIX regular expressions: no \d, and a
// bracket expression takes a backslash literally.
const std::string kStdPrefix = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} )";
const std::string kAny = "[^\n]*";  // any text within one line

TEST_F(ConfigTest, MissingFileIsFatal) {
  // forked without exec: the child uses the settings directory made here
  ::testing::FLAGS_gtest_death_test_style = "fast";
  // The statement runs in a child process, so its exit does not end the test run. kAny cannot
  // cross a newline, so with ^ and $ the pattern demands that this one line is all the child
  // writes to stderr.
  EXPECT_EXIT(ReadSettings({"absent"}), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("^" + kStdPrefix + R"(\*\*\* FATAL ERROR )" + kAny + "absent" + kAny +
                                       R"(\. Server stopped \*\*\*)"
                                       "\n$"));
}

TEST_F(ConfigTest, BrokenFileIsFatal) {
  // forked without exec: the child uses the settings directory made here
  ::testing::FLAGS_gtest_death_test_style = "fast";
  WriteSettings("broken", "key = \"unterminated\n[table\n");
  // The single [^\n] after kAny requires at least one character of reason text, without fixing the
  // parser's wording.
  EXPECT_EXIT(ReadSettings({"broken"}), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("^" + kStdPrefix + R"(\*\*\* FATAL ERROR )" + kAny + "[^\n]" +
                                       R"(\. Server stopped \*\*\*)"
                                       "\n$"));
}

TEST_F(ConfigTest, FailureOfALaterFileIsFatalWithTheShortMessage) {
  // forked without exec: the child uses the settings directory made here
  ::testing::FLAGS_gtest_death_test_style = "fast";
  WriteSettings("good", "a = 1\n");  // turns the console off: fatal lines are written all the same
  WriteSettings("bad", "= no key\n");
  // Both reads belong inside the statement: what the child loads is lost when it exits, so the
  // next check has to read "good" again. A failure after one successful read still exits with 1,
  // but its message leaves out "Server stopped".
  EXPECT_EXIT(
      {
        ReadSettings({"good"});
        ReadSettings({"bad"});
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::ContainsRegex("^" + kStdPrefix + R"(\*\*\* FATAL ERROR )" + kAny + "[^\n]" +
                                                R"( \*\*\*)"
                                                "\n$"),
                       Not(HasSubstr("Server stopped"))));
  EXPECT_EXIT(
      {
        ReadSettings({"good"});
        ReadSettings({"missing-later"});
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(
          ::testing::ContainsRegex(R"(\*\*\* FATAL ERROR )" + kAny + "missing-later" + kAny + R"( \*\*\*)"),
          Not(HasSubstr("Server stopped"))));
}

// --- cipher suites ---

TEST_F(ConfigTest, CipherSuitesKeepOrderAndDuplicatesAndSkipUnknownNames) {
  WriteSettings("site", R"(
[shared]
send_regular_events_to_stdout = true
[tls]
cipherSuites = ["TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "NOT_A_SUITE", "TLS_AES_128_GCM_SHA256",
                "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "tls_aes_256_gcm_sha384", "TLS_FALLBACK_SCSV"]
spaced = "TLS_RSA_WITH_AES_128_CBC_SHA TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"
)");
  ReadSettings({"site"});
  UseLogEnvironment("DEBUG", "5");
  StderrCapture cap;
  // Six names give four ids. NOT_A_SUITE is skipped, and so is tls_aes_256_gcm_sha384, because
  // suite names are case-sensitive although setting keys are not. The repeated suite yields 0xC030
  // twice.
  EXPECT_THAT(GetCipherSuitesFromConfig("tls.cipherSuites"), ElementsAre(0xC030, 0x1301, 0xC030, 0x5600));
  const auto lines = Bodies(cap);
  const std::vector<std::string> want = {
      "[5] Using cipher TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "[5] Using cipher TLS_AES_128_GCM_SHA256",
      "[5] Using cipher TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "[5] Using cipher TLS_FALLBACK_SCSV",
  };
  // Skipped names leave no line of their own. The check must stop the test on a mismatch, as the
  // loop below indexes lines by the size of want.
  ASSERT_EQ(lines.size(), want.size()) << cap.Text();
  for (size_t i = 0; i < want.size(); ++i) {
    // at DEBUG threshold the caller text sits between label and message
    EXPECT_THAT(lines[i], ::testing::StartsWith("[5] "));
    // substr(4) cuts off "[5] ", leaving "Using cipher ..." to compare with the end of the line.
    EXPECT_THAT(lines[i], ::testing::EndsWith(want[i].substr(4)));
  }
  EXPECT_THAT(GetCipherSuitesFromConfig("tls.spaced"), ElementsAre(0x002F, 0xCCA9));
}

TEST_F(ConfigTest, EveryKnownCipherName) {
  WriteSettings("site", R"(
[tls]
all = ["TLS_FALLBACK_SCSV", "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
  "TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA", "TLS_RSA_WITH_AES_128_CBC_SHA256",
  "TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
  "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
  "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
  "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
  "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
  "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"]
)");
  ReadSettings({"site"});
  // Ids come back in the order of the names, so the two lists pair up by position, from
  // TLS_FALLBACK_SCSV with 0x5600 to the last name with 0xCCA9. A new suite has to go into the
  // same place in both.
  EXPECT_THAT(GetCipherSuitesFromConfig("tls.all"),
              ElementsAre(0x5600, 0x1301, 0x1302, 0x1303, 0x002F, 0x0035, 0x003C, 0x009C, 0x009D, 0xC009, 0xC00A,
                          0xC013, 0xC014, 0xC023, 0xC027, 0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA8, 0xCCA9));
}

TEST_F(ConfigTest, NoUsableCipherGivesTheDefaults) {
  WriteSettings("site", R"(
[shared]
send_regular_events_to_stdout = true
[tls]
unknown = ["TLS_NOPE", "tls_aes_128_gcm_sha256"]
empty = []
)");
  ReadSettings({"site"});
  UseLogEnvironment("DEBUG", std::nullopt);
  // Only unknown names, an empty list and a missing key all end in the same fallback. The first
  // key includes a real suite name in lower case, which does not count as known.
  for (const char* key : {"tls.unknown", "tls.empty", "tls.absent"}) {
    SCOPED_TRACE(key);
    StderrCapture cap;
    EXPECT_THAT(GetCipherSuitesFromConfig(key), ElementsAre(0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9));
    const auto lines = Bodies(cap);
    // A fresh capture for each key keeps the count separate. Exactly one line means that even at
    // DEBUG the unknown names are not reported.
    ASSERT_EQ(lines.size(), 1u) << cap.Text();
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[DEBUG\] config\.cpp:[0-9]+ Using default ciphers)"));
  }
}

// --- the syslog settings handed to the event sinks ---

TEST_F(ConfigTest, AuditSinksFollowTheRegularSyslogSettingsWhenTheirOwnAreUnset) {
  LineServer server;
  // The server is created first because its address goes into the file. Upper-case table and key
  // names and a switch given as the text "true" must work here too, so the sinks' settings follow
  // the usual look-up rules.
  WriteSettings("site", R"(
[SHARED]
SYSLOG_PROTOCOL = "tcp"
syslog_address = ")" + server.Address() +
                            R"("
send_audit_events_to_syslog = true
send_regular_events_to_syslog = "true"
send_regular_events_to_stdout = true
)");
  UseLogEnvironment("DEBUG", std::nullopt);
  // The sinks are set up during ReadSettings, so the capture has to be in place before it to see
  // the fallback messages.
  StderrCapture cap;
  ReadSettings({"site"});
  const auto lines = Bodies(cap);
  EXPECT_THAT(
      lines,
      Contains(::testing::MatchesRegex(
          R"(\[DEBUG\] config\.cpp:[0-9]+ shared\.audit_event_syslog_protocol not set, using syslog_protocol for audit events)")));
  EXPECT_THAT(
      lines,
      Contains(::testing::MatchesRegex(
          R"(\[DEBUG\] config\.cpp:[0-9]+ shared\.audit_event_syslog_address not set, using syslog_address for audit events)")));
  EXPECT_THAT(cap.Text(), Not(HasSubstr("Syslog connection setup takes too long")));
  // event, audit and sensitive-audit sinks all dialled the one receiver
  EXPECT_TRUE(server.WaitConnections(3, 5s)) << server.Connections();
  // The receiver may count a connection before the client has marked its sinks as connected, so
  // this state is waited for separately.
  EXPECT_TRUE(server.WaitUntil([] { return rsyslog::AuditSinksConnected(); }, 5s));
  EXPECT_TRUE(rsyslog::GetShouldWeLogToStdout());

  // Sends a regular event all the way through: the receiver must get it with this process's id and
  // the name of the calling source file.
  logging::Infof("probe %d", 1);
  ASSERT_TRUE(server.WaitFor("probe 1", 5s)) << server.All();
  EXPECT_THAT(server.All(),
              HasSubstr(" HALCOR-ORVANE[" + std::to_string(::getpid()) + "]: ORVANE-EXTENDER [INFO] config_test.cpp:"));
}

TEST_F(ConfigTest, AuditSinksUseTheirOwnSettingsWhenGiven) {
  // Two receivers make the routing visible: the audit and sensitive-audit sinks must reach one,
  // the regular event sink the other.
  LineServer events, audit;
  WriteSettings("site", R"(
[shared]
syslog_protocol = "tcp"
syslog_address = ")" + events.Address() +
                            R"("
audit_event_syslog_protocol = "tcp"
audit_event_syslog_address = ")" +
                            audit.Address() + R"("
send_audit_events_to_syslog = 1
send_regular_events_to_syslog = true
)");
  UseLogEnvironment("DEBUG", std::nullopt);
  StderrCapture cap;
  ReadSettings({"site"});
  EXPECT_THAT(cap.Text(), Not(HasSubstr("not set, using")));
  EXPECT_TRUE(audit.WaitConnections(2, 5s));
  EXPECT_TRUE(events.WaitConnections(1, 5s));
  // The waits above prove that the expected connections arrived, not that no more follow. The
  // pause gives a surplus one time to show before the exact counts are checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(audit.Connections(), 2u);
  EXPECT_EQ(events.Connections(), 1u);
  // the console switch is off: the key is absent
  EXPECT_FALSE(rsyslog::GetShouldWeLogToStdout());
}

TEST_F(ConfigTest, NothingIsDialledUnlessAsked) {
  LineServer server;
  // Protocol and address are complete and a receiver is listening, so only the two switches hold
  // the sinks back. The text "no" is not a true value and reads as false.
  WriteSettings("site", R"(
[shared]
syslog_protocol = "tcp"
syslog_address = ")" + server.Address() +
                            R"("
send_audit_events_to_syslog = false
send_regular_events_to_syslog = "no"
)");
  ReadSettings({"site"});
  // A connection that should not happen cannot be waited for, so a fixed pause gives a wrong one
  // time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_FALSE(rsyslog::AuditSinksConnected());
}

}  // namespace
}  // namespace orv::config

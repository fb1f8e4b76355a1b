/*
 * Keeps the settings of one or more TOML files in a single process-wide tree and answers typed
 * lookups by dotted key, without regard to ASCII case. ReadSettings rebuilds the tree from the
 * files named so far, later files overriding earlier ones, and then hands the syslog settings to
 * rsyslog. The getters find a node under a reader lock and convert it leniently: a value of the
 * wrong type becomes false, zero or empty, and the caller's default serves only for a missing key.
 * ValueTypeProblems uses the same conversions to report such values.
 */
#include "config/config.hpp"
#include "config/keys.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <sys/stat.h>

#include <cerrno>

#include <toml++/toml.h>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/mutex.hpp"
#include "misc/stdlog.hpp"
#include "rsyslog/rsyslog.hpp"
#include "syslogmodel/syslogmodel.hpp"

#include "misc/strings.hpp"

namespace orv::config {
namespace {

// The names outlive a reload, so a later ReadSettings reads the earlier files again along with the
// new ones. The tree holds lower-case keys, which findLocked relies on.
struct Store {
  mutable misc::SharedMutex m;
  toml::table tree GUARDED_BY(m);
  std::vector<std::string> names GUARDED_BY(m);
  std::string lastFile GUARDED_BY(m);
  std::string dir GUARDED_BY(m) = "/opt/orvane/etc/";
};

// Created on first use and never deleted, so code that runs during static destruction can still
// read settings.
Store& store() {
  static Store* s = new Store();
  return *s;
}

// Copies `src` into `dst` with every key in lower case; later keys override
// earlier ones and tables merge key by key.
void mergeLower(toml::table& dst, const toml::table& src) {
  for (const auto& [k, v] : src) {
    // Two spellings in one table collapse into one key. Tables iterate in sorted order, so "Port"
    // comes before "port" and the value of "port" wins.
    const std::string key = misc::ToLowerASCII(k.str());
    if (const toml::table* t = v.as_table()) {
      toml::table* existing = dst[key].as_table();
      if (!existing) {
        // Also taken when an earlier file had a plain value here: the table replaces it. The
        // pointer is fetched again because the merge needs the table stored in dst.
        dst.insert_or_assign(key, toml::table{});
        existing = dst[key].as_table();
      }
      mergeLower(*existing, *t);
    } else if (const toml::array* a = v.as_array()) {
      // arrays of tables keep their element keys as written, lowered too
      toml::array copy;
      for (const auto& e : *a) {
        if (const toml::table* et = e.as_table()) {
          toml::table lt;
          mergeLower(lt, *et);
          copy.push_back(std::move(lt));
        } else {
          copy.push_back(e);
        }
      }
      // An array replaces the earlier one as a whole; entries from two files are not joined.
      dst.insert_or_assign(key, std::move(copy));
    } else {
      dst.insert_or_assign(key, v);
    }
  }
}

// Lists the leaves as dotted paths: a table "shared" holding "format" yields "shared.format".
// Arrays count as leaves and an empty table adds nothing.
void collectKeys(const toml::table& t, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : t) {
    const std::string full = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (const toml::table* sub = v.as_table()) {
      collectKeys(*sub, full, out);
    } else {
      out.push_back(full);
    }
  }
}

// The node at a dotted key, or nullptr.
const toml::node* findLocked(const Store& st, std::string_view key) REQUIRES_SHARED(st.m) {
  // Walks one table per part: "shared.audit_event_format" first gets "shared", then
  // "audit_event_format" inside it. A part that is missing, or a plain value where a table is
  // needed, ends the search. The pointer refers into the tree, so it is good only while the caller
  // holds the lock.
  const toml::node* cur = &st.tree;
  const std::string k = misc::ToLowerASCII(key);
  size_t start = 0;
  while (true) {
    const size_t dot = k.find('.', start);
    const std::string part = k.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const toml::table* t = cur->as_table();
    if (!t) return nullptr;
    cur = t->get(part);
    if (!cur) return nullptr;
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// Tries one to 17 significant digits and takes the first text that converts back to the same
// double, so 0.1 gives "0.1" rather than 0.10000000000000001. NaN never equals itself and falls
// through to the 17-digit text.
std::string floatText(double d) {
  std::ostringstream os;
  os.precision(17);
  os << d;
  // shortest form that reads back the same
  for (int p = 1; p <= 17; ++p) {
    std::ostringstream t;
    t.precision(p);
    t << d;
    if (std::strtod(t.str().c_str(), nullptr) == d) return t.str();
  }
  return os.str();
}

// Scalars of every kind have a text form; arrays and tables give an empty string, which
// ValueTypeProblems reports.
std::string toString(const toml::node& n) {
  if (auto s = n.value<std::string>(); s && n.is_string()) return *s;
  if (n.is_integer()) return std::to_string(*n.value<int64_t>());
  if (n.is_floating_point()) return floatText(*n.value<double>());
  if (n.is_boolean()) return *n.value<bool>() ? "true" : "false";
  if (n.is_date() || n.is_time() || n.is_date_time()) {
    std::ostringstream os;
    n.visit([&](auto&& v) { os << v; });
    return os.str();
  }
  return {};
}

// Accepts an optional sign and decimal or 0x digits, and the whole text must be used: "-0x10"
// gives -16, while "12ms" and "0x" fail. On failure `out` is left alone.
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // The magnitude is parsed unsigned, which also refuses a second sign as in "+-5".
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // A negative number may reach 2^63, one more than a positive one. Subtracting in unsigned
  // arithmetic avoids the signed overflow that negating that magnitude would cause.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool toBool(const toml::node& n) {
  if (n.is_boolean()) return *n.value<bool>();
  if (n.is_integer()) return *n.value<int64_t>() != 0;
  if (n.is_floating_point()) return *n.value<double>() != 0;
  if (n.is_string()) {
    bool b = false;
    // ParseBool's result says whether the text was understood, b what it said; text that is not
    // understood reads as false.
    return misc::ParseBool(*n.value<std::string>(), b) && b;
  }
  return false;
}

int64_t toInt(const toml::node& n) {
  if (n.is_integer()) return *n.value<int64_t>();
  if (n.is_floating_point()) {
    // truncated toward zero; NaN, infinities and values beyond the 64-bit
    // range cannot be converted
    const double d = *n.value<double>();
    // Written as a negated range test because every comparison with NaN is false. The upper bound
    // is excluded since 2^63 itself does not fit, while -2^63 does.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(d);
  }
  if (n.is_boolean()) return *n.value<bool>() ? 1 : 0;
  if (n.is_string()) {
    int64_t v = 0;
    return parseInt(*n.value<std::string>(), v) ? v : 0;
  }
  return 0;
}

const char* typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

// Whether the getter of `type` reads `n` as meant; see ValueTypeProblems.
bool readsAsMeant(const toml::node& n, ValueType type) {
  switch (type) {
    case ValueType::kBool: {
      bool b = false;
      if (n.is_string()) return misc::ParseBool(*n.value<std::string>(), b);
      return n.is_boolean() || n.is_integer() || n.is_floating_point();
    }
    case ValueType::kInteger: {
      // Text must parse completely, and a float must survive the conversion: 3.0 passes, 3.5
      // becomes 3 and does not.
      int64_t v = 0;
      if (n.is_string()) return parseInt(*n.value<std::string>(), v);
      // a float with a fraction (or beyond the range) is truncated
      if (n.is_floating_point()) return static_cast<double>(toInt(n)) == *n.value<double>();
      return n.is_integer();
    }
    // Numbers, booleans and dates pass, as toString gives each of them a text.
    case ValueType::kString: return !n.is_array() && !n.is_table();
    case ValueType::kStringList:
      // one string is split at blanks; an array is judged entry by entry
      return n.is_string() || n.is_array();
  }
  return false;
}

// Runs of blanks count as one separator, and leading or trailing ones add no empty entry: " a  b "
// gives "a" and "b". The cast keeps bytes above 127 from reaching isspace as negative values.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Parses one settings file with `parse` and merges it into `into`; on
// failure sets the parse or read error text. `dir` and `name` say where the
// file was looked for, `path` is the file itself.
template <class Parse>
bool parseAndMerge(Parse&& parse, const std::string& dir, const std::string& name, const std::string& path,
                   toml::table& into, std::string& err) {
  // the TOML reader reports failures as exceptions; they stop here
  try {
    // Parsing finishes before the merge starts, so a syntax error leaves `into` as it was.
    toml::table t = parse();
    mergeLower(into, t);
    return true;
  } catch (const toml::parse_error& e) {
    // The parser's own message is the only sign of a missing file here. This handler must stay
    // ahead of the std::exception one, which would otherwise catch parse errors and lose their
    // line and column.
    if (e.description().starts_with("File could not be opened")) {
      err = "settings file \"" + name + ".toml\" not found in " + dir;
    } else {
      std::ostringstream os;
      os << "While parsing settings file " << path << ": " << e.description() << " (line " << e.source().begin.line
         << ", column " << e.source().begin.column << ")";
      err = os.str();
    }
  } catch (const std::exception& e) {
    err = std::string("While reading settings file ") + path + ": " + e.what();
  }
  return false;
}

// Reads one settings file; returns the parse or read error text. A file that
// is there but cannot be read (permissions, a directory) says why.
bool loadFile(const std::string& dir, const std::string& name, toml::table& into, std::string& path, std::string& err) {
  path = dir + name + ".toml";
  struct stat st {};
  // Only a missing file is reported as not found. Other stat failures go on to ReadFile, whose
  // error text gives the reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    err = "settings file \"" + name + ".toml\" not found in " + dir;
    return false;
  }
  auto text = misc::ReadFile(path);
  if (!text) {
    err = "cannot read settings file: " + text.error().Text();
    return false;
  }
  return parseAndMerge([&] { return toml::parse(*text, path); }, dir, name, path, into, err);
}

}  // namespace

void SetSettingsDirForTesting(std::string dir) {
  Store& st = store();
  misc::WriterLock lk(st.m);
  // loadFile joins directory and name without a separator, so the slash is added here. An empty
  // directory stays empty and makes the path relative to the working directory.
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  st.dir = std::move(dir);
}

void ResetForTesting() {
  Store& st = store();
  misc::WriterLock lk(st.m);
  st.tree = toml::table{};
  st.names.clear();
  st.lastFile.clear();
}

// Parses outside the lock and swaps the tree in only on success; an error text is returned
// otherwise and the current settings stay. The list of names is untouched, so a later ReadSettings
// discards what was loaded here.
std::string internal::LoadSettingsText(std::string_view text, std::string_view path) {
  const std::string source(path);
  toml::table tree;
  std::string err;
  if (!parseAndMerge([&] { return toml::parse(text, source); }, std::string(), source, source, tree, err)) {
    return err;
  }
  Store& st = store();
  misc::WriterLock lk(st.m);
  st.tree = std::move(tree);
  return {};
}

namespace {

// For callers that already hold the lock, as ReadSettings does; the public getters take it
// themselves.
std::string stringLocked(const Store& st, std::string_view key) REQUIRES_SHARED(st.m) {
  const toml::node* n = findLocked(st, key);
  return n ? toString(*n) : std::string();
}

bool boolLocked(const Store& st, std::string_view key) REQUIRES_SHARED(st.m) {
  const toml::node* n = findLocked(st, key);
  return n ? toBool(*n) : false;
}

}  // namespace

// Holds the writer lock throughout, so readers see either the old settings or the complete new
// ones. A file that cannot be loaded ends the process.
void ReadSettings(const std::vector<std::string>& names) {
  Store& st = store();
  misc::WriterLock lk(st.m);
  for (const auto& n : names) {
    // Names are kept once, in order of first appearance, and that order decides precedence: after
    // {"a"} and then {"b", "a"}, the files are read as a, b.
    if (!n.empty() && std::find(st.names.begin(), st.names.end(), n) == st.names.end()) st.names.push_back(n);
  }
  // Starting from an empty tree makes keys that were removed from a file disappear on a reload.
  st.tree = toml::table{};
  if (st.names.empty()) {
    logging::Warningf("No config file given, running with empty settings!");
    return;
  }
  for (size_t i = 0; i < st.names.size(); ++i) {
    logging::Debugf("***** Filename is %s", st.names[i]);
    std::string path, err;
    if (!loadFile(st.dir, st.names[i], st.tree, path, err)) {
      // The log is flushed before _Exit, which runs neither exit handlers nor destructors.
      misc::StdLog(Sprintf(i == 0 ? "*** FATAL ERROR %v. Server stopped ***" : "*** FATAL ERROR %v ***", err),
                   misc::kPrioCrit);
      (void)misc::FlushLog();
      std::_Exit(1);
    }
    // Ends up as the path of the last file read, which GetConfigFileName returns.
    st.lastFile = path;
  }

  std::vector<std::string> keys;
  collectKeys(st.tree, "", keys);
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) joined += (i ? "," : "") + keys[i];
  logging::HalcorTrace(10, "All settings keys for the service: %s", joined);

  syslogmodel::SyslogSettings s;
  s.Protocol = stringLocked(st, "shared.syslog_protocol");
  s.Address = stringLocked(st, "shared.syslog_address");
  s.AuditEventProtocol = stringLocked(st, "shared.audit_event_syslog_protocol");
  s.AuditEventAddress = stringLocked(st, "shared.audit_event_syslog_address");
  s.AuditEventsToSyslog = boolLocked(st, "shared.send_audit_events_to_syslog");
  s.AuditEventsToStdout = boolLocked(st, "shared.send_audit_events_to_stdout");
  s.EventsToStdout = boolLocked(st, "shared.send_regular_events_to_stdout");
  s.EventsToSyslog = boolLocked(st, "shared.send_regular_events_to_syslog");
  s.Format = stringLocked(st, "shared.audit_event_format");
  // Protocol and address fall back separately, so audit events may have their own address and
  // still share the regular protocol.
  if (s.AuditEventProtocol.empty()) {
    logging::Debugf("shared.audit_event_syslog_protocol not set, using syslog_protocol for audit events");
    s.AuditEventProtocol = s.Protocol;
  }
  if (s.AuditEventAddress.empty()) {
    logging::Debugf("shared.audit_event_syslog_address not set, using syslog_address for audit events");
    s.AuditEventAddress = s.Address;
  }
  rsyslog::Setup(s);
}

std::string GetString(std::string_view key) { return GetStringWithDefault(key, ""); }

// The default replaces a missing key only; a key that holds a table or an array gives an empty
// string.
std::string GetStringWithDefault(std::string_view key, std::string_view def) {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  const toml::node* n = findLocked(st, key);
  return n ? toString(*n) : std::string(def);
}

bool GetBool(std::string_view key) { return GetBoolWithDefault(key, false); }

// A present but unreadable value gives false even when `def` is true.
bool GetBoolWithDefault(std::string_view key, bool def) {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  const toml::node* n = findLocked(st, key);
  return n ? toBool(*n) : def;
}

int64_t GetInt(std::string_view key) { return GetIntWithDefault(key, 0); }

// Likewise, "abc" gives 0 and not `def`; "0x1F" gives 31.
int64_t GetIntWithDefault(std::string_view key, int64_t def) {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  const toml::node* n = findLocked(st, key);
  return n ? toInt(*n) : def;
}

// Takes an array or one blank-separated string, so ["a", "b"] and "a b" read the same. An array
// entry may itself contain blanks. Other types give an empty list.
std::vector<std::string> GetStringSlice(std::string_view key) {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  const toml::node* n = findLocked(st, key);
  if (!n) return {};
  if (const toml::array* a = n->as_array()) {
    std::vector<std::string> out;
    // An entry without a text form becomes an empty string and is not dropped, so positions match
    // the file.
    for (const auto& e : *a) out.push_back(toString(e));
    return out;
  }
  if (n->is_string()) return fields(*n->value<std::string>());
  return {};
}

// Returns one message for each value that the getter of `type` would not read as meant. A missing
// key is no problem, since the getters have a default for it.
std::vector<std::string> ValueTypeProblems(std::string_view key, ValueType type) {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  const toml::node* n = findLocked(st, key);
  if (!n) return {};
  std::vector<std::string> out;
  if (type == ValueType::kStringList && n->is_array()) {
    // each entry is read as a string
    size_t i = 0;
    for (const auto& e : *n->as_array()) {
      // Counted from 1 for the message: in ["a", ["b"]] the nested array is entry 2.
      ++i;
      if (!readsAsMeant(e, ValueType::kString)) {
        out.push_back(Sprintf("%s: entry %d: expected a string, found %s; the agent reads it as an empty string", key,
                              i, typeName(e)));
      }
    }
    return out;
  }
  if (readsAsMeant(*n, type)) return out;
  switch (type) {
    case ValueType::kBool:
      // The message shows the value from the getter's own conversion, so it has to change together
      // with toBool.
      out.push_back(Sprintf("%s: expected a boolean (true or false), found %s; the agent reads it as %t", key,
                            typeName(*n), toBool(*n)));
      break;
    case ValueType::kInteger:
      out.push_back(
          Sprintf("%s: expected an integer, found %s; the agent reads it as %d", key, typeName(*n), toInt(*n)));
      break;
    case ValueType::kString:
      out.push_back(
          Sprintf("%s: expected a string, found %s; the agent reads it as an empty string", key, typeName(*n)));
      break;
    case ValueType::kStringList:
      out.push_back(
          Sprintf("%s: expected a list of strings, found %s; the agent reads it as an empty list", key, typeName(*n)));
      break;
  }
  return out;
}

bool HasSetting(std::string_view key) {
  logging::HalcorTrace(10, "Checking key %s", key);
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  // True for a table as well as for a value; the type plays no part.
  return findLocked(st, key) != nullptr;
}

std::vector<std::string> AllKeys() {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  std::vector<std::string> keys;
  collectKeys(st.tree, "", keys);
  return keys;
}

std::string GetConfigFileName() {
  const Store& st = store();
  misc::ReaderLock lk(st.m);
  return st.lastFile;
}

std::vector<uint16_t> GetCipherSuitesFromConfig(std::string_view key) { return CipherSuiteCodes(GetStringSlice(key)); }

// Keeps the order of `names` and any duplicates, and skips names that are not in the table.
std::vector<uint16_t> CipherSuiteCodes(const std::vector<std::string>& names) {
  static const std::map<std::string_view, uint16_t> table = {
      {"TLS_FALLBACK_SCSV", 0x5600},
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9},
  };
  std::vector<uint16_t> codes;
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) continue;
    logging::HalcorTrace(5, "Using cipher %s", name);
    codes.push_back(it->second);
  }
  // The defaults apply only when no name was recognized, so one known name among misspelled ones
  // gives a list of just that suite.
  if (!codes.empty()) return codes;
  logging::Debugf("Using default ciphers");
  // These are the table's ECDHE suites with GCM or ChaCha20-Poly1305.
  return {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
}

}  // namespace orv::config

// Fuzz target of settings loading (config/config.hpp).
//
// Every input is loaded as the only settings file through the store's
// in-memory entry (the same parsing and key merging as ReadSettings, without
// its event-sink set-up and without ending the process on a syntax error).
// Checked:
//   - the store accepts exactly what the TOML reader accepts, and reports a
//     rejected file with the file name in the text;
//   - every value of the file is found under its dotted key in any letter
//     case (unless two keys of one table differ only in case, or a key holds
//     a dot), and the getters convert it as documented: strings as written,
//     integers as their decimal text, booleans as "true"/"false", numbers as
//     booleans by non-zero and as integers truncated (NaN and infinities as
//     0), decimal strings as integers, arrays element by
//     element, a string as a list of its blank-separated words;
//   - the ...WithDefault getters return the file value for present keys and
//     the default for absent ones; the cipher-suite list is never empty and
//     holds only known codes.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config/config.hpp"

namespace {

using namespace orv;

const std::string* gInput = nullptr;

[[noreturn]] void Fail(const char* what, std::string_view key) {
  std::fprintf(stderr, "settings fuzz: %s (key \"%.*s\")\ninput (%zu bytes): ", what, static_cast<int>(key.size()),
               key.data(), gInput->size());
  for (unsigned char c : *gInput) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::string mapCase(std::string_view s, bool upper) {
  std::string r(s);
  for (char& c : r) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const std::set<uint16_t>& knownSuites() {
  static const std::set<uint16_t> s = {0x5600, 0x1301, 0x1302, 0x1303, 0x002F, 0x0035, 0x003C,
                                       0x009C, 0x009D, 0xC009, 0xC00A, 0xC013, 0xC014, 0xC023,
                                       0xC027, 0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA8, 0xCCA9};
  return s;
}

// A canonical decimal integer text ("0", "-12", "345"), and its value.
bool canonicalDecimal(const std::string& s, int64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  if (std::to_string(x) != s) return false;
  v = x;
  return true;
}

// Checks every getter on a key that the file gives the value `n`.
void checkValue(const std::string& key, const toml::node& n) {
  const std::string up = mapCase(key, true), low = mapCase(key, false);
  if (!config::HasSetting(key) || !config::HasSetting(up) || !config::HasSetting(low)) Fail("key not found", key);
  const std::string text = config::GetString(key);
  if (config::GetString(up) != text || config::GetString(low) != text) Fail("look-up depends on case", key);
  const int64_t i = config::GetInt(key);
  const bool b = config::GetBool(key);
  if (config::GetStringWithDefault(key,
                                   "\x01"
                                   "default") != text)
    Fail("string default used for a present key", key);
  if (config::GetIntWithDefault(key, 0x5eed) != i) Fail("integer default used for a present key", key);
  if (config::GetBoolWithDefault(key, !b) != b) Fail("boolean default used for a present key", key);
  const std::vector<std::string> slice = config::GetStringSlice(key);
  const std::vector<uint16_t> suites = config::GetCipherSuitesFromConfig(key);
  if (suites.empty()) Fail("empty cipher-suite list", key);
  for (uint16_t s : suites) {
    if (!knownSuites().count(s)) Fail("unknown cipher-suite code", key);
  }

  if (auto s = n.as_string()) {
    const std::string& v = s->get();
    if (text != v) Fail("string value changed", key);
    int64_t d = 0;
    if (canonicalDecimal(v, d) && i != d) Fail("decimal string not read as its integer", key);
    if ((v == "true" || v == "1") && !b) Fail("true string read as false", key);
    if ((v == "false" || v == "0") && b) Fail("false string read as true", key);
    std::string joined, bare;
    for (const auto& w : slice) {
      if (w.empty()) Fail("empty word in a string list", key);
      for (char c : w) {
        if (isBlank(c)) Fail("blank inside a word of a string list", key);
      }
      joined += w;
    }
    for (char c : v) {
      if (!isBlank(c)) bare.push_back(c);
    }
    if (joined != bare) Fail("string list is not the words of the string", key);
  } else if (auto x = n.as_integer()) {
    if (i != x->get()) Fail("integer value changed", key);
    if (text != std::to_string(x->get())) Fail("integer text is not decimal", key);
    if (b != (x->get() != 0)) Fail("integer read as boolean is not non-zero", key);
    if (!slice.empty()) Fail("integer read as a list", key);
  } else if (auto x = n.as_boolean()) {
    if (b != x->get()) Fail("boolean value changed", key);
    if (text != (x->get() ? "true" : "false")) Fail("boolean text", key);
    if (i != (x->get() ? 1 : 0)) Fail("boolean read as integer", key);
  } else if (auto x = n.as_floating_point()) {
    const double d = x->get();
    if (b != (d != 0)) Fail("number read as boolean is not non-zero", key);
    if (!std::isnan(d) && std::strtod(text.c_str(), nullptr) != d) Fail("number text does not read back", key);
    // truncated toward zero where exact; no 64-bit value for NaN or infinity
    if (std::fabs(d) < 0x1p53 && i != static_cast<int64_t>(std::trunc(d))) Fail("number read as integer", key);
    if (!std::isfinite(d) && i != 0) Fail("NaN or infinity read as a non-zero integer", key);
  } else if (auto a = n.as_array()) {
    if (slice.size() != a->size()) Fail("list length differs from the array", key);
    for (size_t k = 0; k < a->size(); ++k) {
      if (auto e = a->get(k)->as_string(); e && slice[k] != e->get()) Fail("list element changed", key);
    }
    if (!text.empty() || i != 0 || b) Fail("array read as a scalar", key);
  } else {
    // dates and times read as their text
    if (text.empty()) Fail("date or time without text", key);
  }
}

// Walks the file as parsed, with the keys as written.
void walk(const toml::table& t, const std::string& prefix) {
  std::set<std::string> seen;
  for (const auto& [k, v] : t) {
    if (!seen.insert(mapCase(k.str(), false)).second) return;  // keys differing only in case
  }
  for (const auto& [k, v] : t) {
    if (k.str().find('.') != std::string_view::npos) continue;  // not reachable by a dotted key
    const std::string key = prefix + std::string(k.str());
    if (const toml::table* sub = v.as_table()) {
      if (!config::HasSetting(key)) Fail("table not found", key);
      walk(*sub, key + ".");
    } else {
      checkValue(key, v);
    }
  }
}

void checkAbsent(const std::string& key) {
  if (config::HasSetting(key)) return;
  if (config::GetString(key) != "" || config::GetInt(key) != 0 || config::GetBool(key))
    Fail("absent key has a value", key);
  if (config::GetStringWithDefault(key, "d") != "d" || config::GetIntWithDefault(key, -7) != -7 ||
      !config::GetBoolWithDefault(key, true) || !config::GetStringSlice(key).empty()) {
    Fail("absent key does not give the default", key);
  }
  const std::vector<uint16_t> def = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
  if (config::GetCipherSuitesFromConfig(key) != def) Fail("absent cipher list is not the default list", key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gInput = &input;

  bool accepted = true;
  toml::table file;
  try {
    file = toml::parse(input);
  } catch (const toml::parse_error&) {
    accepted = false;
  }
  const std::string err = config::internal::LoadSettingsText(input, "/settings/fuzz.toml");
  if (accepted != err.empty()) Fail("store and TOML reader disagree on the file", "");
  if (!accepted) {
    if (err.rfind("While parsing settings file /settings/fuzz.toml: ", 0) != 0) Fail("error text", "");
    return 0;
  }

  walk(file, "");
  for (const char* key : {"tls.cipherSuites", "tls.insecure", "tls.max_conns_per_host", "shared.syslog_address",
                          "shared.send_audit_events_to_syslog", "web_filetransfer.max_buffer_size", "", ".", "..",
                          "tls.", ".tls", "a..b", "no.such.key"}) {
    (void)config::GetString(key);
    (void)config::GetInt(key);
    (void)config::GetBool(key);
    (void)config::GetStringSlice(key);
    (void)config::GetCipherSuitesFromConfig(key);
    checkAbsent(key);
  }
  return 0;
}

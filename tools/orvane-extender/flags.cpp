#include "flags.hpp"

#include <unistd.h>

#include <charconv>

#include "misc/file.hpp"
#include "misc/strings.hpp"

namespace orv::agent {

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  // Kind and pointer are stored together because Parse casts the untyped target back according to
  // Kind. Registering a name twice replaces the entry, so only the later target is written by
  // Parse.
  flags_[name] = Flag{Kind::Bool, target, std::move(usage)};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, std::move(usage)};
}

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = std::move(def);
  flags_[name] = Flag{Kind::String, target, std::move(usage)};
}

bool FlagSet::fail(const std::string& msg) {
  (void)misc::WriteAll(STDERR_FILENO, msg + "\n");
  // An empty std::function throws when called, so the usage text is skipped until SetUsage has
  // been given one.
  if (usage_) usage_();
  return false;
}

namespace {

// Decimal, or with a 0x, 0o, 0b or 0 prefix; underscores between digits.
bool parseInt(std::string s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // A lone "0" stays decimal. "0x1F" becomes base 16 with "1F", and "017" becomes base 8 with
  // "17", which is 15.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers a letter's case, so "0X" works like "0x", and leaves the digits
    // unchanged.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return false;
      continue;
    }
    digits.push_back(s[i]);
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The whole text must be consumed: "12k" stops at the k and fails, as does "08", since 8 is no
  // octal digit.
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  // The magnitude may be one larger for negative numbers, so -9223372036854775808 is accepted
  // while the same number without the sign is refused.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option ("-" included)
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail("bad flag syntax: " + a);
      return Outcome::Error;
    }
    bool hasValue = false;
    std::string value;
    // The split is at the first "=", so "-config=a=b" gives the name "config" and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (usage_) usage_();
        return Outcome::Help;
      }
      fail("flag provided but not defined: -" + name);
      return Outcome::Error;
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A boolean never takes the next argument: in "-run false" run becomes true, and "false"
      // then ends the parsing.
      bool v = true;
      if (hasValue && !misc::ParseBool(value, v)) {
        fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        return Outcome::Error;
      }
      *static_cast<bool*>(f.target) = v;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          fail("flag needs an argument: -" + name);
          return Outcome::Error;
        }
        // The next argument is taken whatever it looks like, so a value may begin with a dash, as
        // in "-exit-on-failures-after -5".
        value = args[++i];
      }
      if (f.kind == Kind::Int) {
        int64_t v = 0;
        if (!parseInt(value, v)) {
          fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
          return Outcome::Error;
        }
        *static_cast<int64_t*>(f.target) = v;
      } else {
        *static_cast<std::string*>(f.target) = value;
      }
    }
  }
  return Outcome::Ok;
}

}  // namespace orv::agent

#include "misc/statusfmt.hpp"

#include <limits>

#include "misc/format.hpp"
#include "misc/strings.hpp"

namespace orv::misc {

namespace {

// ASCII only and independent of the locale, so a byte of a multi-byte UTF-8 character ends a word.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char toUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A decimal integer with an optional sign, nothing else; the whole of s.
bool parseInt64(std::string_view s, int64_t& out, std::string& err) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    err = Sprintf("parsing %q: invalid syntax", s);
    return false;
  }
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      err = Sprintf("parsing %q: invalid syntax", s);
      return false;
    }
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. The loop goes on
    // after an overflow so that a later non-digit is still reported as invalid syntax.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      mag = mag * 10 + d;
    }
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || mag > limit) {
    err = Sprintf("parsing %q: value out of range", s);
    return false;
  }
  // Negating in unsigned arithmetic keeps the magnitude 2^63 valid, which has no positive int64_t
  // counterpart.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

std::string FormatBytesAsString(uint64_t n) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  if (n <= kGiB) return Sprintf("%.1f MB", static_cast<double>(n) / static_cast<double>(uint64_t{1} << 20));
  return Sprintf("%.1f GB", static_cast<double>(n) / static_cast<double>(kGiB));
}

std::string TitleCase(std::string_view text) {
  std::string out(text);
  bool inWord = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (isWordChar(c)) {
      out[i] = inWord ? toLower(c) : toUpper(c);
      // A digit also opens a word, so "4TH" becomes "4th".
      inWord = true;
    } else if ((c == '\'' || c == '.') && inWord && i + 1 < out.size() && isWordChar(out[i + 1])) {
      // stays inside the word
    } else {
      inWord = false;
    }
  }
  return out;
}

std::string HostOSText(const HostStat& host) {
  if (host.OS == "darwin") return "MacOS " + host.PlatformVersion;
  return TitleCase(host.Platform + " " + host.OS) + " " + host.PlatformVersion;
}

std::string HostPlatformText(const HostStat& host) {
  if (host.OS == "darwin") return "darwin";
  // Without a dot, find returns npos and substr keeps the whole version.
  return host.PlatformFamily + host.PlatformVersion.substr(0, host.PlatformVersion.find('.'));
}

ThresholdValue ParseThresholdValue(std::string_view text) {
  ThresholdValue r;
  // Taken before trimming, so "10GB " with a trailing blank has no known suffix and ends as
  // ParseError.
  const std::string_view suffix = text.size() >= 2 ? text.substr(text.size() - 2) : std::string_view();
  if (suffix == "gb") {
    r.kind = ThresholdValue::Kind::LowerGB;
    return r;
  }
  if (suffix == "tb") {
    r.kind = ThresholdValue::Kind::LowerTB;
    return r;
  }
  std::string_view number = TrimSpace(text);
  int64_t factor = 1;
  if (suffix == "GB" || suffix == "TB") {
    number = TrimSpace(text.substr(0, text.size() - 2));
    if (suffix == "TB") factor = 1024;
  }
  int64_t v = 0;
  std::string err;
  if (!parseInt64(number, v, err)) {
    r.kind = ThresholdValue::Kind::ParseError;
    r.parseError = std::move(err);
    return r;
  }
  // Checked by division because signed overflow is undefined; with factor 1024 the largest
  // accepted number is 2^53 - 1.
  if (v > std::numeric_limits<int64_t>::max() / factor || v < std::numeric_limits<int64_t>::min() / factor) {
    r.kind = ThresholdValue::Kind::ParseError;
    r.parseError = Sprintf("parsing %q: value out of range", number);
    return r;
  }
  r.value = v * factor;
  return r;
}

std::map<std::string, int64_t> MountThresholds(const std::vector<std::string>& entries, const ThresholdParser& parse) {
  std::map<std::string, int64_t> table;
  for (const auto& entry : entries) {
    const size_t first = entry.find(':');
    if (first == std::string::npos) {
      table[entry] = kDefaultThresholdGB;
      continue;
    }
    const size_t second = entry.find(':', first + 1);
    const std::string_view part = std::string_view(entry).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    table[entry.substr(0, first)] = parse ? parse(part) : ParseThresholdValue(part).value;
  }
  return table;
}

int64_t ThresholdFor(const std::map<std::string, int64_t>& table, const std::string& path) {
  const auto it = table.find(path);
  // An explicit "/data:0" therefore cannot switch the threshold off, whereas a negative value is
  // returned unchanged.
  if (it == table.end() || it->second == 0) return kDefaultThresholdGB;
  return it->second;
}

}  // namespace orv::misc

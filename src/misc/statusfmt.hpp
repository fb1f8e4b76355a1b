// Pure helpers of the status report: byte counts and host descriptions as
// texts, and the alert thresholds of watched mount points. Nothing here logs;
// the status-report module logs what these return.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "misc/stats.hpp"

namespace orv::misc {

// "%.1f MB" of n / 2^20 for n up to and including 1 GiB, else "%.1f GB" of
// n / 2^30 (exactly 1 GiB prints "1024.0 MB").
std::string FormatBytesAsString(uint64_t n);

// Operating-system description: "MacOS <version>" on darwin, else
// "<Platform> <OS>" in title case followed by " <PlatformVersion>"
// (ubuntu, linux, 22.04 -> "Ubuntu Linux 22.04").
std::string HostOSText(const HostStat& host);

// "darwin" on darwin, else PlatformFamily followed by the part of
// PlatformVersion before its first "." (rhel, 9.4 -> "rhel9").
std::string HostPlatformText(const HostStat& host);

// Each word with its first letter in upper case and the rest in lower case.
// A word is a run of letters, digits and underscores; an apostrophe or a dot
// between two such characters does not end it ("opensuse-leap" ->
// "Opensuse-Leap", "o'neil" -> "O'neil").
std::string TitleCase(std::string_view text);

// Threshold value of a mount-point entry, in whole GB. The last two characters
// decide, in this order:
//   "gb" -> LowerGB, value 5;  "tb" -> LowerTB, value 5;
//   "GB" -> the text before it, trimmed, as a decimal integer;
//   "TB" -> the same, times 1024;
//   otherwise the whole text, trimmed, as a decimal integer.
// A number that does not parse (or whose TB value does not fit in 64 bits)
// gives ParseError with the reason in parseError, value 5.
struct ThresholdValue {
  enum class Kind { Ok, LowerGB, LowerTB, ParseError };
  int64_t value = 5;
  Kind kind = Kind::Ok;
  std::string parseError;  // for ParseError: `parsing "<text>": invalid syntax` or `... value out of range`
};
ThresholdValue ParseThresholdValue(std::string_view text);

// Default alert threshold, in GB, of a mount point without a usable one.
inline constexpr int64_t kDefaultThresholdGB = 5;

// Table from mount-point path to threshold built from "path[:threshold]"
// entries: the key is the part before the first ":" exactly as written (not
// trimmed); the threshold is `parse` of the part between the first and the
// second ":" (5 when the entry has no ":"). A later entry for the same key
// replaces an earlier one. `parse` defaults to ParseThresholdValue(t).value;
// callers that log the parse outcome pass their own.
using ThresholdParser = std::function<int64_t(std::string_view)>;
std::map<std::string, int64_t> MountThresholds(const std::vector<std::string>& entries,
                                               const ThresholdParser& parse = {});

// Threshold of `path` in such a table; a missing key or 0 means 5.
int64_t ThresholdFor(const std::map<std::string, int64_t>& table, const std::string& path);

}  // namespace orv::misc

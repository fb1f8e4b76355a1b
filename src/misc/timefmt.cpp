/*
 * Turns a clock time into text by breaking it into calendar fields, in UTC or the process's zone,
 * and formatting these with fmt.
 */
#include "misc/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

namespace orv::misc {

std::string FormatRFC3339(SysTime t, bool utc) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  if (utc) {
    gmtime_r(&secs, &parts);
  } else {
    localtime_r(&secs, &parts);
  }
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", parts.tm_year + 1900, parts.tm_mon + 1,
                              parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  const long off = utc ? 0 : parts.tm_gmtoff;
  // A local zone at offset zero gets "Z" as well.
  if (off == 0) return s + "Z";
  // The sign is written separately, so both fields divide a positive number: -12600 s gives 12600
  // / 3600 = 3 and 210 % 60 = 30, "-03:30".
  const long a = off < 0 ? -off : off;
  return s + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

std::string FormatStamp(SysTime t) {
  // A fixed table keeps the month names English whatever the locale.
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  localtime_r(&secs, &parts);
  return fmt::format("{} {:>2d} {:02d}:{:02d}:{:02d}", months[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min,
                     parts.tm_sec);
}

}  // namespace orv::misc

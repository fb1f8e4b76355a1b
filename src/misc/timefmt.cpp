/*
 * Converts between system-clock times and three text layouts; month and weekday names come from
 * the tables here, so the process's locale plays no part. The formatters reduce the time to whole
 * seconds, break it into calendar fields in a local buffer with the reentrant gmtime_r or
 * localtime_r, and print them. The one parser works the other way by fixed character positions and
 * yields nothing unless each field passes its check.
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
  // A local zone that is at offset 0 also prints "Z", not "+00:00".
  const long off = utc ? 0 : parts.tm_gmtoff;
  if (off == 0) return s + "Z";
  // The sign is printed on its own, so an offset under an hour keeps it: -1800 s gives "-00:30".
  // For -12600 s, 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  const long a = off < 0 ? -off : off;
  return s + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

namespace {
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The number of the `digits` decimal digits at `at`, or -1.
int digitsAt(std::string_view s, size_t at, size_t digits) {
  if (at + digits > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}
}  // namespace

std::string FormatHTTPDate(SysTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  gmtime_r(&secs, &parts);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kWeekdays[parts.tm_wday], parts.tm_mday,
                     kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool weekday = false;
  // The weekday must be a known name; it is not compared with the date.
  for (const char* w : kWeekdays) weekday = weekday || s.substr(0, 3) == w;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (s.substr(8, 3) == kMonths[m]) month = m;
  }
  const int day = digitsAt(s, 5, 2), year = digitsAt(s, 12, 4), hour = digitsAt(s, 17, 2), minute = digitsAt(s, 20, 2),
            second = digitsAt(s, 23, 2);
  // digitsAt gives -1 for a field with a non-digit, and the lower bounds here reject it. Second 60
  // is let through for leap seconds.
  if (!weekday || month < 0 || day < 1 || day > 31 || year < 1970 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                           std::chrono::day(static_cast<unsigned>(day)));
  if (!ymd.ok()) return std::nullopt;  // "31 Feb"
  // Second 60 carries over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second));
}

std::string FormatStamp(SysTime t) {
  const auto& months = kMonths;
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  localtime_r(&secs, &parts);
  return fmt::format("{} {:>2d} {:02d}:{:02d}:{:02d}", months[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min,
                     parts.tm_sec);
}

}  // namespace orv::misc

// Time stamps in the layouts our log and status lines use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orv::misc {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 with whole seconds: "2006-01-02T15:04:05Z" for UTC, else with the
// local numeric zone offset ("2006-01-02T15:04:05+01:00").
std::string FormatRFC3339(SysTime t, bool utc);
// "Jan _2 15:04:05" in local time (day padded with a blank).
std::string FormatStamp(SysTime t);
// The HTTP date of a Date header (IMF-fixdate, always GMT):
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(SysTime t);
// Reads an IMF-fixdate; nothing for any other text (the obsolete RFC 850 and
// asctime forms included).
std::optional<SysTime> ParseHTTPDate(std::string_view text);

}  // namespace orv::misc

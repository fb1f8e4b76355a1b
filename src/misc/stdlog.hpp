// The process's standard log writer: whole lines on standard error with the
// local date and time in front ("2006/01/02 15:04:05 "). Used directly by the
// few messages that bypass the log levels (settings-file fatal errors, syslog
// connection notices, the HTTPS listener's connection errors) and by the log
// module for console output.
#pragma once

#include <string>
#include <string_view>

#include "misc/format.hpp"

namespace orv::misc {

// Writes the date-time prefix and `line` in one write; adds a line feed when
// `line` does not end with one.
void StdLog(std::string_view line);

template <class... Args>
void StdLogf(std::string_view format, const Args&... args) {
  StdLog(Sprintf(format, args...));
}

// "2006/01/02 15:04:05 " for the current local time.
std::string StdLogPrefix();

// Writes the text to standard output as it is (in one write).
void StdoutWrite(std::string_view text);

}  // namespace orv::misc

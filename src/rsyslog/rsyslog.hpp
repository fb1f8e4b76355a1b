// Event sinks: where log lines go besides the console. One sink for regular
// log lines and two audit sinks, each connected in the background by a
// connector that retries with a growing pause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "misc/error.hpp"
#include "syslogmodel/syslogmodel.hpp"

namespace orv::rsyslog {

// Applies the settings; returns once the started connectors have reported
// or after 5 seconds ("Syslog connection setup takes too long").
void Setup(const syslogmodel::SyslogSettings& s);

// The console switch: true until Setup, then shared.send_regular_events_to_stdout.
bool GetShouldWeLogToStdout();

// Whether a log line goes to standard error: every line while the console
// switch is on; with it off, lines at WARNING and above (`warningOrWorse`)
// as long as no event sink takes them (syslog not asked for, or not
// connected yet), so that a failure is never logged nowhere.
bool ShouldLogToStderr(bool warningOrWorse);

// Forward "<service> <line>" to the event sink at the given severity when it
// is connected; otherwise nothing happens. Write errors are dropped.
void DebugEvent(std::string_view service, std::string_view line);
void InfoEvent(std::string_view service, std::string_view line);
void WarningEvent(std::string_view service, std::string_view line);
void ErrorEvent(std::string_view service, std::string_view line);

// The syslog client: network "" means the local syslog socket (/dev/log,
// /var/run/syslog, /var/run/log; datagram first, then stream).
Result<std::unique_ptr<syslogmodel::Writer>> DialSyslog(std::string network, std::string address, int priority,
                                                        std::string tag);

// Whether the audit sinks are filled (for tests and diagnostics).
bool AuditSinksConnected();

// Empties the slots and restores the console switch (tests only).
void ResetForTesting();

}  // namespace orv::rsyslog

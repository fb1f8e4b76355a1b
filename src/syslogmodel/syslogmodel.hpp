// The syslog settings record and the interface of an event-sink writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "misc/error.hpp"

namespace orv::syslogmodel {

// Where log lines and audit events go besides the console; filled from the
// "shared." settings keys.
struct SyslogSettings {
  std::string Protocol;              // shared.syslog_protocol; empty: the local syslog socket
  std::string Address;               // shared.syslog_address
  std::string AuditEventProtocol;    // shared.audit_event_syslog_protocol
  std::string AuditEventAddress;     // shared.audit_event_syslog_address
  bool AuditEventsToSyslog = false;  // shared.send_audit_events_to_syslog
  bool AuditEventsToStdout = false;  // shared.send_audit_events_to_stdout
  bool EventsToStdout = false;       // shared.send_regular_events_to_stdout
  bool EventsToSyslog = false;       // shared.send_regular_events_to_syslog
  std::string Format;                // shared.audit_event_format: "cef" selects the CEF writer
};

// A sink that writes messages at the syslog severities.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Alert(std::string_view m) = 0;
  virtual Error Close() = 0;
  virtual Error Crit(std::string_view m) = 0;
  virtual Error Debug(std::string_view m) = 0;
  virtual Error Emerg(std::string_view m) = 0;
  virtual Error Err(std::string_view m) = 0;
  virtual Error Info(std::string_view m) = 0;
  virtual Error Notice(std::string_view m) = 0;
  virtual Error Warning(std::string_view m) = 0;
  virtual std::pair<size_t, Error> Write(std::string_view b) = 0;
};

// Syslog severities and the facilities used here.
enum Severity { kEmerg = 0, kAlert = 1, kCrit = 2, kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };
inline constexpr int kFacilityDaemon = 3 << 3;
inline constexpr int kFacilityLocal6 = 22 << 3;

}  // namespace orv::syslogmodel

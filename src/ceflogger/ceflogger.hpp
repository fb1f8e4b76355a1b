// A writer for lines that carry CEF records: "<priority>time host message".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "misc/error.hpp"
#include "misc/mutex.hpp"
#include "syslogmodel/conn.hpp"
#include "syslogmodel/syslogmodel.hpp"

namespace orv::ceflogger {

class Writer final : public syslogmodel::Writer {
 public:
  // Connects at once; a priority of 192 or more fails with
  // "ceflogger: invalid priority", an empty network with "ceflogger: invalid network".
  static Result<std::unique_ptr<Writer>> Dial(std::string network, std::string address, int priority);

  Error Alert(std::string_view m) override { return writeAt(syslogmodel::kAlert, m); }
  Error Close() override;
  Error Crit(std::string_view m) override { return writeAt(syslogmodel::kCrit, m); }
  Error Debug(std::string_view m) override { return writeAt(syslogmodel::kDebug, m); }
  Error Emerg(std::string_view m) override { return writeAt(syslogmodel::kEmerg, m); }
  Error Err(std::string_view m) override { return writeAt(syslogmodel::kErr, m); }
  Error Info(std::string_view m) override { return writeAt(syslogmodel::kInfo, m); }
  Error Notice(std::string_view m) override { return writeAt(syslogmodel::kNotice, m); }
  Error Warning(std::string_view m) override { return writeAt(syslogmodel::kWarning, m); }
  std::pair<size_t, Error> Write(std::string_view b) override;

 private:
  Writer() = default;
  Error connectLocked() REQUIRES(m_);
  Error writeAt(int severity, std::string_view m);
  Error writeAndRetryLocked(int priority, std::string_view m) REQUIRES(m_);

  // set once by Dial, before the writer is shared
  int priority_ = 0;
  std::string tag_;  // not written
  std::string network_;
  std::string raddr_;
  misc::Mutex m_;
  std::string hostname_ GUARDED_BY(m_);
  std::unique_ptr<syslogmodel::Conn> conn_ GUARDED_BY(m_);
};

}  // namespace orv::ceflogger

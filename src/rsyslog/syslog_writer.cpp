// The syslog client: classic syslog lines over a local socket or a network.
#include <unistd.h>

#include <chrono>

#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/timefmt.hpp"
#include "rsyslog/rsyslog.hpp"
#include "syslogmodel/conn.hpp"

namespace orv::rsyslog {
namespace {

using syslogmodel::Conn;

// A syslog client that owns one connection and repairs it on demand. All severity methods go
// through writeAt, which holds m_ while it formats, sends and, if needed, reconnects, so
// concurrent callers take turns and share the same connection.
class SyslogWriter final : public syslogmodel::Writer {
 public:
  SyslogWriter(std::string network, std::string address, int priority, std::string tag)
      : network_(std::move(network)), raddr_(std::move(address)), priority_(priority), tag_(std::move(tag)) {
    // The buffer is zeroed and its last byte withheld from gethostname, so even a truncated name
    // is terminated. If the call fails, the host name stays empty.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) hostname_ = host;
  }

  // Separate from connectLocked because writeAt has to reconnect while it already holds m_.
  Error connect() {
    misc::MutexLock lk(m_);
    return connectLocked();
  }

  Error Alert(std::string_view m) override { return writeAt(syslogmodel::kAlert, m); }
  // Closing is not final: a later write finds no connection and dials again.
  Error Close() override {
    misc::MutexLock lk(m_);
    if (conn_) conn_->Close();
    conn_.reset();
    return Error();
  }
  Error Crit(std::string_view m) override { return writeAt(syslogmodel::kCrit, m); }
  Error Debug(std::string_view m) override { return writeAt(syslogmodel::kDebug, m); }
  Error Emerg(std::string_view m) override { return writeAt(syslogmodel::kEmerg, m); }
  Error Err(std::string_view m) override { return writeAt(syslogmodel::kErr, m); }
  Error Info(std::string_view m) override { return writeAt(syslogmodel::kInfo, m); }
  Error Notice(std::string_view m) override { return writeAt(syslogmodel::kNotice, m); }
  Error Warning(std::string_view m) override { return writeAt(syslogmodel::kWarning, m); }
  std::pair<size_t, Error> Write(std::string_view b) override {
    // The low three bits of the priority are the severity, so Write uses the one given at
    // construction. On success it reports the caller's byte count, not the length of the formatted
    // line.
    Error e = writeAt(priority_ & 7, b);
    return {e ? 0 : b.size(), e};
  }

 private:
  // Drops the old connection first, so after a failure conn_ is null and the next write goes
  // straight to dialing.
  Error connectLocked() REQUIRES(m_) {
    if (conn_) conn_->Close();
    conn_.reset();
    if (network_.empty()) {
      // the local syslog daemon
      local_ = true;
      for (const char* net : {"unixgram", "unix"}) {
        for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
          auto c = Conn::Dial(net, path);
          if (c) {
            conn_ = std::move(*c);
            return Error();
          }
        }
      }
      return Error::New("Unix syslog delivery error");
    }
    // Set before dialing because format depends on it: lines for a local socket carry no host
    // name.
    local_ = network_ == "unix" || network_ == "unixgram";
    auto c = Conn::Dial(network_, raddr_);
    if (!c) return c.error();
    conn_ = std::move(*c);
    return Error();
  }

  std::string format(int priority, std::string_view msg) const REQUIRES(m_) {
    // Each line ends in a newline, added only when the message lacks one; an empty message gets
    // one too.
    const std::string nl = (!msg.empty() && msg.back() == '\n') ? "" : "\n";
    const auto now = std::chrono::system_clock::now();
    if (local_) {
      return Sprintf("<%d>%s %s[%d]: %s%s", priority, misc::FormatStamp(now), tag_, ::getpid(), msg, nl);
    }
    return Sprintf("<%d>%s %s %s[%d]: %s%s", priority, misc::FormatRFC3339(now, false), hostname_, tag_, ::getpid(),
                   msg, nl);
  }

  Error writeAt(int severity, std::string_view msg) {
    // Keeps the facility bits and replaces the severity: a base priority of 30 (24 + 6) written at
    // severity 3 becomes 24 + 3 = 27.
    const int priority = (priority_ & ~7) | severity;
    misc::MutexLock lk(m_);
    if (conn_) {
      Error e = conn_->Write(format(priority, msg));
      if (!e || e == syslogmodel::ErrReceiverBusy()) return e;  // a busy receiver is not a broken one
    }
    // one reconnect, one more try
    if (Error e = connectLocked()) return e;
    // connectLocked has just succeeded, so conn_ is set. The line is formatted again, which gives
    // it a fresh time stamp and the current local or network layout.
    return conn_->Write(format(priority, msg));
  }

  std::string network_, raddr_;
  int priority_;
  std::string tag_;
  std::string hostname_;
  misc::Mutex m_;
  bool local_ GUARDED_BY(m_) = false;
  // Null before the first connect, after Close and after a failed reconnect.
  std::unique_ptr<Conn> conn_ GUARDED_BY(m_);
};

}  // namespace

Result<std::unique_ptr<syslogmodel::Writer>> DialSyslog(std::string network, std::string address, int priority,
                                                        std::string tag) {
  // The upper bound is 23 * 8 + 7 = 191, the highest facility combined with the lowest severity.
  if (priority < 0 || priority > (23 << 3 | 7)) return Error::New("log/syslog: invalid priority");
  auto w = std::make_unique<SyslogWriter>(std::move(network), std::move(address), priority, std::move(tag));
  if (Error e = w->connect()) return e;
  return std::unique_ptr<syslogmodel::Writer>(std::move(w));
}

}  // namespace orv::rsyslog

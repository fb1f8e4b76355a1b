/*
 * Sends each message as one line of priority, time, host and text over a connection opened by
 * Dial. The write paths take the mutex and end in writeAndRetryLocked, which reconnects and sends
 * once more after a failed write. A write after Close finds no connection and dials again.
 */
#include "ceflogger/ceflogger.hpp"

#include <unistd.h>

#include <chrono>

#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/timefmt.hpp"

namespace orv::ceflogger {

Result<std::unique_ptr<Writer>> Writer::Dial(std::string network, std::string address, int priority) {
  if (priority < 0 || priority >= 192) return Error::New("ceflogger: invalid priority");
  std::unique_ptr<Writer> w(new Writer());
  // Nobody else holds the writer yet; the lock meets the REQUIRES of connectLocked. Declared after
  // w, it is released before a failed Dial destroys the writer.
  misc::MutexLock lk(w->m_);
  w->priority_ = priority;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) w->hostname_ = host;
  w->network_ = std::move(network);
  w->raddr_ = std::move(address);
  if (Error e = w->connectLocked()) return e;
  return w;
}

Error Writer::connectLocked() {
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  if (network_.empty()) return Error::New("ceflogger: invalid network");
  auto c = syslogmodel::Conn::Dial(network_, raddr_);
  if (!c) return c.error();
  conn_ = std::move(*c);
  if (hostname_.empty()) hostname_ = conn_->LocalAddr();
  return Error();
}

Error Writer::writeAndRetryLocked(int priority, std::string_view m) {
  const std::string nl = (!m.empty() && m.back() == '\n') ? "" : "\n";
  const std::string line = Sprintf("<%d>%s %s %s%s", priority,
                                   misc::FormatRFC3339(std::chrono::system_clock::now(), false), hostname_, m, nl);
  if (conn_) {
    Error e = conn_->Write(line);
    if (!e || e == syslogmodel::ErrReceiverBusy()) return e;  // a busy receiver is not a broken one
  }
  if (Error e = connectLocked()) return e;
  return conn_->Write(line);
}

Error Writer::writeAt(int severity, std::string_view m) {
  misc::MutexLock lk(m_);
  // The low three bits are the severity: priority 134 with severity 3 gives 128 | 3 = 131.
  return writeAndRetryLocked((priority_ & ~7) | (severity & 7), m);
}

std::pair<size_t, Error> Writer::Write(std::string_view b) {
  misc::MutexLock lk(m_);
  Error e = writeAndRetryLocked(priority_, b);
  return {e ? 0 : b.size(), e};
}

Error Writer::Close() {
  misc::MutexLock lk(m_);
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  return Error();
}

}  // namespace orv::ceflogger

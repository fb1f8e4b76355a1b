/*
 * Keeps up to three log sinks connected in the background and forwards service log lines to the
 * event sink. Setup copies the switches into one process-wide State, starts a detached connector
 * thread for each sink it needs, and waits on a shared Reports object until enough of them have
 * connected or a timer fires. A connector stores its writer in State under the writer lock, where
 * writeEvent picks it up for the four severity functions. Lines that arrive while the event slot
 * is empty are dropped, so logging may begin before Setup.
 */
#include "rsyslog/rsyslog.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "ceflogger/ceflogger.hpp"
#include "misc/mutex.hpp"
#include "misc/stdlog.hpp"
#include "platform/clock.hpp"

namespace orv::rsyslog {
namespace {

using syslogmodel::Writer;
using WriterPtr = std::shared_ptr<Writer>;

struct State {
  misc::SharedMutex m;
  bool eventsToStdout GUARDED_BY(m) = true;
  bool auditEventsToStdout GUARDED_BY(m) = false;
  bool eventsToSyslog GUARDED_BY(m) = false;
  WriterPtr event GUARDED_BY(m), audit GUARDED_BY(m), sensitiveAudit GUARDED_BY(m);
};

// The State is allocated once and never deleted, so detached connector threads can still lock it
// while the process is shutting down.
State& state() {
  static State* s = new State();
  return *s;
}

// Room for three reports; a send never blocks.
struct Reports {
  misc::Mutex m;
  misc::CondVar cv;
  int count GUARDED_BY(m) = 0;
  bool timedOut GUARDED_BY(m) = false;
};

using DialFn = std::function<Result<std::unique_ptr<Writer>>()>;
using StoreFn = std::function<void(WriterPtr)>;

// Dials until it succeeds, with pauses of 4, 8, 16, 32, 32 ... seconds.
void connector(DialFn dial, StoreFn store, std::shared_ptr<Reports> reports) {
  // Starts at half the first pause because the value is doubled before each sleep: 2 becomes 4,
  // and 32 doubles to 64 but is capped at 32.
  auto pause = std::chrono::seconds(2);
  for (;;) {
    auto w = dial();
    if (w) {
      // The slot is filled before the count goes up, so a Setup call woken by this report finds
      // the sink already in place.
      store(WriterPtr(std::move(*w)));
      misc::MutexLock lk(reports->m);
      ++reports->count;
      reports->cv.NotifyAll();
      return;
    }
    misc::StdLogf("Failed to contact syslog: %v", w.error());
    pause = std::min(pause * 2, std::chrono::seconds(32));
    platform::GetClock().Sleep(pause);
    misc::StdLog("Retrying syslog connection");
  }
}

// The lambda captures by value because it runs on a detached thread, possibly long after the
// settings passed to Setup are gone.
DialFn syslogDial(std::string network, std::string address, int priority, std::string tag) {
  return [=] { return DialSyslog(network, address, priority, tag); };
}

DialFn cefDial(std::string network, std::string address, int priority) {
  return [=]() -> Result<std::unique_ptr<Writer>> {
    auto w = ceflogger::Writer::Dial(network, address, priority);
    if (!w) return w.error();
    return std::unique_ptr<Writer>(std::move(*w));
  };
}

// Copies the shared pointer under the reader lock and sends after releasing it. A slow sink
// therefore doesn't hold up Setup or a connector waiting for the writer lock, and the writer stays
// alive if its slot is emptied meanwhile.
void writeEvent(std::string_view service, std::string_view line, Error (Writer::*fn)(std::string_view)) {
  WriterPtr w;
  {
    State& st = state();
    misc::ReaderLock lk(st.m);
    w = st.event;
  }
  if (!w) return;
  std::string msg;
  msg.reserve(service.size() + 1 + line.size());
  msg.append(service).append(" ").append(line);
  (void)((*w).*fn)(msg);
}

}  // namespace

void Setup(const syslogmodel::SyslogSettings& s) {
  State& st = state();
  bool auditFilled, eventFilled;
  {
    misc::WriterLock lk(st.m);
    st.eventsToStdout = s.EventsToStdout;
    st.auditEventsToStdout = s.AuditEventsToStdout;
    st.eventsToSyslog = s.EventsToSyslog;
    // A filled slot is kept: a later Setup with another address updates the switches but starts no
    // new connector for that sink.
    auditFilled = st.audit != nullptr;
    eventFilled = st.event != nullptr;
  }
  // Shared ownership is needed because connectors and the timer may outlive this call; after a
  // timeout they still lock and update this object.
  auto reports = std::make_shared<Reports>();
  int expected = 0;
  const int daemonInfo = syslogmodel::kFacilityDaemon | syslogmodel::kInfo;

  if (s.AuditEventsToSyslog && !auditFilled) {
    DialFn auditDial, sensitiveDial;
    // The match is exact; any other format value selects the plain syslog client.
    if (s.Format == "cef") {
      const int pri = syslogmodel::kFacilityLocal6 | syslogmodel::kInfo;
      auditDial = cefDial(s.AuditEventProtocol, s.AuditEventAddress, pri);
      sensitiveDial = cefDial(s.AuditEventProtocol, s.AuditEventAddress, pri);
    } else {
      auditDial = syslogDial(s.AuditEventProtocol, s.AuditEventAddress, daemonInfo, "HALCOR-ORVANE-AUDIT");
      sensitiveDial = syslogDial(s.AuditEventProtocol, s.AuditEventAddress, daemonInfo,
                                 "HALCOR-ORVANE-SENSITIVE-AUDIT");
    }
    std::thread(
        connector, auditDial,
        [](WriterPtr w) {
          State& st = state();
          misc::WriterLock lk(st.m);
          if (!st.audit) st.audit = std::move(w);
        },
        reports)
        .detach();
    std::thread(
        connector, sensitiveDial,
        [](WriterPtr w) {
          State& st = state();
          misc::WriterLock lk(st.m);
          if (!st.sensitiveAudit) st.sensitiveAudit = std::move(w);
        },
        reports)
        .detach();
    ++expected;
  }
  if (s.EventsToSyslog && !eventFilled) {
    std::thread(
        connector, syslogDial(s.Protocol, s.Address, daemonInfo, "HALCOR-ORVANE"),
        [](WriterPtr w) {
          State& st = state();
          misc::WriterLock lk(st.m);
          // Two Setup calls made before either connects can each start a connector. The first to
          // succeed keeps the slot and the later writer is released.
          if (!st.event) st.event = std::move(w);
        },
        reports)
        .detach();
    ++expected;
  }
  if (expected == 0) return;

  // one 5-second timer for all reports, on the clock in force now (the
  // thread may start running after another clock has been installed)
  platform::Clock& clock = platform::GetClock();
  std::thread([reports, &clock] {
    clock.Sleep(std::chrono::seconds(5));
    misc::MutexLock lk(reports->m);
    reports->timedOut = true;
    reports->cv.NotifyAll();
  }).detach();

  // Both conditions are rechecked after every wakeup. A timeout ends only the wait: connectors go
  // on retrying and can fill their slots later.
  misc::MutexLock lk(reports->m);
  while (reports->count < expected && !reports->timedOut) reports->cv.Wait(lk);
  if (reports->count < expected) misc::StdLog("Syslog connection setup takes too long");
}

bool GetShouldWeLogToStdout() {
  State& st = state();
  misc::ReaderLock lk(st.m);
  return st.eventsToStdout;
}

// Both values are read under one lock, so the answer reflects a single moment. With the switch off
// and no event sink, a warning gives true and an info line false.
bool ShouldLogToStderr(bool warningOrWorse) {
  State& st = state();
  misc::ReaderLock lk(st.m);
  return st.eventsToStdout || (warningOrWorse && st.event == nullptr);
}

bool AuditSinksConnected() {
  State& st = state();
  misc::ReaderLock lk(st.m);
  return st.audit != nullptr && st.sensitiveAudit != nullptr;
}

void DebugEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Debug); }
void InfoEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Info); }
void WarningEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Warning); }
void ErrorEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Err); }

// Running connectors are not stopped here; one that succeeds afterwards still fills its slot.
void ResetForTesting() {
  State& st = state();
  misc::WriterLock lk(st.m);
  st.eventsToStdout = true;
  st.auditEventsToStdout = false;
  st.eventsToSyslog = false;
  st.event.reset();
  st.audit.reset();
  st.sensitiveAudit.reset();
}

}  // namespace orv::rsyslog

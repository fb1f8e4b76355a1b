#include "rsyslog/rsyslog.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "ceflogger/ceflogger.hpp"
#include "misc/stdlog.hpp"
#include "platform/clock.hpp"

namespace orv::rsyslog {
namespace {

using syslogmodel::Writer;
using WriterPtr = std::shared_ptr<Writer>;

struct State {
  std::shared_mutex m;
  bool eventsToStdout = true;
  bool auditEventsToStdout = false;
  bool eventsToSyslog = false;
  WriterPtr event, audit, sensitiveAudit;
};

State& state() {
  static State* s = new State();
  return *s;
}

// Room for three reports; a send never blocks.
struct Reports {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool timedOut = false;
};

using DialFn = std::function<Result<std::unique_ptr<Writer>>()>;
using StoreFn = std::function<void(WriterPtr)>;

// Dials until it succeeds, with pauses of 4, 8, 16, 32, 32 ... seconds.
void connector(DialFn dial, StoreFn store, std::shared_ptr<Reports> reports) {
  auto pause = std::chrono::seconds(2);
  for (;;) {
    auto w = dial();
    if (w) {
      store(WriterPtr(std::move(*w)));
      std::lock_guard lk(reports->m);
      ++reports->count;
      reports->cv.notify_all();
      return;
    }
    misc::StdLogf("Failed to contact syslog: %v", w.error());
    pause = std::min(pause * 2, std::chrono::seconds(32));
    platform::GetClock().Sleep(pause);
    misc::StdLog("Retrying syslog connection");
  }
}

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

void writeEvent(std::string_view service, std::string_view line, Error (Writer::*fn)(std::string_view)) {
  WriterPtr w;
  {
    std::shared_lock lk(state().m);
    w = state().event;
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
    std::unique_lock lk(st.m);
    st.eventsToStdout = s.EventsToStdout;
    st.auditEventsToStdout = s.AuditEventsToStdout;
    st.eventsToSyslog = s.EventsToSyslog;
    auditFilled = st.audit != nullptr;
    eventFilled = st.event != nullptr;
  }
  auto reports = std::make_shared<Reports>();
  int expected = 0;
  const int daemonInfo = syslogmodel::kFacilityDaemon | syslogmodel::kInfo;

  if (s.AuditEventsToSyslog && !auditFilled) {
    DialFn auditDial, sensitiveDial;
    if (s.Format == "cef") {
      const int pri = syslogmodel::kFacilityLocal6 | syslogmodel::kInfo;
      auditDial = cefDial(s.AuditEventProtocol, s.AuditEventAddress, pri);
      sensitiveDial = cefDial(s.AuditEventProtocol, s.AuditEventAddress, pri);
    } else {
      auditDial = syslogDial(s.AuditEventProtocol, s.AuditEventAddress, daemonInfo, "HALCOR-ORVANE-AUDIT");
      sensitiveDial =
          syslogDial(s.AuditEventProtocol, s.AuditEventAddress, daemonInfo, "HALCOR-ORVANE-SENSITIVE-AUDIT");
    }
    std::thread(connector, auditDial,
                [](WriterPtr w) {
                  std::unique_lock lk(state().m);
                  if (!state().audit) state().audit = std::move(w);
                },
                reports)
        .detach();
    std::thread(connector, sensitiveDial,
                [](WriterPtr w) {
                  std::unique_lock lk(state().m);
                  if (!state().sensitiveAudit) state().sensitiveAudit = std::move(w);
                },
                reports)
        .detach();
    ++expected;
  }
  if (s.EventsToSyslog && !eventFilled) {
    std::thread(connector, syslogDial(s.Protocol, s.Address, daemonInfo, "HALCOR-ORVANE"),
                [](WriterPtr w) {
                  std::unique_lock lk(state().m);
                  if (!state().event) state().event = std::move(w);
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
    std::lock_guard lk(reports->m);
    reports->timedOut = true;
    reports->cv.notify_all();
  }).detach();

  std::unique_lock lk(reports->m);
  reports->cv.wait(lk, [&] { return reports->count >= expected || reports->timedOut; });
  if (reports->count < expected) misc::StdLog("Syslog connection setup takes too long");
}

bool GetShouldWeLogToStdout() {
  std::shared_lock lk(state().m);
  return state().eventsToStdout;
}

bool ShouldLogToStderr(bool warningOrWorse) {
  std::shared_lock lk(state().m);
  return state().eventsToStdout || (warningOrWorse && state().event == nullptr);
}

bool AuditSinksConnected() {
  std::shared_lock lk(state().m);
  return state().audit != nullptr && state().sensitiveAudit != nullptr;
}

void DebugEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Debug); }
void InfoEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Info); }
void WarningEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Warning); }
void ErrorEvent(std::string_view service, std::string_view line) { writeEvent(service, line, &Writer::Err); }

void ResetForTesting() {
  std::unique_lock lk(state().m);
  state().eventsToStdout = true;
  state().auditEventsToStdout = false;
  state().eventsToSyslog = false;
  state().event.reset();
  state().audit.reset();
  state().sensitiveAudit.reset();
}

}  // namespace orv::rsyslog

#include "logging/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>

#include "misc/file.hpp"
#include "misc/mutex.hpp"
#include "misc/stdlog.hpp"
#include "rsyslog/rsyslog.hpp"

namespace orv::logging {
namespace {

// How long a FATAL line may take to reach the console and syslog before the
// process ends anyway.
constexpr std::chrono::seconds kFatalFlushBound{3};

// The transparent comparator lets find take a string_view without building a string. Names are
// matched exactly, so "debug" is unknown.
const std::map<std::string, int, std::less<>>& levels() {
  static const std::map<std::string, int, std::less<>> m = {
      {"DEBUG", kDebug}, {"INFO", kInfo}, {"WARNING", kWarning}, {"ERROR", kError}};
  return m;
}

int levelFromEnv();
int traceFromEnv();

struct State {
  misc::SharedMutex m;
  int threshold GUARDED_BY(m);
  int trace GUARDED_BY(m);
  std::string service GUARDED_BY(m);
  State() : threshold(levelFromEnv()), trace(traceFromEnv()) {}
};

int levelFromEnv() {
  const char* v = std::getenv("HALCOR_LOG_LEVEL");
  if (!v) return kInfo;
  auto it = levels().find(std::string_view(v));
  return it == levels().end() ? kInfo : it->second;
}

int traceFromEnv() {
  const char* v = std::getenv("HALCOR_TRACE");
  if (!v) return 0;
  const std::string_view s(v);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // The whole text must be a number from 0 to 10. Anything else, such as "5x" or "11", turns
  // tracing off instead of being cut to the range.
  if (ec != std::errc() || p != s.data() + s.size() || n < 0 || n > 10) return 0;
  return n;
}

State& state() {
  static State* s = new State();
  return *s;
}

std::string buildLine(std::string_view label, const std::source_location& loc, std::string_view message,
                      bool withCaller) {
  std::string line;
  line.reserve(message.size() + 48);
  line.append("[").append(label).append("] ");
  if (withCaller) {
    line.append(misc::BaseName(loc.file_name() ? loc.file_name() : ""))
        .append(":")
        .append(std::to_string(loc.line()))
        .append(" ");
  }
  line.append(message);
  line.push_back('\n');
  return line;
}

// A line for the log writer: to the console while the switch is on (and,
// with it off, WARNING and worse that no event sink takes), and to the event
// sink at the level's severity.
misc::LogLine queuedLine(int rank, std::string service, std::string line) {
  misc::LogLine l;
  l.console = rsyslog::ShouldLogToStderr(rank >= kWarning);
  l.service = std::move(service);
  l.line = std::move(line);
  if (l.console) l.prefix = misc::StdLogPrefix();
  switch (rank) {
    case kDebug:
    case -1:
      l.priority = misc::kPrioDebug;
      l.sink = &rsyslog::DebugEvent;
      break;
    case kInfo:
      l.priority = misc::kPrioInfo;
      l.sink = &rsyslog::InfoEvent;
      break;
    case kWarning:
      l.priority = misc::kPrioWarning;
      l.sink = &rsyslog::WarningEvent;
      break;
    default:
      l.priority = misc::kPrioErr;
      l.sink = &rsyslog::ErrorEvent;
      break;
  }
  return l;
}

// The writer's notice after dropping lines: a WARNING like any other.
misc::LogLine dropNotice(uint64_t dropped) {
  // Returns the line instead of queueing it, and ignores the threshold, so the notice appears even
  // when only errors are logged.
  return queuedLine(kWarning, GetServiceName(), "[WARNING] " + misc::DroppedLinesText(dropped) + "\n");
}

// The variable exists only for its initialiser, which registers the notice during static
// initialisation.
[[maybe_unused]] const bool noticeSet = [] {
  misc::SetDropNotice(&dropNotice);
  return true;
}();

}  // namespace

namespace detail {

bool Enabled(int rank) {
  State& s = state();
  misc::ReaderLock lk(s.m);
  return rank >= s.threshold;
}

bool TraceEnabled(int level) {
  State& s = state();
  misc::ReaderLock lk(s.m);
  return level <= s.trace;
}

std::string Emit(int rank, std::string_view label, const std::source_location& loc, std::string_view message,
                 bool traceLevel3) {
  int threshold;
  std::string service;
  {
    State& s = state();
    misc::ReaderLock lk(s.m);
    threshold = s.threshold;
    service = s.service;
  }
  std::string line = buildLine(label, loc, message, threshold == kDebug || traceLevel3);
  misc::QueueLogLine(queuedLine(rank, std::move(service), line));
  return line;
}

void EmitFatal(const std::source_location& loc, std::string_view message) {
  int threshold;
  std::string service;
  {
    State& s = state();
    misc::WriterLock lk(s.m);
    threshold = s.threshold;
    service = s.service;
  }
  misc::LogLine l = queuedLine(kError, std::move(service), buildLine("FATAL", loc, message, threshold == kDebug));
  l.priority = misc::kPrioCrit;
  // queued even when the queue is full; a stuck console or syslog receiver
  // holds the exit back no longer than the bound
  misc::QueueLogLine(std::move(l), true);
  (void)misc::FlushLog(kFatalFlushBound);
  ::_exit(1);
}

std::string WithContext(const Context& ctx, int rank, std::string_view format) {
  // INFO and WARNING lines leave the context out and use the format as it is.
  if (ctx.data && (rank == kDebug || rank == kError)) {
    const std::string dbg = ctx.data->Debug();
    if (!dbg.empty()) {
      if (format.empty()) return "[" + dbg + "]";
      return "[" + dbg + "] " + std::string(format);
    }
  }
  return std::string(format);
}

}  // namespace detail

void Infof(std::source_location) {
  // no arguments at all: an empty line (on the console only the date and time)
  if (!detail::Enabled(kInfo)) return;
  misc::QueueLogLine(queuedLine(kInfo, GetServiceName(), ""));
}

bool Flush(std::chrono::milliseconds bound) { return misc::FlushLog(bound); }

void SetLoggingLevel(std::string_view name) {
  auto it = levels().find(name);
  const int rank = it == levels().end() ? levelFromEnv() : it->second;
  State& s = state();
  misc::WriterLock lk(s.m);
  s.threshold = rank;
}

void SetServiceName(std::string_view name) {
  State& s = state();
  misc::WriterLock lk(s.m);
  s.service = std::string(name);
}

std::string GetServiceName() {
  State& s = state();
  misc::ReaderLock lk(s.m);
  return s.service;
}

void InitFromEnvironment() {
  const int t = levelFromEnv();
  const int tr = traceFromEnv();
  State& s = state();
  misc::WriterLock lk(s.m);
  s.threshold = t;
  s.trace = tr;
}

}  // namespace orv::logging

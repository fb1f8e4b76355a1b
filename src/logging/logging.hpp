// Log output: levels DEBUG, INFO, WARNING, ERROR (and FATAL, which ends the
// process), numbered trace levels, one line per message:
//   "[" level "] " [file:line " " at DEBUG threshold or trace level 3] message
// written to standard error with the date, time and zone in front while the
// console switch is on (WARNING, ERROR and FATAL also with it off, unless a
// connected event sink takes them), and handed to the event sink. Calls only
// queue the line: a writer thread writes it (see Flush).
//
// Calls take the format text as written, then its values:
//   logging::Infof("Connected to %s", url);
// A lone text (or error) is printed as it is, without placeholder processing.
// A literal format text with values is checked against them when compiled
// (misc/format.hpp).
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "misc/error.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"

namespace orv::logging {

using LogLevelValue = std::string;

// The format text of a log call with values of types A, and the location of
// the call. A literal is checked against the values (a lone literal is not:
// it is printed as it is).
template <class... A>
struct BasicFmt {
  std::string_view text;
  std::source_location loc;
  template <size_t N>
    requires(sizeof...(A) > 0)
  consteval BasicFmt(const char (&s)[N], std::source_location l = std::source_location::current())
      : text(FormatString<A...>(s).text()), loc(l) {}
  template <class S>
    requires((sizeof...(A) == 0 || !std::is_array_v<S>) && std::convertible_to<const S&, std::string_view>)
  BasicFmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  BasicFmt(const Error& e, std::source_location l = std::source_location::current()) : text(e.Text()), loc(l) {}
};
template <class... A>
using Fmt = BasicFmt<std::type_identity_t<A>...>;

// Request data that may lead a DEBUG or ERROR message ("[debug] message").
struct ContextData {
  std::string ClientAddress, ServiceToken, UserID, SessionID, RequestID, ConnectionID;
  std::string Debug() const {
    misc::ReaderLock lk(m_);
    return debug_;
  }
  void SetDebug(std::string text) {
    misc::WriterLock lk(m_);
    debug_ = std::move(text);
  }

 private:
  mutable misc::SharedMutex m_;
  std::string debug_ GUARDED_BY(m_);
};
// A request context: optionally carries ContextData.
struct Context {
  const ContextData* data = nullptr;
};

enum Rank { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

namespace detail {
bool Enabled(int rank);
bool TraceEnabled(int level);
// Builds the line, writes it to the console (when the switch is on) and to
// the event sink; returns the line.
std::string Emit(int rank, std::string_view label, const std::source_location& loc, std::string_view message,
                 bool traceLevel3);
[[noreturn]] void EmitFatal(const std::source_location& loc, std::string_view message);
std::string WithContext(const Context& ctx, int rank, std::string_view format);

template <class... A>
std::string Message(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);
  } else {
    // checked where the call was written
    return Sprintf(UncheckedFormat(format), a...);
  }
}
}  // namespace detail

template <class... A>
void Debugf(Fmt<A...> f, const A&... a) {
  if (detail::Enabled(kDebug)) detail::Emit(kDebug, "DEBUG", f.loc, detail::Message(f.text, a...), false);
}
template <class... A>
void Infof(Fmt<A...> f, const A&... a) {
  if (detail::Enabled(kInfo)) detail::Emit(kInfo, "INFO", f.loc, detail::Message(f.text, a...), false);
}
template <class... A>
void Warningf(Fmt<A...> f, const A&... a) {
  if (detail::Enabled(kWarning)) detail::Emit(kWarning, "WARNING", f.loc, detail::Message(f.text, a...), false);
}
template <class... A>
void Errorf(Fmt<A...> f, const A&... a) {
  if (detail::Enabled(kError)) detail::Emit(kError, "ERROR", f.loc, detail::Message(f.text, a...), false);
}
template <class... A>
[[noreturn]] void Fatalf(Fmt<A...> f, const A&... a) {
  detail::EmitFatal(f.loc, detail::Message(f.text, a...));
}
// A message at trace level `level`: emitted when the trace threshold is at
// least `level`, whatever the severity threshold.
template <class... A>
void HalcorTrace(int level, Fmt<A...> f, const A&... a) {
  if (detail::TraceEnabled(level)) {
    detail::Emit(-1, std::to_string(level), f.loc, detail::Message(f.text, a...), level == 3);
  }
}

// With a request context first: its debug text leads DEBUG and ERROR messages.
template <class... A>
void Debugf(const Context& ctx, Fmt<A...> f, const A&... a) {
  if (!detail::Enabled(kDebug)) return;
  const std::string format = detail::WithContext(ctx, kDebug, f.text);
  detail::Emit(kDebug, "DEBUG", f.loc, detail::Message(format, a...), false);
}
template <class... A>
void Errorf(const Context& ctx, Fmt<A...> f, const A&... a) {
  const std::string format = detail::WithContext(ctx, kError, f.text);
  detail::Emit(kError, "ERROR", f.loc, detail::Message(format, a...), false);
}
template <class... A>
void Infof(const Context&, Fmt<A...> f, const A&... a) {
  Infof(f, a...);
}
template <class... A>
void Warningf(const Context&, Fmt<A...> f, const A&... a) {
  Warningf(f, a...);
}

// An empty message (only the date and time on the console).
void Infof(std::source_location l = std::source_location::current());

// Lines are written by a writer thread (misc/stdlog.hpp): waits until every
// line logged before the call has been written, at most `bound`; returns
// whether it got there. The process flushes at exit, and before ending on a
// FATAL line (at most 3 s).
bool Flush(std::chrono::milliseconds bound = std::chrono::seconds(2));

// Sets the threshold from a level name (exact); an unknown name falls back to
// the value derived from HALCOR_LOG_LEVEL.
void SetLoggingLevel(std::string_view name);
void SetServiceName(std::string_view name);
std::string GetServiceName();
// Re-reads HALCOR_LOG_LEVEL and HALCOR_TRACE (done once at start; tests).
void InitFromEnvironment();

}  // namespace orv::logging

// The process's standard log writer: whole lines on standard error with the
// local date, time and zone offset in front ("2006/01/02 15:04:05 -0700 ").
// Used directly by the few messages that bypass the log levels (settings-file
// fatal errors, syslog connection notices, the HTTPS listener's connection
// errors) and by the log module for console output and its event sink.
//
// Lines are not written by the caller: they go through a bounded queue to one
// writer thread, in the order they were queued. When the queue is full a line
// is dropped and counted; once the writer has caught up it writes
// "<n> log lines dropped" (through the drop notice set by the log module, or
// to the console). A caller never waits for the console or a syslog receiver.
//
// When standard error is the journal (JOURNAL_STREAM names its device and
// inode), every console line starts with its syslog priority ("<6>").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "misc/format.hpp"

namespace orv::misc {

// Syslog priorities of console lines (the journal's prefix).
enum LogPriority { kPrioCrit = 2, kPrioErr = 3, kPrioWarning = 4, kPrioInfo = 6, kPrioDebug = 7 };

// Writes the date-time prefix and `line` in one write; adds a line feed when
// `line` does not end with one.
void StdLog(std::string_view line, int priority = kPrioInfo);

template <class... Args>
void StdLogf(FormatText<Args...> format, const Args&... args) {
  StdLog(Sprintf(UncheckedFormat(format.text()), args...));
}

// "2006/01/02 15:04:05 -0700 " for the current local time.
std::string StdLogPrefix();

// Writes the text to standard output as it is (in one write).
void StdoutWrite(std::string_view text);

// Where a queued line goes besides the console: called on the writer thread
// with the service name and the line.
using EventSinkFn = void (*)(std::string_view service, std::string_view line);

struct LogLine {
  bool console = false;  // write `line` to standard error with `prefix`
  int priority = kPrioInfo;
  std::string prefix;  // StdLogPrefix() taken when the line was made
  std::string line;
  EventSinkFn sink = nullptr;
  std::string service;
};

// Queues a line; returns false when it was dropped (queue full). A line with
// `keep` is queued even then (a FATAL line).
bool QueueLogLine(LogLine l, bool keep = false);

// Waits until every line queued before the call has been written, at most
// `bound`; returns whether it got there. Also run at exit.
bool FlushLog(std::chrono::milliseconds bound = std::chrono::seconds(2));

// Lines dropped because the queue was full, since the start.
uint64_t LogLinesDropped();

// Called on the writer thread, once the queue is drained after dropping, with
// the number dropped since the last notice; it makes the notice line, which
// is written at once (the log module's goes to the console and the event
// sink as a WARNING). Without one the notice goes to the console.
using DropNoticeFn = LogLine (*)(uint64_t dropped);
void SetDropNotice(DropNoticeFn fn);

// The text of that notice.
std::string DroppedLinesText(uint64_t dropped);

// Tests: the queue's room in lines (0 restores the default).
void SetLogQueueCapacityForTesting(size_t lines);

}  // namespace orv::misc

// The process's own figures in the form Prometheus's process collectors
// give them: CPU time, memory, descriptors, threads and start time, read from
// /proc when scraped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::metrics {

struct ProcessFigures {
  double cpuSeconds = 0;     // user and system time
  double residentBytes = 0;  // resident set
  double virtualBytes = 0;   // address space
  double startTime = 0;      // unix seconds
  int64_t threads = 0;
  int64_t openFds = -1;  // -1: unknown
  int64_t maxFds = -1;   // the soft limit; -1: unknown or unlimited
};

// The figures of a /proc/<pid>/stat text, given the clock ticks per second,
// the page size and the boot time (the "btime" of /proc/stat); nothing when
// the text is not of that form. The command name in parentheses may hold
// blanks and parentheses itself.
std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize, double bootTime);
// The "btime" of a /proc/stat text, or nothing.
std::optional<double> ParseBootTime(std::string_view procStat);
// The soft "Max open files" of a /proc/<pid>/limits text; nothing when it is
// missing or "unlimited".
std::optional<int64_t> ParseMaxOpenFiles(std::string_view limits);

// This process's figures now (`proc`: where /proc is); nothing when its stat
// file cannot be read.
std::optional<ProcessFigures> ReadProcessFigures(const std::string& proc = "/proc");

}  // namespace orv::metrics

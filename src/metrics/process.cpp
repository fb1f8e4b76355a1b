/*
 * Turns text from /proc into one ProcessFigures value. ReadProcessFigures loads the files and
 * passes their text to the Parse functions, which touch no files themselves. The process's own
 * stat file is required: if it is missing or does not parse there is no result, while the other
 * sources may fail without discarding the rest.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "misc/file.hpp"

namespace orv::metrics {
namespace {

// The blank-separated fields of `s`.
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into the text behind s and are valid only as long as it is.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n' && s[i] != '\t') ++i;
    // Blanks at the end of the text leave an empty piece, which is not a field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12kB", an empty text, a value out of range for T, or a
  // minus sign with an unsigned T all give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Entries of a directory other than "." and "..", or -1.
int64_t countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, opendir adds a fourth entry, and 4 - 1 gives 3. The
  // subtraction is right only for the process's own fd directory.
  return n - 1;  // the descriptor that reads the directory
}

}  // namespace

std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                            double bootTime) {
  // "pid (comm) state ppid ...": the fields after the last ")" start with
  // the state (field 3 of proc(5))
  const size_t close = stat.rfind(')');
  // The name may hold blanks and parentheses itself, as in "42 (a) b) S 1", so the search runs
  // from the end. A tick rate of 0 or less, such as the -1 of a failed sysconf, cannot serve as a
  // divisor.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  const auto f = fields(stat.substr(close + 1));
  // field n of proc(5) is f[n - 3]; rss is field 24
  if (f.size() < 22) return std::nullopt;
  // The state is f[0], so utime, field 14, is f[11]. The highest index used is f[21], which the
  // size check above covers.
  auto utime = number<uint64_t>(f[14 - 3]), stime = number<uint64_t>(f[15 - 3]);
  auto threads = number<int64_t>(f[20 - 3]);
  auto start = number<uint64_t>(f[22 - 3]), vsize = number<uint64_t>(f[23 - 3]);
  auto rss = number<int64_t>(f[24 - 3]);
  if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
  ProcessFigures p;
  const double ticks = static_cast<double>(ticksPerSecond);
  // At 100 ticks per second, a utime of 250 and a stime of 50 give 3 seconds.
  p.cpuSeconds = static_cast<double>(*utime + *stime) / ticks;
  p.threads = *threads;
  // The start field counts ticks since boot: 5000 ticks at 100 per second is 50 s after bootTime.
  p.startTime = bootTime + static_cast<double>(*start) / ticks;
  p.virtualBytes = static_cast<double>(*vsize);
  // rss counts pages, so 1000 pages of 4096 bytes give 4096000 bytes.
  p.residentBytes = static_cast<double>(*rss) * static_cast<double>(pageSize);
  return p;
}

std::optional<double> ParseBootTime(std::string_view procStat) {
  for (size_t at = 0; at < procStat.size();) {
    size_t end = procStat.find('\n', at);
    // A last line without a line feed is still parsed; at then passes the size and the loop ends.
    if (end == std::string_view::npos) end = procStat.size();
    const auto f = fields(procStat.substr(at, end - at));
    if (f.size() == 2 && f[0] == "btime") {
      if (auto v = number<uint64_t>(f[1])) return static_cast<double>(*v);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseMaxOpenFiles(std::string_view limits) {
  const std::string_view key = "Max open files";
  const size_t at = limits.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = limits.find('\n', at);
  if (end == std::string_view::npos) end = limits.size();
  // "Max open files            1024                 4096                 files"
  const auto f = fields(limits.substr(at + key.size(), end - at - key.size()));
  if (f.empty()) return std::nullopt;
  // The first column is the soft limit, the one in force. The text "unlimited" is not a number and
  // gives nullopt, which ReadProcessFigures turns into -1.
  return number<int64_t>(f[0]);
}

std::optional<ProcessFigures> ReadProcessFigures(const std::string& proc) {
  auto stat = misc::ReadFile(proc + "/self/stat");
  if (!stat) return std::nullopt;
  double boot = 0;
  if (auto s = misc::ReadFile(proc + "/stat")) boot = ParseBootTime(*s).value_or(0);
  auto p = ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), boot);
  if (!p) return std::nullopt;
  // A -1 marks this one figure as unknown and leaves the others usable.
  p->openFds = countEntries(proc + "/self/fd");
  if (auto l = misc::ReadFile(proc + "/self/limits")) p->maxFds = ParseMaxOpenFiles(*l).value_or(-1);
  return p;
}

}  // namespace orv::metrics

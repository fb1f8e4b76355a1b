#include "misc/stdlog.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "misc/file.hpp"

namespace orv::misc {

std::string StdLogPrefix() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &lt);
  return buf;
}

namespace {
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void StdLog(std::string_view line) {
  std::string out = StdLogPrefix();
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(consoleMutex());
  (void)WriteAll(STDERR_FILENO, out);
}

void StdoutWrite(std::string_view text) {
  std::lock_guard lock(consoleMutex());
  (void)WriteAll(STDOUT_FILENO, text);
}

}  // namespace orv::misc

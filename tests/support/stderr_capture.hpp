// Test helper: redirects the process's standard error (file descriptor 2)
// into an anonymous file for as long as the object lives, so that console
// lines written by any thread can be read back. Log lines are written by the
// log writer thread: reading, clearing and stopping first wait for the lines
// logged so far.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "misc/stdlog.hpp"

namespace orv::testing {

class StderrCapture {
 public:
  StderrCapture() {
    (void)misc::FlushLog();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    fd_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    (void)misc::FlushLog();
    std::fflush(stderr);
    struct stat st {};
    ::fstat(fd_, &st);
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // The captured text split into lines (without their line feeds).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string t = Text();
    size_t i = 0;
    while (i < t.size()) {
      size_t j = t.find('\n', i);
      if (j == std::string::npos) j = t.size();
      lines.push_back(t.substr(i, j - i));
      i = j + 1;
    }
    return lines;
  }

  // Waits (real time, bounded) until the captured text contains `needle`
  // `count` times.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout, size_t count = 1) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Count(needle) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  size_t Count(std::string_view needle) const {
    const std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }

  // Forgets what was captured so far.
  void Clear() {
    (void)misc::FlushLog();
    std::fflush(stderr);
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  }

  void Stop() {
    if (saved_ < 0) return;
    (void)misc::FlushLog();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// GoogleTest's own capture of standard error, with the log lines logged
// before each step written first.
inline void CaptureLog() {
  (void)misc::FlushLog();
  ::testing::internal::CaptureStderr();
}
inline std::string CapturedLog() {
  (void)misc::FlushLog();
  return ::testing::internal::GetCapturedStderr();
}

// Of the captured `lines`: those of the given level ("INFO", "ERROR", ...)
// whose message is exactly `message` (a source location may stand between
// the level and the message).
inline size_t Count(const std::vector<std::string>& lines, std::string_view level, std::string_view message) {
  const std::string tag = "[" + std::string(level) + "] ";
  size_t n = 0;
  for (const auto& l : lines) {
    const size_t at = l.find(tag);
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(l).substr(at + tag.size());
    if (rest == message ||
        (rest.size() > message.size() && rest.ends_with(message) && rest[rest.size() - message.size() - 1] == ' ' &&
         rest.substr(0, rest.size() - message.size() - 1).find(' ') == std::string::npos)) {
      ++n;
    }
  }
  return n;
}

// Of the captured `lines`: those of the given level that contain `part`.
inline size_t CountContaining(const std::vector<std::string>& lines, std::string_view level, std::string_view part) {
  const std::string tag = "[" + std::string(level) + "] ";
  size_t n = 0;
  for (const auto& l : lines) {
    if (l.find(tag) != std::string::npos && l.find(part) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace orv::testing

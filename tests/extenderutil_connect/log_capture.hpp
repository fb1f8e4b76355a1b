// Test helper: redirects standard error (where the console log lines go) into
// an anonymous file while the object lives, and reads the log lines back.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orv::connecttest {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    fd_ = ::memfd_create("log-capture", MFD_CLOEXEC);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~LogCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::fflush(stderr);
    struct stat st {};
    ::fstat(fd_, &st);
    std::string t(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < t.size()) {
      const ssize_t n = ::pread(fd_, t.data() + got, t.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    t.resize(got);
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < t.size()) {
      size_t j = t.find('\n', i);
      if (j == std::string::npos) j = t.size();
      lines.push_back(t.substr(i, j - i));
      i = j + 1;
    }
    return lines;
  }

  // Lines of the given level ("INFO", "ERROR", ...) whose message is exactly
  // `message` (a source location may stand between the level and the
  // message).
  size_t Count(std::string_view level, std::string_view message) const {
    const std::string tag = "[" + std::string(level) + "] ";
    size_t n = 0;
    for (const auto& l : Lines()) {
      const size_t at = l.find(tag);
      if (at == std::string::npos) continue;
      const std::string_view rest = std::string_view(l).substr(at + tag.size());
      if (rest == message || (rest.size() > message.size() && rest.ends_with(message) &&
                              rest[rest.size() - message.size() - 1] == ' ' &&
                              rest.substr(0, rest.size() - message.size() - 1).find(' ') == std::string::npos)) {
        ++n;
      }
    }
    return n;
  }

  // Lines of the given level whose message contains `part`.
  size_t CountContaining(std::string_view level, std::string_view part) const {
    const std::string tag = "[" + std::string(level) + "] ";
    size_t n = 0;
    for (const auto& l : Lines()) {
      if (l.find(tag) != std::string::npos && l.find(part) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
};

}  // namespace orv::connecttest

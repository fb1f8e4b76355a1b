/*
 * Wraps POSIX file calls and cleans up names. System call failures go from errno through ErrnoText
 * into Error values, and PathError adds the operation and the path. The read and write loops retry
 * on EINTR and carry on after short transfers. The name helpers work on text alone and do not
 * touch the file system.
 */
#include "misc/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "misc/strings.hpp"

namespace orv::misc {

// Only a capital not followed by another capital is lowered: "No such file" becomes "no such
// file", while a text that starts with an acronym stays as it is.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // lower-case first letter, as error texts are written in this system
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int e) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + ErrnoText(e));
}

std::pair<bool, Error> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, Error()};
  const int e = errno;
  if (e == ENOENT) return {false, Error()};
  return {true, PathError("stat", path, e)};
}

// On an error, the bytes written by earlier rounds stay written.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Other characters are dropped, not replaced: "My_App-1" gives "myapp-1" with the default set, so
// different inputs can end up equal.
std::string StripInvalidChars(std::string_view text, std::string_view allowed) {
  if (allowed.empty()) allowed = "abcdefghijklmnopqrztuvwxyz0123456789-";
  const std::string lower = ToLowerASCII(text);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    const size_t n = RuneLen(lower, i);
    const std::string_view rune(lower.data() + i, n);
    // the rune must occur in `allowed` as a whole character
    for (size_t j = 0; j < allowed.size();) {
      const size_t m = RuneLen(allowed, j);
      if (allowed.substr(j, m) == rune) {
        out.append(rune);
        break;
      }
      j += m;
    }
    i += n;
  }
  return out;
}

std::string SanitizeFileName(std::string_view name) {
  // First pass: the pattern \./|\.\./|~/|\.\.$ with leftmost-first matching,
  // every match replaced by "-".
  std::string first;
  // The cursor moves past each match in the input, so a "-" put in is not scanned again. For
  // ".../x" the first dot is copied, then "../" matches, giving ".-x".
  for (size_t i = 0; i < name.size();) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with("./")) {
      first += '-';
      i += 2;
    } else if (rest.starts_with("../")) {
      first += '-';
      i += 3;
    } else if (rest.starts_with("~/")) {
      first += '-';
      i += 2;
    } else if (rest == "..") {
      first += '-';
      i += 2;
    } else {
      first += name[i];
      ++i;
    }
  }
  for (char& c : first) {
    switch (c) {
      case '?':
      case '%':
      case '*':
      case '|':
      case '"':
      case '\'':
      case '<':
      case '>':
      case '\\': c = '-'; break;
      default: break;
    }
  }
  return first;
}

}  // namespace orv::misc

#include <fcntl.h>

namespace orv::misc {

// Reads until read() returns 0 and does not ask for the size first, so files under /proc, which
// report size 0, come back whole.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A path that ends in a slash gives an empty name: "a/b/" yields "".
std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace orv::misc

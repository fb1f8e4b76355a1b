/*
 * Opens, creates and removes files named relative to a directory descriptor, refusing symbolic
 * links and names that would lead outside it. A name is first split into plain steps, then
 * resolved by a single openat2 call or, where the kernel lacks that call, by opening one step at a
 * time. Resolution yields an O_PATH descriptor, which can be examined with fstat but not read, so
 * reading takes a second open through /proc/self/fd. Checks are made on descriptors already held,
 * so a later rename cannot change which file was checked.
 */
#include "carrier/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"

namespace orv::carrier {

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the object empty, so a second Reset cannot close a number the kernel has since given to
  // another file.
  fd_ = -1;
}

namespace {

std::atomic<bool> forceWalk{false};
// Set once openat2 has answered ENOSYS: the kernel does not have it.
std::atomic<bool> noOpenat2{false};

std::string joinSteps(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// The refusal for a failed resolution of `rel`.
Error resolveError(std::string_view rel, int e) {
  switch (e) {
    case ELOOP: return Errorf("%s: symbolic links are not followed", rel);
    case EXDEV: return Errorf("%s: leads outside the directory", rel);
    default: return misc::PathError("open", rel, e);
  }
}

// One step of the walk: `name` in `dir`, never followed.
int openStep(int dir, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Needs at least one step, since an empty list would return `cur` with nothing opened; resolve
// handles that case itself. `at` only borrows the number held by `cur`, so `cur` has to live until
// the next step is open.
Result<Fd> walk(int dir, const std::vector<std::string>& steps, std::string_view rel) {
  Fd cur;
  int at = dir;
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    // With O_PATH and O_NOFOLLOW a symbolic link in the last place is opened as the link itself
    // instead of failing, so callers must still test the type. Earlier steps carry O_DIRECTORY and
    // fail on a link.
    const int fd = openStep(at, steps[i], O_PATH | (last ? 0 : O_DIRECTORY));
    if (fd < 0) {
      // a symbolic link where a directory is expected reads as "not a directory"
      const int e = errno;
      if (!last && e == ENOTDIR) {
        struct stat st {};
        if (::fstatat(at, steps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return resolveError(rel, ELOOP);
        }
      }
      return resolveError(rel, e);
    }
    cur = Fd(fd);
    at = cur.Get();
  }
  return cur;
}

Result<Fd> resolve(int dir, std::string_view rel, bool wantDir) {
  auto steps = SplitRelative(rel);
  if (!steps) return steps.error();
  if (steps->empty()) {
    // the directory itself
    const int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return misc::PathError("open", ".", errno);
    return Fd(fd);
  }
  // Joining the cleaned steps gives openat2 the same names the walk would use: "a//./b/" becomes
  // "a/b", without the trailing slash that would demand a directory.
  const std::string clean = joinSteps(*steps);
  if (!forceWalk.load() && !noOpenat2.load()) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (wantDir ? O_DIRECTORY : 0);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dir, clean.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // Only ENOSYS leads to the walk; any other error is the final answer for this name. The flag
    // then spares later calls the useless attempt.
    if (errno != ENOSYS) return resolveError(rel, errno);
    noOpenat2.store(true);
  }
  auto fd = walk(dir, *steps, rel);
  if (!fd) return fd;
  // The walk opens its last step without O_DIRECTORY, so the type is tested here; openat2 had it
  // tested by the kernel.
  if (wantDir) {
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return misc::PathError("stat", rel, errno);
    if (!S_ISDIR(st.st_mode)) return resolveError(rel, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
  }
  return fd;
}

}  // namespace

// Empty steps and "." are dropped, so "." gives an empty list, meaning the directory itself. A
// ".." is refused wherever it stands, even in "a/../b", which would stay inside.
Result<std::vector<std::string>> SplitRelative(std::string_view rel) {
  if (rel.empty()) return Error::New("empty file name");
  if (rel.front() == '/') return Errorf("%s: absolute names are refused", rel);
  if (rel.find('\0') != std::string_view::npos) return Errorf("%q: name holds a NUL byte", rel);
  std::vector<std::string> steps;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view step = rel.substr(pos, end - pos);
    if (step == "..") return Errorf("%s: leads outside the directory", rel);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    pos = end + 1;
  }
  return steps;
}

Result<std::string> RelativeInside(std::string_view root, std::string_view path) {
  const std::string r = misc::CleanPath(root);
  const std::string p = misc::CleanPath(path);
  // The closing slash keeps siblings out: with root "/srv/a", "/srv/a/x" gives "x" while
  // "/srv/ab/x" is refused. The root itself is refused too, being shorter than the prefix.
  const std::string prefix = r == "/" ? r : r + "/";
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) {
    return Errorf("%s: outside of %s", path, r);
  }
  return p.substr(prefix.size());
}

Result<Fd> OpenDirectory(const std::string& path) {
  int fd;
  do {
    // O_NOFOLLOW covers only the last component; links earlier in `path` are still followed.
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return misc::PathError("open", path, errno);
  return Fd(fd);
}

Result<Fd> OpenPathBeneath(int dir, std::string_view rel, struct stat* st) {
  auto fd = resolve(dir, rel, false);
  if (!fd) return fd;
  struct stat s {};
  if (::fstat(fd->Get(), &s) != 0) return misc::PathError("stat", rel, errno);
  // Catches the final link that the walk opens as itself; openat2 has already answered ELOOP for
  // it. `st` is written only on success.
  if (S_ISLNK(s.st_mode)) return resolveError(rel, ELOOP);
  if (st) *st = s;
  return fd;
}

Result<Fd> OpenDirBeneath(int dir, std::string_view rel) { return resolve(dir, rel, true); }

Result<Fd> ReopenForReading(int pathFd) {
  // the descriptor's own magic link names exactly the checked file; a name
  // swapped in the directory meanwhile is not looked at
  const std::string self = Sprintf("/proc/self/fd/%d", pathFd);
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer if the descriptor names a FIFO, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return misc::PathError("open", self, errno);
  return Fd(fd);
}

Result<Fd> OpenRegularFileBeneath(int dir, std::string_view rel, struct stat* st) {
  struct stat s {};
  auto path = OpenPathBeneath(dir, rel, &s);
  if (!path) return path;
  // Tested before the reopening because merely opening a device or FIFO for reading can have
  // effects. The caller's `st` comes from the second fstat, on the descriptor returned.
  if (!S_ISREG(s.st_mode)) return Errorf("%s: not a regular file", rel);
  auto fd = ReopenForReading(path->Get());
  if (!fd) return fd;
  if (::fstat(fd->Get(), &s) != 0) return misc::PathError("stat", rel, errno);
  if (!S_ISREG(s.st_mode)) return Errorf("%s: not a regular file", rel);
  if (st) *st = s;
  return fd;
}

Result<Fd> CreateNewFile(int dir, const std::string& name, mode_t mode) {
  auto steps = SplitRelative(name);
  if (!steps) return steps.error();
  if (steps->size() != 1) return Errorf("%s: not a single name", name);
  int fd;
  do {
    // O_EXCL makes an existing entry of this name, even a dangling link, fail with EEXIST. The
    // process umask still applies to `mode`.
    fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return misc::PathError("open", name, errno);
  return Fd(fd);
}

Error RemoveRegularFileBeneath(int dir, std::string_view rel) {
  auto steps = SplitRelative(rel);
  if (!steps) return steps.error();
  if (steps->empty()) return Errorf("%s: not a file name", rel);
  const std::string base = steps->back();
  steps->pop_back();
  // "a/b/c" opens "a/b" and removes "c" in it. A lone "c" needs "." as its parent, because an
  // empty name is refused.
  auto parent = OpenDirBeneath(dir, steps->empty() ? std::string(".") : joinSteps(*steps));
  if (!parent) return parent.error();
  struct stat st {};
  if (::fstatat(parent->Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return misc::PathError("stat", rel, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s: not a regular file", rel);
  // unlinkat never follows a link and refuses a directory: whatever was
  // swapped in after the check, only an entry of this directory can go
  if (::unlinkat(parent->Get(), base.c_str(), 0) != 0) return misc::PathError("remove", rel, errno);
  return Error();
}

void UseWalkForTesting(bool walk) { forceWalk.store(walk); }

}  // namespace orv::carrier

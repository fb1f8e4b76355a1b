// Names resolved beneath a directory whose contents are not trusted.
//
// A session directory is written by the browser container, so anything in it
// may be a symbolic link, a FIFO or a device node planted to make the Carrier
// (which runs as root) read, write or delete something else. Every name is
// therefore resolved below an open directory without following any symbolic
// link and without leaving that directory (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS; on kernels without openat2, a walk that opens one step
// at a time with O_NOFOLLOW and never accepts ".."). Files are first opened
// as paths only (O_PATH: no open of a device, no wait on a FIFO), checked to
// be regular files, and only then reopened for reading from that very
// descriptor, so a name swapped between the check and the use changes
// nothing.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::carrier {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// The steps of a relative name: refused when empty, absolute, or holding a
// ".." step; "." and empty steps are dropped.
Result<std::vector<std::string>> SplitRelative(std::string_view rel);

// The name of `path` relative to the directory `root` when it lies strictly
// inside it (lexically; both are cleaned first), else an error.
Result<std::string> RelativeInside(std::string_view root, std::string_view path);

// Opens the directory at the absolute path `path` (its last step is not
// followed when it is a symbolic link), as a path descriptor.
Result<Fd> OpenDirectory(const std::string& path);

// Opens what `rel` names beneath `dir` as a path descriptor (O_PATH),
// following no symbolic link on the way or at the end and never leaving
// `dir`. A symbolic link at the end is refused. `st` receives its status.
Result<Fd> OpenPathBeneath(int dir, std::string_view rel, struct stat* st = nullptr);

// The directory `rel` beneath `dir`, as a path descriptor usable with the
// *at calls.
Result<Fd> OpenDirBeneath(int dir, std::string_view rel);

// The regular file `rel` beneath `dir`, opened for reading without blocking;
// anything that is not a regular file is refused before it is opened for
// reading. `st` receives the status of the descriptor returned.
Result<Fd> OpenRegularFileBeneath(int dir, std::string_view rel, struct stat* st = nullptr);

// Reopens the checked path descriptor `pathFd` (a regular file) for reading,
// from the descriptor itself, never by name.
Result<Fd> ReopenForReading(int pathFd);

// Creates the new regular file `name` (one step) in `dir` for writing (and
// reading back); fails
// when anything of that name exists already, so nothing planted there is
// ever opened.
Result<Fd> CreateNewFile(int dir, const std::string& name, mode_t mode);

// Removes the regular file `rel` beneath `dir`; anything else is refused.
Error RemoveRegularFileBeneath(int dir, std::string_view rel);

// Resolution with a walk, as on kernels without openat2 (tests).
void UseWalkForTesting(bool walk);

}  // namespace orv::carrier

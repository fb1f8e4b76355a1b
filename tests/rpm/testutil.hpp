// Helpers shared by the package tests: temporary directories, file access,
// capture of the log output and running commands.
#pragma once

#include <string>
#include <vector>

#include "misc/process.hpp"

namespace orv::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orv-rpm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
std::string ReadFileOrDie(const std::string& path);
// Relative paths of everything beneath `dir` (files, directories, links), sorted.
std::vector<std::string> ListTree(const std::string& dir);

// Everything written to file descriptor 2 (where the log goes) while the
// object lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // The text captured so far (stops the capture).
  std::string Finish();

 private:
  int saved_ = -1;
  std::string file_;
  bool done_ = false;
  std::string text_;
};

// systemctl stand-in: records its calls; `is-active` answers from the state
// file; `restart` fails while the fail-restarts counter is above zero, else
// makes the unit active with a new main PID.
inline constexpr const char* kSystemctlStandIn = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  is-active) [ "$(cat "$d/state")" = active ] ;;
  show) cat "$d/pid" ;;
  restart)
    n=$(cat "$d/fail-restarts" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then echo $((n - 1)) > "$d/fail-restarts"; exit 1; fi
    echo active > "$d/state"; echo $(( $(cat "$d/pid") + 1 )) > "$d/pid" ;;
  *) exit 1 ;;
esac
)SH";

// Runs a command (no shell) with a time limit of 60 s; fails the current test
// with its output when it does not exit with status 0. Returns its stdout.
std::string MustRun(const std::vector<std::string>& argv, const misc::ProcessOptions& opts = {});

}  // namespace orv::testing

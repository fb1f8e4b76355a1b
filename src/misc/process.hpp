// Running a child program and capturing its output.
//
// RunProcess starts a program directly (no shell), reads its standard output
// and standard error into two separate buffers while it runs, and waits for it
// to end. It blocks the calling thread: callers on the I/O threads run it
// through platform::RunBlocking.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "misc/error.hpp"

namespace orv::misc {

struct ProcessOptions {
  // Time limit for the whole run; zero or less means none. When it passes,
  // the child (and every process of its process group) is killed with SIGKILL
  // and reaped.
  std::chrono::milliseconds timeout{0};
  // The child's complete environment as "NAME=value" entries; unset means the
  // child inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty means this process's.
  std::string dir;
  // Bytes written to the child's standard input, which is then closed; unset
  // means standard input reads from /dev/null.
  std::optional<std::string> input;
  // At most this many bytes of each output stream are kept; the rest is read
  // and dropped, so that the child never blocks on a full pipe.
  std::size_t max_output = 16u << 20;
  // After the child has ended, its output pipes are read for at most this long
  // (a grandchild may still hold them open), and never beyond the time limit.
  std::chrono::milliseconds wait_delay{2000};
};

struct ProcessResult {
  // Exit status of the child; -1 when it has none (not started, or ended by a
  // signal).
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // True when the time limit ended the child.
  bool timed_out = false;
  // Empty after an exit with status 0. Otherwise one of:
  //   exec: "<name>": executable file not found in $PATH
  //   fork/exec <path>: <reason>            (the program could not be started)
  //   exit status <n>                       (the program ended with status n != 0)
  //   signal: <name>                        (the program was ended by a signal)
  //   timed out after <duration>: signal: killed
  Error error;
};

// The program `name` starts: itself when it holds a slash, else the first
// executable file of that name in the directories of PATH.
Result<std::string> LookPath(const std::string& name);
// A signal's description in lower case ("killed"), for "signal: ..." texts.
std::string SignalText(int sig);
// A process descriptor (close-on-exec) for `pid`, or -1 where there is none.
int PidfdOpen(int pid);

// Spawn attributes for a child of ours: its own process group (so that a
// time-out can end whatever it starts), an empty signal mask and default
// signal handling, whatever this process uses. `attr` is initialised.
void SetChildSpawnAttributes(posix_spawnattr_t* attr);

// Reaps child `pid` if it has ended, without waiting: true and its wait
// status in `status` when it has.
bool ReapIfEnded(int pid, int* status);

// Runs argv[0] with the arguments argv[1...]. A program name without a slash
// is looked up in the directories of this process's PATH.
[[nodiscard]] ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace orv::misc

// Child programs awaited asynchronously: the program runs while its output
// pipes and its exit are awaited on the calling coroutine's executor, so no
// thread (neither an I/O thread nor the blocking pool) is held while it runs,
// and any number of children may run side by side.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "misc/process.hpp"
#include "platform/asio.hpp"

namespace orv::carrier {

struct ChildOptions {
  // Time limit for the whole run (through the process's clock); zero or
  // less means none. When it passes, the child's process group is killed.
  std::chrono::nanoseconds timeout{0};
  // At most this many bytes of each output stream are kept.
  std::size_t max_output = 16u << 20;
  // After the child has ended, its pipes are read for at most this long (a
  // grandchild may still hold them open).
  std::chrono::milliseconds wait_delay{2000};
};

// Runs argv[0] (a path, or a name looked up in PATH) with argv[1...], without
// a shell; standard input reads /dev/null. The result and its error texts are
// those of misc::RunProcess.
awaitable<misc::ProcessResult> RunChild(std::vector<std::string> argv, ChildOptions options = {});

}  // namespace orv::carrier

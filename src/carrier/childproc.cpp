/*
 * Runs one program and folds its two output pipes and its exit into a single result, awaiting
 * everything on the caller's executor. RunChild spawns the program, then lets the pipe readers
 * race against the child's exit plus a grace period and, if a limit is set, races both against a
 * timer. Child holds the pid, the reaped flag and the wait status that these concurrent parts
 * share; the status means something only once the child is reaped.
 */
#include "carrier/childproc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "misc/file.hpp"
#include "misc/format.hpp"
#include "platform/clock.hpp"

extern char** environ;

namespace orv::carrier {

using namespace asio::experimental::awaitable_operators;

namespace {

// Closes its descriptor at the end of the scope, so the early returns in RunChild leak none of the
// pipe ends opened so far.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Reads `d` to its end, keeping at most `cap` bytes.
awaitable<void> readAll(asio::posix::stream_descriptor& d, std::string& out, bool& truncated, size_t cap) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), use_nothrow);
    if (n > 0) {
      // Reading goes on after the cap is reached, because a child writing to a full pipe would
      // block and not end. With cap 10, 8 bytes held and 5 arriving, room is 2, so 2 bytes are
      // kept and the stream is marked truncated.
      const size_t room = out.size() < cap ? cap - out.size() : 0;
      const size_t keep = std::min(room, n);
      out.append(buf, keep);
      if (keep < n) truncated = true;
    }
    if (ec) co_return;
  }
}

// The child's state while it runs.
struct Child {
  pid_t pid = -1;
  bool exited = false;
  int status = 0;
  std::optional<asio::posix::stream_descriptor> pidfd;

  bool tryReap() {
    // Once reaped, the pid may belong to another process, so it is not asked about again.
    if (exited) return true;
    exited = misc::ReapIfEnded(pid, &status);
    return exited;
  }

  // Until the child has ended and is reaped. Cancellable: a cancelled wait
  // leaves the child running and unreaped.
  awaitable<void> waitExit() {
    while (!tryReap()) {
      if (pidfd) {
        auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, use_nothrow);
        if (ec == asio::error::operation_aborted) co_return;
        // A wait that fails for a reason other than cancellation gives up the pidfd, and the loop
        // goes on by polling every 20 ms.
        if (ec) pidfd.reset();
      } else {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto [ec] = co_await t.async_wait(use_nothrow);
        if (ec) co_return;
      }
    }
  }
};

}  // namespace

awaitable<misc::ProcessResult> RunChild(std::vector<std::string> argv, ChildOptions options) {
  misc::ProcessResult res;
  if (argv.empty() || argv[0].empty()) {
    res.error = Error::New("exec: no command");
    co_return res;
  }
  auto program = misc::LookPath(argv[0]);
  if (!program) {
    res.error = program.error();
    co_return res;
  }
  int p[2];
  Fd outR, outW, errR, errW;
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.error = Error::New("pipe: " + misc::ErrnoText(errno));
    co_return res;
  }
  outR.reset(p[0]);
  outW.reset(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.error = Error::New("pipe: " + misc::ErrnoText(errno));
    co_return res;
  }
  errR.reset(p[0]);
  errW.reset(p[1]);
  Fd inR(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (inR.fd < 0) {
    res.error = misc::PathError("open", "/dev/null", errno);
    co_return res;
  }

  // The dup2 steps are queued before the close-from step, which would otherwise close their source
  // descriptors. The copies at 0, 1 and 2 do not carry close-on-exec, so they survive into the
  // program.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  ::posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  ::posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  misc::SetChildSpawnAttributes(&attr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawn(&child.pid, program->c_str(), &fa, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  // The parent's copies of the write ends must go, or the readers would never see end of file.
  inR.reset();
  outW.reset();
  errW.reset();
  if (rc != 0) {
    res.error = Error::New("fork/exec " + *program + ": " + misc::ErrnoText(rc));
    co_return res;
  }

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, outR.release()), err(ex, errR.release());
  if (const int pfd = misc::PidfdOpen(child.pid); pfd >= 0) child.pidfd.emplace(ex, pfd);

  // Output to its end, or until wait_delay after the child's end.
  auto outputs = [&]() -> awaitable<void> {
    co_await (readAll(out, res.stdout_text, res.stdout_truncated, options.max_output) &&
              readAll(err, res.stderr_text, res.stderr_truncated, options.max_output));
  };
  auto exitThenGrace = [&]() -> awaitable<void> {
    co_await child.waitExit();
    // A cancelled wait returns with the child still running; no grace period starts then.
    if (!child.exited) co_return;
    asio::steady_timer t(ex, options.wait_delay);
    co_await t.async_wait(use_nothrow);
  };
  auto run = [&]() -> awaitable<void> {
    co_await (outputs() || exitThenGrace());
    // A program can close its outputs and run on, so the end of both pipes does not prove that it
    // has exited.
    co_await child.waitExit();
  };
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    auto r = co_await (run() || platform::Sleep(options.timeout));
    // Index 1 means the limit passed first. A child that has already exited, with only its pipes
    // still held open, keeps its real status and is not reported as timed out. Otherwise the
    // negative pid signals the process group, and the second kill the child itself.
    if (r.index() == 1 && !child.exited) {
      ::kill(-child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);
      res.timed_out = true;
      co_await child.waitExit();
    }
  } else {
    co_await run();
  }
  // reaped in every case: a wait that failed oddly falls back to blocking
  if (!child.exited) {
    while (::waitpid(child.pid, &child.status, 0) < 0 && errno == EINTR) {}
  }

  if (res.timed_out) {
    res.error = Errorf("timed out after %v: signal: killed", options.timeout);
  } else if (WIFEXITED(child.status)) {
    res.exit_code = WEXITSTATUS(child.status);
    if (res.exit_code != 0) res.error = Errorf("exit status %d", res.exit_code);
  } else if (WIFSIGNALED(child.status)) {
    res.error = Error::New("signal: " + misc::SignalText(WTERMSIG(child.status)));
  }
  co_return res;
}

}  // namespace orv::carrier

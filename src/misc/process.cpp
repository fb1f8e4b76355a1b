#include "misc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "misc/file.hpp"
#include "misc/format.hpp"

extern char** environ;

namespace orv::misc {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, with -1 for none. It can be neither copied nor moved, so ownership
// passes in through reset, which closes the descriptor held before.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Close-on-exec keeps these ends out of programs that other threads start meanwhile; the dup2
// actions in RunProcess give the child copies without that flag. On failure both owners stay as
// they were and `err` holds the errno.
bool makePipe(Fd& readEnd, Fd& writeEnd, int& err) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  return true;
}

void setNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The regular-file test matters because access with X_OK also succeeds for a directory that may be
// searched.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Keeps SIGPIPE from ending the process while this thread writes to a pipe
// whose reader may be gone: blocked for the lifetime of the guard, and any
// SIGPIPE raised meanwhile is consumed before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!pendingBefore_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool pendingBefore_ = false;
};

// Reads what is available from `fd` into `out` (up to `cap` bytes kept);
// closes `fd` at end of input or on a read error.
void readAvailable(Fd& fd, std::string& out, bool& truncated, size_t cap) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // With cap 10, 8 bytes held and 5 read, room is 2: two bytes are kept and truncated is set.
      // Output that ends exactly at the cap does not count as truncated.
      const size_t room = out.size() < cap ? cap - out.size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      out.append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached at end of input or on a real error. The closed Fd is how RunProcess knows that this
    // stream is finished.
    fd.reset();
    return;
  }
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

// The program to start for `name`: itself when it holds a slash, else the
// first executable file of that name in the PATH directories.
Result<std::string> LookPath(const std::string& name) {
  // A name with a slash is not checked here; if it cannot be run, the spawn reports it.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound includes path.size() so that an empty last entry is seen: for "/bin:" the second
  // round starts at 5 and yields an empty directory, which stands for the current one.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void SetChildSpawnAttributes(posix_spawnattr_t* attr) {
  // Ignored signals and the blocked mask survive exec, so both are reset explicitly. Group 0 means
  // a new group whose id is the child's pid, which lets RunProcess kill it by the negative pid. An
  // attribute takes effect only if its flag is set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setpgroup(attr, 0);
  ::posix_spawnattr_setsigmask(attr, &none);
  ::posix_spawnattr_setsigdefault(attr, &all);
  ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

bool ReapIfEnded(int pid, int* status) {
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
  if (r != pid) return false;
  *status = st;
  return true;
}

int PidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult res;
  if (argv.empty() || argv[0].empty()) {
    res.error = Error::New("exec: no command");
    return res;
  }
  auto program = LookPath(argv[0]);
  if (!program) {
    res.error = program.error();
    return res;
  }
  // posix_spawn returns one error code without saying which step failed, so testing the directory
  // first gives an error that names it.
  if (!options.dir.empty()) {
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0) {
      res.error = PathError("chdir", options.dir, errno);
      return res;
    }
    if (!S_ISDIR(st.st_mode)) {
      res.error = PathError("chdir", options.dir, ENOTDIR);
      return res;
    }
  }

  std::optional<SigpipeGuard> sigpipe;
  if (options.input) sigpipe.emplace();

  Fd outR, outW, errR, errW, inR, inW;
  int e = 0;
  if (!makePipe(outR, outW, e) || !makePipe(errR, errW, e)) {
    res.error = Error::New("pipe: " + ErrnoText(e));
    return res;
  }
  if (options.input) {
    if (!makePipe(inR, inW, e)) {
      res.error = Error::New("pipe: " + ErrnoText(e));
      return res;
    }
  } else {
    inR.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!inR.open()) {
      res.error = PathError("open", "/dev/null", errno);
      return res;
    }
  }

  // The child performs the file actions in the order they are added: the three dup2 calls must
  // come before the close of everything from 3 up, which would otherwise take the pipe ends away.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  ::posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  SetChildSpawnAttributes(&attr);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An environment that is set but empty becomes a list holding just the null pointer, so the
  // child gets no variables; an unset one passes on environ.
  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& v : *options.env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const auto started = Clock::now();
  const int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, args.data(), options.env ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends. An open outW or errW here would keep the readers from
  // seeing end of input, and an open inR would hide that the child has stopped reading.
  inR.reset();
  outW.reset();
  errW.reset();
  if (rc != 0) {
    res.error = Error::New("fork/exec " + *program + ": " + ErrnoText(rc));
    return res;
  }

  // readAvailable reads until EAGAIN, so a blocking descriptor would hang the loop and defeat the
  // time limit.
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  std::string_view toWrite;
  if (options.input) {
    setNonBlocking(inW.get());
    toWrite = *options.input;
    if (toWrite.empty()) inW.reset();
  }
  Fd pidfd(PidfdOpen(pid));

  const bool limited = options.timeout.count() > 0;
  const auto deadline = started + options.timeout;
  bool exited = false;
  int status = 0;
  Clock::time_point drainUntil{};

  auto checkExit = [&] {
    if (exited) return;
    if (ReapIfEnded(pid, &status)) {
      exited = true;
      drainUntil = Clock::now() + options.wait_delay;
      // With a 10 s limit, an exit at 9 s and a 2 s wait_delay, draining stops at 10 s, not 11. If
      // the limit has already passed, it stops at once.
      if (limited) drainUntil = std::min(drainUntil, std::max(deadline, Clock::now()));
      pidfd.reset();
      inW.reset();
    }
  };

  for (;;) {
    checkExit();
    const auto now = Clock::now();
    // Tested after checkExit, so a child seen to have ended is not reported as timed out, and the
    // pid still names our unreaped child when it is signalled.
    if (!exited && limited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid, status);
      exited = true;
      res.timed_out = true;
      // Whatever is still buffered in the pipes is kept; nothing more is awaited.
      if (outR.open()) readAvailable(outR, res.stdout_text, res.stdout_truncated, options.max_output);
      if (errR.open()) readAvailable(errR, res.stderr_text, res.stderr_truncated, options.max_output);
      break;
    }
    if (exited && !outR.open() && !errR.open()) break;
    if (exited && now >= drainUntil) {
      // Keep what is already buffered; stop waiting for the rest.
      if (outR.open()) readAvailable(outR, res.stdout_text, res.stdout_truncated, options.max_output);
      if (errR.open()) readAvailable(errR, res.stderr_text, res.stderr_truncated, options.max_output);
      break;
    }

    // How long to wait in poll.
    Clock::time_point wakeAt = Clock::time_point::max();
    if (limited && !exited) wakeAt = deadline;
    if (exited) wakeAt = std::min(wakeAt, drainUntil);
    // Without a pidfd nothing in poll signals the child's end, so the loop looks again every 20
    // ms.
    if (!exited && !pidfd.open()) wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(20));
    int waitMs = -1;
    if (wakeAt != Clock::time_point::max()) {
      // Rounding up avoids waking just before the deadline and spinning on zero waits. The clamp
      // keeps the value within int; a longer wait just takes another round.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }

    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (outR.open()) {
      iOut = n;
      fds[n++] = {outR.get(), POLLIN, 0};
    }
    if (errR.open()) {
      iErr = n;
      fds[n++] = {errR.get(), POLLIN, 0};
    }
    if (inW.open()) {
      iIn = n;
      fds[n++] = {inW.get(), POLLOUT, 0};
    }
    if (!exited && pidfd.open()) {
      iPid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    const int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      // Should not happen; fall back to a short sleep so the loop still ends.
      ::usleep(20000);
      continue;
    }
    if (iOut >= 0 && fds[iOut].revents) {
      readAvailable(outR, res.stdout_text, res.stdout_truncated, options.max_output);
    }
    if (iErr >= 0 && fds[iErr].revents) {
      readAvailable(errR, res.stderr_text, res.stderr_truncated, options.max_output);
    }
    if (iIn >= 0 && fds[iIn].revents) {
      // The reader is gone, so the remaining input is dropped. This is no error of the run; the
      // child's own status decides the result.
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        inW.reset();
      } else {
        const ssize_t w = ::write(inW.get(), toWrite.data(), std::min<size_t>(toWrite.size(), 65536));
        if (w > 0) {
          toWrite.remove_prefix(static_cast<size_t>(w));
          if (toWrite.empty()) inW.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          inW.reset();
        }
      }
    }
    (void)iPid;  // a readable pidfd only means: look at the child again
  }

  // Tested before the wait status, because the child may have ended by itself between the last
  // check and the kill, leaving a status that does not show SIGKILL.
  if (res.timed_out) {
    res.exit_code = -1;
    res.error = Errorf("timed out after %v: signal: killed", options.timeout);
  } else if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
    if (res.exit_code != 0) res.error = Errorf("exit status %d", res.exit_code);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.error = Error::New("signal: " + SignalText(WTERMSIG(status)));
  }
  return res;
}

}  // namespace orv::misc

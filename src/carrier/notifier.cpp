/*
 * Watches one session's download directory with inotify and announces each file that has been
 * quiet long enough. `StartWatcher` spawns `run`, which spawns `checkConnection` and `readEvents`;
 * these share the `done_` and `stop_` flags. An event goes through `handleEvent`, which restarts
 * the timer of that path, then `waitTimer`, and when the timer fires `downloadFile`, which asks
 * the registry, hashes the file and calls the configured announcer. The registry is keyed by full
 * path, so uploads must mark a file under the same path that a watcher builds.
 */
#include "carrier/notifier.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "carrier/beneath.hpp"
#include "carrier/identity.hpp"
#include "carrier/transfer.hpp"
#include "crypt/hash.hpp"
#include "extender/control.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"
#include "platform/runtime.hpp"

namespace orv::carrier {

// ---------------------------------------------------------------- registry

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // Whole seconds and the remainder are joined, so 2 s and 5 ns become 2000000005. Two writes
  // within the same second can thus still give different stamps.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

void Notifier::TouchClientFile(const std::string& path, bool uploaded, std::optional<FileStamp> stamp) {
  misc::WriterLock lk(mutex_);
  // Replaces the whole entry. Without a stamp, an earlier stamp is lost and the mark then holds
  // for whatever contents the path has.
  files_[path] = ClientFile{platform::Now(), uploaded, stamp};
}

bool Notifier::IsClientTransportRequired(const std::string& path, const std::optional<FileStamp>& current) {
  logging::Debugf("Full path: %s", path);
  // A writer lock, although this reads like a query, because an outdated mark is erased below.
  misc::WriterLock lk(mutex_);
  auto it = files_.find(path);
  if (it != files_.end() && it->second.UploadedToOrvane) {
    // the mark covers the server's own write; a file changed since is the
    // browser's and is announced
    if (!it->second.Stamp || (current && *it->second.Stamp == *current)) {
      logging::Debugf("File already exists on server");
      return false;
    }
    // A stamped mark whose file differs, or whose current status is unknown, is used up here. For
    // example, a mark for size 10 no longer matches after the browser grows the file to 12, so
    // this call and later ones return true until the path is marked again.
    files_.erase(it);
  }
  logging::Debugf("New file, starting upload to server");
  return true;
}

void Notifier::Forget(const std::string& path) {
  misc::WriterLock lk(mutex_);
  files_.erase(path);
}

void Notifier::WatcherStarted(const std::string& dir) {
  misc::WriterLock lk(mutex_);
  ++watchers_[dir];
}

void Notifier::WatcherEnded(const std::string& dir) {
  misc::WriterLock lk(mutex_);
  auto w = watchers_.find(dir);
  // With two watchers of one directory, the first end takes the count from 2 to 1 and leaves the
  // marks alone; the second takes it to 0 and goes on to clear them.
  if (w != watchers_.end() && --w->second > 0) return;
  if (w != watchers_.end()) watchers_.erase(w);
  // The slash keeps a sibling out: ending "/r/a" must not drop the marks of "/r/ab/x".
  const std::string prefix = dir + "/";
  // The map is ordered, so the paths sharing the prefix are adjacent and the loop can stop at the
  // first that lacks it.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = files_.erase(it);
  }
}

size_t Notifier::Size() const {
  misc::ReaderLock lk(mutex_);
  return files_.size();
}

std::optional<ClientFile> Notifier::Entry(const std::string& path) const {
  misc::ReaderLock lk(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

Notifier& GetNotifier() {
  static Notifier n;
  return n;
}

std::shared_ptr<Notifier> SharedNotifier() {
  // The deleter does nothing because the object is a function-local static; the pointer must not
  // free it.
  return std::shared_ptr<Notifier>(&GetNotifier(), [](Notifier*) {});
}

// ---------------------------------------------------------------- timer

namespace {

using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A one-way signal that any number of coroutines can wait for.
class Signal {
 public:
  void Set() {
    std::vector<std::shared_ptr<Chan>> w;
    {
      misc::MutexLock lk(mu_);
      if (set_) return;
      set_ = true;
      w.swap(waiters_);
    }
    // Waiters are woken after `mu_` is released. The swap under the lock, together with `set_`,
    // means each channel is signalled once.
    for (auto& c : w) c->try_send(boost::system::error_code());
  }
  bool IsSet() {
    misc::MutexLock lk(mu_);
    return set_;
  }
  awaitable<void> Wait() {
    std::shared_ptr<Chan> c;
    const auto ex = co_await asio::this_coro::executor;
    {
      misc::MutexLock lk(mu_);
      // The check and the registration share one lock, so `Set` cannot slip in between them and
      // leave this waiter unsignalled.
      if (set_) co_return;
      // Room for one message matters: if `Set` runs after the lock is released but before the
      // receive starts, the message is buffered. With no buffer `try_send` would find no receiver
      // and the waiter would sleep on.
      c = std::make_shared<Chan>(ex, 1);
      waiters_.push_back(c);
    }
    (void)co_await c->async_receive(use_nothrow);
  }

 private:
  misc::Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Chan>> waiters_ GUARDED_BY(mu_);
};

}  // namespace

// Held by both the timer handle and its countdown coroutine. The outcome leaves Pending once,
// under `mu`, so firing and cancelling cannot both win.
struct CancellableTimer::State {
  enum class Outcome { Pending, Fired, Cancelled };
  misc::Mutex mu;
  Outcome outcome GUARDED_BY(mu) = Outcome::Pending;
  Signal cancelled;  // ends the countdown early
  Signal decided;    // the outcome is known
};

std::shared_ptr<CancellableTimer> CancellableTimer::Start(const asio::any_io_executor& ex, platform::Duration d) {
  auto t = std::make_shared<CancellableTimer>();
  t->st_ = std::make_shared<State>();
  // The coroutine captures the state and not the timer, so the countdown goes on if the handle is
  // dropped.
  asio::co_spawn(
      ex,
      [st = t->st_, d]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        (void)co_await (platform::Sleep(d) || st->cancelled.Wait());
        {
          State& s = *st;
          misc::MutexLock lk(s.mu);
          // The wait above ends by time or by cancellation, and both may happen close together.
          // The outcome settles it: if `Cancel` came first, it stays Cancelled.
          if (s.outcome != State::Outcome::Pending) co_return;
          s.outcome = State::Outcome::Fired;
        }
        st->decided.Set();
      },
      orv::detached);
  return t;
}

bool CancellableTimer::Cancel() {
  {
    State& s = *st_;
    misc::MutexLock lk(s.mu);
    if (s.outcome != State::Outcome::Pending) return false;
    s.outcome = State::Outcome::Cancelled;
  }
  // The outcome is already final here, so a woken waiter reads the right result. The second signal
  // only ends the sleep early, so that the coroutine does not linger for the rest of the delay.
  st_->decided.Set();
  st_->cancelled.Set();
  return true;
}

awaitable<bool> CancellableTimer::Wait() {
  co_await st_->decided.Wait();
  State& s = *st_;
  misc::MutexLock lk(s.mu);
  co_return s.outcome == State::Outcome::Fired;
}

// ---------------------------------------------------------------- watcher

namespace {

// The watcher's place in the registry: while a watcher or one of its timers
// lives, the marks of its directory stay; then they go.
struct Registration {
  std::shared_ptr<Notifier> n;
  std::string dir;
  Registration(std::shared_ptr<Notifier> notifier, std::string d) : n(std::move(notifier)), dir(std::move(d)) {
    n->WatcherStarted(dir);
  }
  // Runs when the last holder lets go: `run`, `readEvents` or a `waitTimer` still pending. A timer
  // that fires after the watcher has ended therefore still finds the marks.
  ~Registration() { n->WatcherEnded(dir); }
};

// Must be owned by a shared pointer, since its coroutines keep it alive through
// `shared_from_this`.
class Watcher final : public FSNotifier, public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(asio::any_io_executor ex, WatcherConfig cfg) : ex_(std::move(ex)), cfg_(std::move(cfg)) {
    if (!cfg_.notifier) cfg_.notifier = SharedNotifier();
    root_ = misc::CleanPath(cfg_.root);
    // Built before the session ID has been validated; `run` adds the inotify watch on this path
    // only after `prepareDirectory` has accepted the ID.
    dir_ = misc::CleanPath(root_ + "/" + cfg_.containerSessionID);
  }

  // Only signals. `run` wakes up, closes the descriptor and then sets `ended_`, so a caller that
  // needs the end must await `Wait`.
  void Stop() override { done_.Set(); }
  awaitable<void> Wait() override { co_await ended_.Wait(); }
  bool Ended() const override { return ended_.IsSet(); }
  const std::string& Directory() const override { return dir_; }
  bool Watching() const override { return watching_.load(); }
  uint64_t EventsHandled() const override { return events_.load(); }

  awaitable<void> run();

 private:
  awaitable<void> checkConnection();
  awaitable<void> readEvents(std::shared_ptr<Registration> reg);
  void handleEvent(const std::shared_ptr<Registration>& reg, uint32_t mask, const std::string& name);
  awaitable<void> waitTimer(std::shared_ptr<Registration> reg, std::string path, std::string name,
                            std::shared_ptr<CancellableTimer> t);
  awaitable<void> downloadFile(std::string path, std::string name);
  Error prepareDirectory();

  asio::any_io_executor ex_;
  WatcherConfig cfg_;
  std::string root_, dir_;
  Signal done_;
  mutable Signal ended_;
  // Polled between steps by the event code, whereas `done_` is what coroutines sleep on.
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> events_{0};
  std::atomic<bool> watching_{false};
  std::unique_ptr<asio::posix::stream_descriptor> inotify_;  // on ex_
  misc::Mutex timersMu_;
  // The latest timer of each path; an entry goes when its own `waitTimer` finishes.
  std::map<std::string, std::shared_ptr<CancellableTimer>> timers_ GUARDED_BY(timersMu_);
};

// Creates the session's directory when it is missing (one level) and gives
// it to the transfer user. Blocking.
Error Watcher::prepareDirectory() {
  if (cfg_.root.empty()) return Error::New("Carrier file transfer is disabled");
  if (Error e = ValidateContainerSessionID(cfg_.containerSessionID)) return e;
  auto rootFd = OpenDirectory(root_);
  if (!rootFd) return rootFd.error();
  struct stat st {};
  // Anything already there, even a link, is left with its owner and mode. Whether it is a
  // directory is settled later by the flags of the watch.
  if (::fstatat(rootFd->Get(), cfg_.containerSessionID.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Error();
  if (errno != ENOENT) return misc::PathError("stat", dir_, errno);
  logging::Debugf("Directory missing, creating %s", dir_);
  // The umask still applies: 0776 under a umask of 022 gives 0754. A failure is only logged, and
  // the later steps then report what they find.
  if (::mkdirat(rootFd->Get(), cfg_.containerSessionID.c_str(), cfg_.podman ? 0776 : 0770) != 0) {
    logging::Errorf("%s", misc::PathError("mkdir", dir_, errno));
  }
  auto ids = ResolveUserAndGroupIDs(cfg_.ids);
  if (!ids) {
    logging::Errorf("%s", ids.error());
    // No error is returned, so the directory is still watched even though its owner was not
    // changed.
    return Error();
  }
  // The owner is changed through this descriptor: the empty path with AT_EMPTY_PATH acts on the
  // opened directory itself and does not look the name up again.
  auto dir = OpenDirBeneath(rootFd->Get(), cfg_.containerSessionID);
  if (!dir) {
    logging::Errorf("%s", dir.error());
  } else if (::fchownat(dir->Get(), "", ids->first, ids->second, AT_EMPTY_PATH) != 0) {
    logging::Errorf("%s", misc::PathError("chown", dir_, errno));
  }
  return Error();
}

awaitable<void> Watcher::run() {
  auto self = shared_from_this();
  logging::Infof("Starting notifier for session %s", cfg_.containerSessionID);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    logging::Errorf("failed to create file watcher:%v", misc::ErrnoText(errno));
    // Without this, a caller in `Wait` would hang, as no other step of the watcher has been
    // started.
    ended_.Set();
    co_return;
  }
  inotify_ = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
  auto reg = std::make_shared<Registration>(cfg_.notifier, dir_);
  asio::co_spawn(
      ex_, [self] { return self->checkConnection(); }, orv::detached);
  asio::co_spawn(
      ex_, [self, reg] { return self->readEvents(reg); }, orv::detached);

  // Disk work is kept off the coroutine's executor. The reader is already running, so events are
  // picked up as soon as the watch is added.
  Error bad = co_await platform::RunBlocking([self] { return self->prepareDirectory(); });
  if (bad) {
    logging::Errorf("%s", bad);
  } else {
    logging::Infof("Starting watcher for %s", dir_);
    // the directory's own entries only; a link in its place is not followed
    if (::inotify_add_watch(fd, dir_.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
      logging::Errorf("%s", misc::PathError("watch", dir_, errno));
    } else {
      watching_.store(true);
    }
  }

  // Reached also when the directory could not be prepared or watched: the watcher then idles until
  // it is stopped or the connection closes.
  co_await done_.Wait();
  logging::Infof("Exiting notifier for session %s", cfg_.containerSessionID);
  // `stop_` is set before the close, so a reader woken by the aborted read leaves at once.
  // `ended_` comes last, when the descriptor is closed. Pending timers are not cancelled.
  stop_.store(true);
  watching_.store(false);
  boost::system::error_code ec;
  inotify_->close(ec);
  ended_.Set();
}

awaitable<void> Watcher::checkConnection() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  for (;;) {
    // Index 0 means the interval passed, index 1 that `done_` was set. `IsSet` also covers both
    // becoming ready together.
    auto r = co_await (platform::Sleep(cfg_.checkInterval) || done_.Wait());
    if (r.index() == 1 || done_.IsSet()) co_return;
    // With no callback configured, the watcher ends at the first check. A closed connection is
    // noticed up to one interval late, 3 s by default.
    if (!cfg_.connectionClosed || cfg_.connectionClosed()) {
      logging::Debugf("Target connection is closed, exiting notifier");
      stop_.store(true);
      done_.Set();
      co_return;
    }
  }
}

awaitable<void> Watcher::readEvents(std::shared_ptr<Registration> reg) {
  auto self = shared_from_this();
  std::vector<char> buf(64 * 1024);
  while (!stop_.load()) {
    auto [ec, n] = co_await inotify_->async_read_some(asio::buffer(buf), use_nothrow);
    if (stop_.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      logging::Errorf("FSNotify error: %s", ec.message());
      co_return;
    }
    size_t off = 0;
    // One read can return several records of varying length. With a 16-byte header and a name
    // field padded to 16 bytes, the first record ends at 32, where the next header starts.
    while (off + sizeof(inotify_event) <= n) {
      inotify_event ev;
      // Copied out, so the header's alignment inside the byte buffer does not matter.
      std::memcpy(&ev, buf.data() + off, sizeof ev);
      const char* namePtr = buf.data() + off + sizeof(inotify_event);
      off += sizeof(inotify_event) + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        logging::Errorf("FSNotify error: %s", "queue overflow");
        continue;
      }
      // A record without a name concerns the directory itself, and one reaching past `n` is
      // incomplete.
      if (ev.len == 0 || off > n) continue;
      // The kernel pads names with NUL bytes, so `ev.len` may exceed the real length.
      handleEvent(reg, ev.mask, std::string(namePtr, ::strnlen(namePtr, ev.len)));
    }
  }
}

void Watcher::handleEvent(const std::shared_ptr<Registration>& reg, uint32_t mask, const std::string& name) {
  if (stop_.load()) return;
  const std::string path = dir_ + "/" + name;
  // Names ending in ".part" start no timer; a rename to the final name arrives as IN_MOVED_TO and
  // does.
  if (path.ends_with(".part") || (mask & IN_ISDIR)) return;
  const bool created = mask & (IN_CREATE | IN_MOVED_TO);
  if (!created && !(mask & IN_MODIFY)) return;
  if (created) {
    logging::Debugf("Op: %s file: %s", "CREATE", path);
  } else {
    logging::HalcorTrace(3, "Op: %s file: %s", "WRITE", path);
  }
  std::shared_ptr<CancellableTimer> t;
  {
    misc::MutexLock lk(timersMu_);
    auto& slot = timers_[path];
    // Cancelling and starting anew restarts the quiet period. With 1000 ms and events at 0, 400
    // and 900 ms, the file is handled at about 1900 ms, once. If the old timer has already fired,
    // `Cancel` changes nothing and its announcement goes ahead as well.
    if (slot) slot->Cancel();
    slot = CancellableTimer::Start(ex_, cfg_.quietPeriod);
    t = slot;
  }
  events_.fetch_add(1);
  asio::co_spawn(
      ex_, [self = shared_from_this(), reg, path, name, t] { return self->waitTimer(reg, path, name, t); },
      orv::detached);
}

awaitable<void> Watcher::waitTimer(std::shared_ptr<Registration> reg, std::string path, std::string name,
                                   std::shared_ptr<CancellableTimer> t) {
  auto self = shared_from_this();
  const bool fired = co_await t->Wait();
  {
    misc::MutexLock lk(timersMu_);
    auto it = timers_.find(path);
    // A cancelled timer usually finds its successor in the slot; comparing pointers keeps it from
    // removing that one.
    if (it != timers_.end() && it->second == t) timers_.erase(it);
  }
  if (!fired) co_return;
  logging::Infof("Timer fired");
  co_await downloadFile(std::move(path), std::move(name));
}

awaitable<void> Watcher::downloadFile(std::string path, std::string name) {
  struct Found {
    Error openErr;
    std::optional<FileStamp> stamp;
    int64_t size = 0;
    std::shared_ptr<Fd> fd;
  };
  const std::string root = root_, session = cfg_.containerSessionID;
  // Opening and status are done in one blocking step on copied values, so stamp, size and
  // descriptor all describe the same open file.
  Found f = co_await platform::RunBlocking([root, session, name] {
    Found out;
    auto rootFd = OpenDirectory(root);
    if (!rootFd) {
      out.openErr = rootFd.error();
      return out;
    }
    struct stat st {};
    auto fd = OpenRegularFileBeneath(rootFd->Get(), session + "/" + name, &st);
    if (!fd) {
      out.openErr = fd.error();
      return out;
    }
    out.fd = std::make_shared<Fd>(std::move(*fd));
    out.stamp = StampOf(st);
    out.size = st.st_size;
    return out;
  });
  if (f.openErr) {
    logging::Errorf("Error opening file %s", path);
    logging::Debugf("%s", f.openErr);
    co_return;
  }
  // Asked before the size checks, so an outdated mark is dropped even when the file then proves
  // empty or too large.
  if (!cfg_.notifier->IsClientTransportRequired(path, f.stamp)) {
    logging::Debugf("File %s has been already processed, not transferring", path);
    co_return;
  }
  if (f.size <= 0) {
    logging::Errorf("Empty file %s size %d", path, f.size);
    co_return;
  }
  logging::Debugf("File size: %d", f.size);
  if (TooLarge(f.size, cfg_.maxFileSize)) {
    logging::Errorf("File %s too large: %d bytes. Maximum size limit: %d bytes. Download cancelled.", path, f.size,
                    cfg_.maxFileSize);
    co_return;
  }
  auto fd = f.fd;
  // Hashes the descriptor opened above, so a file renamed over the path meanwhile is not picked
  // up. It is closed here, not kept open during the announcement.
  auto hash = co_await platform::RunBlocking([fd, path] {
    auto h = crypt::SHA256HexForDescriptor(fd->Get(), path);
    fd->Reset();
    return h;
  });
  std::string hex;
  if (!hash) {
    // A failed hash does not stop the announcement; it goes out with an empty hash.
    logging::Errorf("Failed to hash file: %s", hash.error());
  } else {
    hex = *hash;
  }
  logging::Debugf("File hash %s", hex);
  if (cfg_.announce) (void)co_await cfg_.announce(cfg_.connectionID, path, f.size, hex);
}

}  // namespace

namespace {

// The task holds its watcher: the caller may drop the handle at once.
awaitable<void> runWatcher(std::shared_ptr<Watcher> w) { co_await w->run(); }

}  // namespace

std::shared_ptr<FSNotifier> StartWatcher(const asio::any_io_executor& ex, WatcherConfig cfg) {
  auto w = std::make_shared<Watcher>(ex, std::move(cfg));
  asio::co_spawn(ex, runWatcher(w), orv::detached);
  return w;
}

std::shared_ptr<FSNotifier> StartFSNotifier(const TransferContext& at, bool podman,
                                            const extender_protocol::CarrierDialRequest& req,
                                            std::shared_ptr<extender::RelayedConnection> conn) {
  const extender::ControlLimits& limits = at.control->Limits();
  WatcherConfig cfg;
  cfg.root = at.root;
  cfg.containerSessionID = req.ContainerSessionID;
  cfg.connectionID = req.ID;
  cfg.maxFileSize = limits.MaxFileSize;
  cfg.quietPeriod = std::chrono::milliseconds(limits.TriggerDelay);
  cfg.podman = podman;
  cfg.ids = at.ids;
  // A weak pointer, so the watcher does not keep the connection alive; a connection already
  // destroyed counts as closed.
  std::weak_ptr<extender::RelayedConnection> weak = conn;
  cfg.connectionClosed = [weak] {
    auto c = weak.lock();
    return !c || c->isClosed();
  };
  // The context is captured by value because announcements happen long after this call has
  // returned.
  cfg.announce = [at](std::string id, std::string path, int64_t size, std::string hash) {
    return SendCarrierFileDownloadRequest(at, std::move(id), std::move(path), size, std::move(hash), "");
  };
  return StartWatcher(platform::NextExecutor(), std::move(cfg));
}

}  // namespace orv::carrier

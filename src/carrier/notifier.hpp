// The download watcher: it notices the files that a browser session saves in
// its download directory and, once a file has been quiet for the trigger
// delay, announces it to the server, which then fetches it (transfer.hpp).
// The registry of files the server itself put there keeps the watcher from
// sending those back.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "carrier/settings.hpp"
#include "misc/error.hpp"
#include "misc/mutex.hpp"
#include "platform/asio.hpp"
#include "platform/clock.hpp"

namespace orv::extender {
class RelayedConnection;
}  // namespace orv::extender
namespace orv::extender_protocol {
struct CarrierDialRequest;
}

namespace orv::carrier {

// What a file looked like right after a write: the same file, the same
// contents as far as the kernel's bookkeeping can tell.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp StampOf(const struct stat& st);

struct ClientFile {
  platform::TimePoint LastUpdated;
  bool UploadedToOrvane = false;
  // The file as the server's write left it; a mark covers that write only.
  std::optional<FileStamp> Stamp;
};

// The registry of files known to the server side, shared by every watcher
// and every upload of the process.
class Notifier {
 public:
  // Sets the entry of `path` to (now, uploaded, stamp).
  void TouchClientFile(const std::string& path, bool uploaded, std::optional<FileStamp> stamp = std::nullopt);
  // Whether the file at `path`, whose status is now `current`, is to be
  // announced: not when the server's own write is what is there; a file
  // changed since that write is announced (and its mark goes).
  bool IsClientTransportRequired(const std::string& path, const std::optional<FileStamp>& current);
  // Drops the entry of `path`.
  void Forget(const std::string& path);

  // A watcher of `dir` starts or ends; when the last one of `dir` ends, the
  // entries of the files in `dir` go too.
  void WatcherStarted(const std::string& dir);
  void WatcherEnded(const std::string& dir);

  size_t Size() const;
  std::optional<ClientFile> Entry(const std::string& path) const;

 private:
  mutable misc::SharedMutex mutex_;
  std::map<std::string, ClientFile> files_ GUARDED_BY(mutex_);
  std::map<std::string, int> watchers_ GUARDED_BY(mutex_);
};

// The process's registry.
Notifier& GetNotifier();
// The same, to be held by watchers (never freed).
std::shared_ptr<Notifier> SharedNotifier();

// A one-shot timer on the clock seam whose single waiter learns whether it
// fired or was cancelled. The countdown starts at creation.
class CancellableTimer : public std::enable_shared_from_this<CancellableTimer> {
 public:
  static std::shared_ptr<CancellableTimer> Start(const asio::any_io_executor& ex, platform::Duration d);
  // Before the timer fired: the waiter sees "cancelled", true is returned.
  // After: false, and nothing changes.
  bool Cancel();
  // True when the timer fired, false when it was cancelled.
  awaitable<bool> Wait();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// What one watcher needs, apart from inotify and its directory.
struct WatcherConfig {
  std::string root;                // the file-transfer root
  std::string containerSessionID;  // the session's directory beneath it
  std::string connectionID;        // the relayed connection's ID (announcements carry it)
  int64_t maxFileSize = 0;
  platform::Duration quietPeriod = std::chrono::milliseconds(1000);
  platform::Duration checkInterval = std::chrono::seconds(3);
  bool podman = false;  // mode of a directory created here: 0776 with podman, else 0770
  HostIDs ids;          // owners of a directory created here
  // Whether the relayed connection has closed (checked every checkInterval).
  std::function<bool()> connectionClosed;
  // Announces a finished file: (connection ID, full path, size, hash); the
  // outcome is only logged.
  std::function<awaitable<Error>(std::string id, std::string path, int64_t size, std::string hash)> announce;
  std::shared_ptr<Notifier> notifier;  // null: the process's registry
};

// One running watcher.
class FSNotifier {
 public:
  virtual ~FSNotifier() = default;
  // Ends the watcher (as a closed connection does); safe to repeat.
  virtual void Stop() = 0;
  // Returns once the watcher has ended.
  virtual awaitable<void> Wait() = 0;
  virtual bool Ended() const = 0;
  // The watched directory (the root joined with the container session ID).
  virtual const std::string& Directory() const = 0;
  // Whether the directory is being watched (events are seen from now on).
  virtual bool Watching() const = 0;
  // Events that started a timer so far (for tests).
  virtual uint64_t EventsHandled() const = 0;
};

// Starts a watcher of the session's directory on `ex` and returns at once.
// The watcher runs until it ends whether or not the handle is kept. Timers
// still pending when it ends still fire and announce their files.
std::shared_ptr<FSNotifier> StartWatcher(const asio::any_io_executor& ex, WatcherConfig cfg);

struct TransferContext;

// The watcher of one relayed browser connection: the session's directory
// under the file-transfer root, the control session's limits and trigger
// delay, the connection's closed state, announcements on the control
// connection (`podman`: the container engine is podman). The relay task of a
// carrier dial calls it once the relay is up.
std::shared_ptr<FSNotifier> StartFSNotifier(const TransferContext& at, bool podman,
                                            const extender_protocol::CarrierDialRequest& req,
                                            std::shared_ptr<extender::RelayedConnection> conn);

}  // namespace orv::carrier

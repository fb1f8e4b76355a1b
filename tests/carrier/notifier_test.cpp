// The download watcher on a real temporary directory with real inotify; its
// quiet periods and connection checks run on the fake clock.
#include "carrier/notifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../config/settings_fixture.hpp"
#include "platform/runtime.hpp"
#include "serversim.hpp"
#include "testsupport.hpp"
#include "typedsettings.hpp"

namespace orv::carrier {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::WriteFile;

// Waits up to three real seconds for the text at whatever level, then requires one line to carry
// both the level and the text. The same text logged at another level gives false.
bool logged(const orv::testing::StderrCapture& cap, const std::string& level, const std::string& text) {
  if (!cap.WaitFor(text, 3s)) return false;
  for (const auto& l : cap.Lines()) {
    if (l.find("[" + level + "] ") != std::string::npos && l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The hash stands before the size here, while the announce callback takes the size first; the
// braced initialiser in config() follows this order.
struct Announcement {
  std::string id, path, hash;
  int64_t size;
};

// A timer ends either fired or cancelled, and the first of the two settles it: Wait() yields true
// for fired and false for cancelled, and Cancel() returns true just for the call that decided the
// outcome.
TEST(CancellableTimer, OneOutcomeForItsWaiter) {
  platform::FakeClock clock;
  platform::SetClockForTesting(&clock);
  auto ex = platform::NextExecutor();
  {
    // cancelled before it fires
    auto t = CancellableTimer::Start(ex, 1s);
    auto waiter = asio::co_spawn(ex, t->Wait(), asio::use_future);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_TRUE(t->Cancel());
    EXPECT_FALSE(t->Cancel());
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(testsupport::WaitFor([&] { return clock.Sleepers() == 0; }));  // the countdown ended with it
  }
  {
    // fired: a late cancel changes nothing
    auto t = CancellableTimer::Start(ex, 1s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The countdown begins at Start(), not at Wait(): 999 ms pass before anyone waits, and the
    // single millisecond below completes the second.
    clock.Advance(999ms);
    auto waiter = asio::co_spawn(ex, t->Wait(), asio::use_future);
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    clock.Advance(1ms);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(t->Cancel());
  }
  platform::SetClockForTesting(nullptr);
}

TEST(NotifierRegistry, AMarkCoversOnlyTheServersOwnWrite) {
  Notifier n;
  struct stat st {};
  st.st_ino = 7;
  st.st_size = 10;
  const FileStamp server = StampOf(st);
  // The true flag together with the stamp marks the file as the server's own write, here inode 7
  // with size 10. As long as the file still has that stamp, it needs no transfer back.
  n.TouchClientFile("/r/s/a", true, server);
  EXPECT_FALSE(n.IsClientTransportRequired("/r/s/a", server));
  st.st_size = 11;  // the browser wrote to it since
  EXPECT_TRUE(n.IsClientTransportRequired("/r/s/a", StampOf(st)));
  EXPECT_FALSE(n.Entry("/r/s/a"));  // and the mark is gone
  // Even the original stamp requires a transfer now, because the mismatch above erased the mark.
  EXPECT_TRUE(n.IsClientTransportRequired("/r/s/a", server));
  EXPECT_TRUE(n.IsClientTransportRequired("/r/s/unknown", server));
  // An entry touched with false is no mark, so a matching stamp does not suppress the transfer.
  n.TouchClientFile("/r/s/b", false, server);
  EXPECT_TRUE(n.IsClientTransportRequired("/r/s/b", server));
}

TEST(NotifierRegistry, EntriesGoWithTheLastWatcherOfTheirDirectory) {
  Notifier n;
  // The last two paths begin with the text "/r/s" without lying below that directory, so cleanup
  // has to compare whole path components. Of the four entries, "/r/s/a" and "/r/s/sub/b" go and
  // two stay.
  n.TouchClientFile("/r/s/a", true);
  n.TouchClientFile("/r/s/sub/b", true);
  n.TouchClientFile("/r/s2/a", true);
  n.TouchClientFile("/r/s-x", true);
  // Watchers are counted per directory: two starts need two ends before the entries are dropped.
  n.WatcherStarted("/r/s");
  n.WatcherStarted("/r/s");
  n.WatcherEnded("/r/s");
  EXPECT_EQ(n.Size(), 4u);  // one watcher of /r/s still runs
  n.WatcherEnded("/r/s");
  EXPECT_EQ(n.Size(), 2u);
  EXPECT_TRUE(n.Entry("/r/s2/a"));
  EXPECT_TRUE(n.Entry("/r/s-x"));
}

class Watcher : public orv::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Both IDs are configured so that resolving them does not depend on which accounts the machine
    // has.
    WriteSettings("carrier-config",
                  "[shared]\nsend_regular_events_to_stdout = true\n[web_filetransfer]\norvane_user_id = 0\n"
                  "docker_group_id = 0\n");
    config::ReadSettings({"carrier-config"});
    orv::testing::UseLogEnvironment("DEBUG", std::nullopt);
    platform::SetClockForTesting(&clock_);
    root_ = tmp_.file("filetransfer");
    dir_ = root_ + "/sess-1";
    fs::create_directories(dir_);
    outside_ = tmp_.file("outside");
    fs::create_directories(outside_);
    WriteFile(outside_ + "/secret", "host secret");
  }
  void TearDown() override {
    if (w_) {
      // The watcher is stopped and waited for while the fake clock is still installed. Tests that
      // never set w_ skip this.
      w_->Stop();
      auto f = asio::co_spawn(platform::NextExecutor(), w_->Wait(), asio::use_future);
      EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    }
    platform::SetClockForTesting(nullptr);
    SettingsTest::TearDown();
  }

  FSNotifier& start(platform::Duration quiet = 1000ms, int64_t maxFile = 1 << 20) {
    w_ = StartWatcher(platform::NextExecutor(), config(quiet, maxFile));
    // inotify reports only what happens after a watch is added, so a file created before this
    // point could go unnoticed and the event counts would be off.
    EXPECT_TRUE(testsupport::WaitFor([this] { return w_->Watching(); }));
    return *w_;
  }

  WatcherConfig config(platform::Duration quiet = 1000ms, int64_t maxFile = 1 << 20) {
    WatcherConfig cfg;
    cfg.root = root_;
    cfg.containerSessionID = "sess-1";
    cfg.connectionID = "conn-1";
    cfg.maxFileSize = maxFile;
    cfg.quietPeriod = quiet;
    cfg.notifier = notifier_;
    cfg.ids = agent::ReadContainerSettings().IDs;
    // timers may still fire after the test: what they use is shared
    auto seen = seen_;
    cfg.connectionClosed = [seen] { return seen->closed.load(); };
    cfg.announce = [seen](std::string id, std::string path, int64_t size, std::string hash) -> awaitable<Error> {
      std::lock_guard lk(seen->mu);
      seen->announced.push_back({std::move(id), std::move(path), std::move(hash), size});
      co_return Error();
    };
    quiet_ = quiet;
    return cfg;
  }

  std::vector<Announcement> announced() {
    std::lock_guard lk(seen_->mu);
    return seen_->announced;
  }
  // Quiet periods started so far.
  size_t quietPeriods() {
    size_t n = 0;
    // Timers are recognised by their length alone, so a test's quiet period must differ from the
    // watcher's other waits.
    for (auto d : clock_.Requested()) n += d == quiet_;
    return n;
  }
  // Waits until `events` events have started their quiet periods.
  void settle(uint64_t events) {
    // Both counts matter: an event may be handled before its timer is on the clock, and advancing
    // in that gap would move the deadline later than the test expects. The count is cumulative
    // since the start. A failed ASSERT leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(testsupport::WaitFor([&] { return w_->EventsHandled() >= events && quietPeriods() >= events; }))
        << "events " << w_->EventsHandled() << ", quiet periods " << quietPeriods();
    // Catches surplus events, such as ones that should have been passed over.
    EXPECT_EQ(w_->EventsHandled(), events);
  }

  platform::FakeClock clock_;
  testsupport::TempDir tmp_;
  std::string root_, dir_, outside_;
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
  // Shared by the test thread and the watcher's callbacks, so the flag is atomic and the list is
  // guarded by mu.
  struct Seen {
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::vector<Announcement> announced;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<FSNotifier> w_;
  platform::Duration quiet_{};
};

TEST_F(Watcher, WritesRestartTheQuietPeriodAndTheFileIsAnnouncedOnce) {
  start();
  const std::string path = dir_ + "/report.pdf";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "a", 1), 1);  // create and write
  settle(2);
  clock_.Advance(300ms);
  ASSERT_EQ(::write(fd, "b", 1), 1);
  settle(3);
  clock_.Advance(300ms);
  ASSERT_EQ(::write(fd, "c", 1), 1);
  settle(4);
  ::close(fd);
  // The writes fell at 0, 300 and 600 ms, so the last quiet period ends at 1600 ms. This step
  // reaches 1599 ms, past the 1000 and 1300 ms at which the earlier timers run out; those must not
  // announce a file that was written to since.
  clock_.Advance(999ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(announced().empty());
  clock_.Advance(1ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !announced().empty(); }));
  // Leaves real time for a duplicate announcement to show up before the count is checked.
  std::this_thread::sleep_for(200ms);
  const auto a = announced();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].id, "conn-1");
  EXPECT_EQ(a[0].path, path);
  EXPECT_EQ(a[0].size, 3);
  EXPECT_EQ(a[0].hash, serversim::SHA256Hex("abc"));
}

TEST_F(Watcher, PartialFilesAreIgnoredAndARenameCountsAsCreation) {
  start();
  // Creating and writing the partial file must start no timer, or settle(1) below would see more
  // than one event.
  WriteFile(dir_ + "/report.pdf.part", "downloaded");
  ASSERT_EQ(::rename((dir_ + "/report.pdf.part").c_str(), (dir_ + "/report.pdf").c_str()), 0);
  settle(1);  // the rename only: events come in order, the .part ones were passed over
  clock_.Advance(1000ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !announced().empty(); }));
  std::this_thread::sleep_for(200ms);
  const auto a = announced();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].path, dir_ + "/report.pdf");
  EXPECT_EQ(a[0].size, 10);
}

TEST_F(Watcher, TheServersUploadIsNotSentBackButALaterBrowserWriteIs) {
  start();
  orv::testing::StderrCapture cap;
  // what an upload does: a new file renamed onto the target, then marked
  const std::string path = dir_ + "/up.bin";
  WriteFile(dir_ + "/.orv-upload-1.part", "from the server");
  ASSERT_EQ(::rename((dir_ + "/.orv-upload-1.part").c_str(), path.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mark can follow the rename because it is looked up when the quiet period ends, and the
  // fake clock stands still until then.
  notifier_->TouchClientFile(path, true, StampOf(st));
  settle(1);
  clock_.Advance(1000ms);
  EXPECT_TRUE(logged(cap, "DEBUG", "File " + path + " has been already processed, not transferring"));
  EXPECT_TRUE(announced().empty());
  // the browser changes it later
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The append changes the size, so the file no longer matches the stamp in the mark.
  ASSERT_EQ(::write(fd, "!", 1), 1);
  ::close(fd);
  settle(2);
  clock_.Advance(1000ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !announced().empty(); }));
  EXPECT_EQ(announced()[0].path, path);
  // The server's text has 15 bytes and the appended "!" makes 16.
  EXPECT_EQ(announced()[0].size, 16);
}

TEST_F(Watcher, WhatIsNotAnnounced) {
  start(1000ms, 1000);
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (dir_ + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (dir_ + "/link-to-dir").c_str()), 0);
  ::mkfifo((dir_ + "/fifo").c_str(), 0666);
  WriteFile(dir_ + "/empty", "");
  WriteFile(dir_ + "/max", std::string(1000, 'x'));
  fs::create_directories(dir_ + "/subdir");  // not an event that starts a timer
  orv::testing::StderrCapture cap;
  settle(6);  // five creations and the write of "max"
  clock_.Advance(1000ms);
  struct Case {
    std::string level, text;
  };
  const Case cases[] = {
      {"ERROR", "Error opening file " + dir_ + "/link-to-file"},
      {"ERROR", "Error opening file " + dir_ + "/link-to-dir"},
      {"ERROR", "Error opening file " + dir_ + "/fifo"},
      {"ERROR", "Empty file " + dir_ + "/empty size 0"},
      {"ERROR", "File " + dir_ + "/max too large: 1000 bytes. Maximum size limit: 1000 bytes. Download cancelled."},
  };
  for (const auto& c : cases) EXPECT_TRUE(logged(cap, c.level, c.text)) << c.text;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(announced().empty());
}

TEST_F(Watcher, EndsAfterItsConnectionClosesAndItsRegistryEntriesGo) {
  // The long quiet period is meant to outlast the watcher: the closed connection is noticed at
  // 3000 ms, while the file's timers are due at 5000 ms.
  start(5000ms);
  orv::testing::StderrCapture cap;
  notifier_->TouchClientFile(dir_ + "/uploaded.bin", true);
  notifier_->TouchClientFile(root_ + "/other-session/x", true);
  WriteFile(dir_ + "/late.txt", "late");
  settle(2);
  seen_->closed.store(true);
  // One millisecond short of the connection check, so the watcher must still be running although
  // its connection is already closed.
  clock_.Advance(2999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(w_->Ended());
  clock_.Advance(1ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return w_->Ended(); }));
  EXPECT_TRUE(logged(cap, "DEBUG", "Target connection is closed, exiting notifier"));
  EXPECT_TRUE(logged(cap, "INFO", "Exiting notifier for session sess-1"));
  // the pending timer keeps the session's marks until it has fired
  EXPECT_TRUE(notifier_->Entry(dir_ + "/uploaded.bin"));
  // Brings the clock from 3000 to 5000 ms. The pending timers still announce the file after the
  // watcher has ended, and the session's entries go after that.
  clock_.Advance(2000ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !announced().empty(); }));
  EXPECT_EQ(announced()[0].path, dir_ + "/late.txt");
  EXPECT_TRUE(testsupport::WaitFor([&] { return !notifier_->Entry(dir_ + "/uploaded.bin"); }));
  EXPECT_TRUE(notifier_->Entry(root_ + "/other-session/x"));
  // What remains is the other session's entry, which this watcher's end must not touch.
  EXPECT_EQ(notifier_->Size(), 1u);
}

// The relay task does not keep the handle: the watcher lives by itself
// until it has ended.
TEST_F(Watcher, RunsAndEndsWithoutItsHandle) {
  // The returned handle dies with this statement, leaving a weak pointer. w_ stays empty, so
  // TearDown has nothing to stop and settle(), which reads w_, cannot be used here.
  std::weak_ptr<FSNotifier> weak = StartWatcher(platform::NextExecutor(), config());
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // The strong reference lasts for one poll. Holding it longer would keep the watcher alive and
    // defeat the final check.
    auto w = weak.lock();
    return w && w->Watching();
  }));
  WriteFile(dir_ + "/kept.txt", "k");
  ASSERT_TRUE(testsupport::WaitFor([&] { return quietPeriods() >= 1; }));
  // The wait above may see just the creation's timer, with the write's still to come, so one
  // advance could be too early. Repeated steps of one fake second, each with a short real pause,
  // cover either order.
  for (int i = 0; i < 50 && announced().empty(); ++i) {
    clock_.Advance(1000ms);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0].path, dir_ + "/kept.txt");
  seen_->closed.store(true);
  // The watcher first has to reach its next connection check and then let go of its own
  // references, so time moves on until the weak pointer expires.
  for (int i = 0; i < 50 && !weak.expired(); ++i) {
    clock_.Advance(1000ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(weak.expired()) << "the ended watcher is released";
}

TEST_F(Watcher, CreatesAMissingSessionDirectory) {
  // The directory is gone before the watcher starts, so start() can only see it watching if it
  // made the directory itself.
  fs::remove_all(dir_);
  start();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  WriteFile(dir_ + "/new.txt", "n");
  // The creation and the write being counted shows that the watch is on the newly made directory.
  settle(2);
  clock_.Advance(1000ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !announced().empty(); }));
}

}  // namespace
}  // namespace orv::carrier

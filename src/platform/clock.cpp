/*
 * Supplies the process-wide clock: the real one, or a fake whose time moves only when told to.
 * Sleepers on the fake clock register a Waiter in the Shared state, and moving the time, or
 * destroying the clock, fires those that are due. One mutex guards that state, and one condition
 * variable serves both blocked sleepers and WaitForSleepers. Each sleep holds its own reference to
 * the state, so it can finish after the clock is gone.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace orv::platform {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  Deadline Mono() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  awaitable<bool> AsyncSleep(Duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    auto [ec] = co_await t.async_wait(use_nothrow);
    // False means the timer wait was cancelled before the time was up.
    co_return !ec;
  }
};

RealClock& realClock() {
  static RealClock c;
  return c;
}

std::atomic<Clock*> current{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : realClock();
}

// Takes no ownership: the clock must outlive its use here, and passing null brings back the real
// one. The release store pairs with the acquire load in GetClock, so other threads see a fully
// built clock.
void SetClockForTesting(Clock* c) { current.store(c, std::memory_order_release); }

// One sleeper. An async sleeper waits on a channel with room for one value,
// so a wake-up sent before it starts waiting is not lost.
struct FakeClock::Waiter {
  Duration deadline;  // in time since the clock's start
  bool fired = false;
  bool async = false;
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>> ch;
};

struct FakeClock::Shared {
  std::mutex m;
  std::condition_variable cv;
  TimePoint start;
  Duration now{0};  // time moved since the start
  bool destroyed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<Duration> requested;

  // Wakes every sleeper whose time has come (all of them once destroyed).
  void fireDueLocked() {
    // Expects `m` to be held. With `now` at 6 s, sleepers due at 5 s and 6 s are fired and
    // removed, while one due at 8 s stays.
    for (auto it = waiters.begin(); it != waiters.end();) {
      auto w = *it;
      if (w->fired || (w->deadline > now && !destroyed)) {
        ++it;
        continue;
      }
      w->fired = true;
      // The value sent becomes AsyncSleep's result: true for time elapsed, false for a destroyed
      // clock.
      if (w->async) w->ch->try_send(boost::system::error_code(), !destroyed);
      it = waiters.erase(it);
    }
    // Notifies all, since the waiting threads test different conditions.
    cv.notify_all();
  }
  size_t pendingLocked() const {
    return static_cast<size_t>(std::count_if(waiters.begin(), waiters.end(), [](auto& w) { return !w->fired; }));
  }
};

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::seconds(1'700'000'000))) {}
FakeClock::FakeClock(TimePoint start) : s_(std::make_shared<Shared>()) { s_->start = start; }
FakeClock::~FakeClock() {
  std::lock_guard lk(s_->m);
  // Set before firing, so that sleepers not yet due are released too.
  s_->destroyed = true;
  s_->fireDueLocked();
}

TimePoint FakeClock::Now() {
  std::lock_guard lk(s_->m);
  return s_->start + std::chrono::duration_cast<TimePoint::duration>(s_->now);
}

// The monotonic time starts at an arbitrary point of its own, as the real
// one does: only differences of it mean anything.
Deadline FakeClock::Mono() {
  std::lock_guard lk(s_->m);
  return Deadline(std::chrono::hours(24)) + s_->now;
}

void FakeClock::Sleep(Duration d) {
  auto s = s_;
  std::unique_lock lk(s->m);
  // Recorded before the early return, so zero and negative sleeps show up in Requested() as well.
  s->requested.push_back(d);
  if (d <= Duration::zero() || s->destroyed) return;
  auto w = std::make_shared<Waiter>();
  w->deadline = s->now + d;
  s->waiters.push_back(w);
  // Lets WaitForSleepers count the new sleeper.
  s->cv.notify_all();
  s->cv.wait(lk, [&] { return w->fired; });
}

awaitable<bool> FakeClock::AsyncSleep(Duration d) {
  auto s = s_;
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->async = true;
  w->ch = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>>(ex, 1);
  {
    // The lock is confined to this block, because holding it across the co_await would block the
    // Advance call that has to wake this sleeper.
    std::lock_guard lk(s->m);
    s->requested.push_back(d);
    if (d <= Duration::zero()) co_return true;
    if (s->destroyed) co_return false;
    w->deadline = s->now + d;
    s->waiters.push_back(w);
    s->cv.notify_all();
  }
  auto [ec, elapsed] = co_await w->ch->async_receive(use_nothrow);
  if (ec) {
    // cancelled from outside (for example by the other side of an ||)
    std::lock_guard lk(s->m);
    // Removes the abandoned sleeper, so it is neither counted nor taken as the next deadline.
    std::erase(s->waiters, w);
    s->cv.notify_all();
    co_return false;
  }
  co_return elapsed;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(s_->m);
  s_->now += d;
  s_->fireDueLocked();
}

Duration FakeClock::AdvanceToNextDeadline() {
  std::lock_guard lk(s_->m);
  std::optional<Duration> next;
  for (auto& w : s_->waiters) {
    if (!w->fired && (!next || w->deadline < *next)) next = w->deadline;
  }
  if (!next) return Duration::zero();
  const Duration moved = std::max(Duration::zero(), *next - s_->now);
  // With `now` at 2 s and sleepers due at 5 s and 9 s, time moves to 5 s, the first one fires and
  // 3 s is returned. Sleepers sharing that deadline fire together.
  s_->now = std::max(s_->now, *next);
  s_->fireDueLocked();
  return moved;
}

size_t FakeClock::Sleepers() {
  std::lock_guard lk(s_->m);
  return s_->pendingLocked();
}

// The timeout runs in real time, and false means it ran out first. Waiting here before Advance
// matters, because a sleep that registers afterwards counts from the time already moved.
bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->pendingLocked() >= n; });
}

std::vector<Duration> FakeClock::Requested() {
  std::lock_guard lk(s_->m);
  return s_->requested;
}

}  // namespace orv::platform

#include "platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "misc/mutex.hpp"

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
// Its fields are guarded by the clock's lock.
struct FakeClock::Waiter {
  Duration deadline;  // in time since the clock's start
  bool fired = false;
  bool async = false;
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>> ch;
};

struct FakeClock::Shared {
  misc::Mutex m;
  misc::CondVar cv;
  TimePoint start;                           // set before the clock is shared
  Duration now GUARDED_BY(m) = Duration{0};  // time moved since the start
  bool destroyed GUARDED_BY(m) = false;
  std::vector<std::shared_ptr<Waiter>> waiters GUARDED_BY(m);
  std::vector<Duration> requested GUARDED_BY(m);

  // Wakes every sleeper whose time has come (all of them once destroyed).
  void fireDueLocked() REQUIRES(m) {
    for (auto it = waiters.begin(); it != waiters.end();) {
      auto w = *it;
      if (w->fired || (w->deadline > now && !destroyed)) {
        ++it;
        continue;
      }
      w->fired = true;
      if (w->async) w->ch->try_send(boost::system::error_code(), !destroyed);
      it = waiters.erase(it);
    }
    cv.NotifyAll();
  }
  size_t pendingLocked() const REQUIRES(m) {
    return static_cast<size_t>(std::count_if(waiters.begin(), waiters.end(), [](auto& w) { return !w->fired; }));
  }
};

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::seconds(1'700'000'000))) {}
FakeClock::FakeClock(TimePoint start) : s_(std::make_shared<Shared>()) { s_->start = start; }
FakeClock::~FakeClock() {
  misc::MutexLock lk(s_->m);
  s_->destroyed = true;
  s_->fireDueLocked();
}

TimePoint FakeClock::Now() {
  misc::MutexLock lk(s_->m);
  return s_->start + std::chrono::duration_cast<TimePoint::duration>(s_->now);
}

// The monotonic time starts at an arbitrary point of its own, as the real
// one does: only differences of it mean anything.
Deadline FakeClock::Mono() {
  misc::MutexLock lk(s_->m);
  return Deadline(std::chrono::hours(24)) + s_->now;
}

void FakeClock::Sleep(Duration d) {
  auto s = s_;
  misc::MutexLock lk(s->m);
  s->requested.push_back(d);
  if (d <= Duration::zero() || s->destroyed) return;
  auto w = std::make_shared<Waiter>();
  w->deadline = s->now + d;
  s->waiters.push_back(w);
  s->cv.NotifyAll();
  while (!w->fired) s->cv.Wait(lk);
}

awaitable<bool> FakeClock::AsyncSleep(Duration d) {
  auto s = s_;
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->async = true;
  w->ch = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>>(ex, 1);
  {
    misc::MutexLock lk(s->m);
    s->requested.push_back(d);
    if (d <= Duration::zero()) co_return true;
    if (s->destroyed) co_return false;
    w->deadline = s->now + d;
    s->waiters.push_back(w);
    s->cv.NotifyAll();
  }
  auto [ec, elapsed] = co_await w->ch->async_receive(use_nothrow);
  if (ec) {
    // cancelled from outside (for example by the other side of an ||)
    misc::MutexLock lk(s->m);
    std::erase(s->waiters, w);
    s->cv.NotifyAll();
    co_return false;
  }
  co_return elapsed;
}

void FakeClock::Advance(Duration d) {
  misc::MutexLock lk(s_->m);
  s_->now += d;
  s_->fireDueLocked();
}

Duration FakeClock::AdvanceToNextDeadline() {
  misc::MutexLock lk(s_->m);
  std::optional<Duration> next;
  for (auto& w : s_->waiters) {
    if (!w->fired && (!next || w->deadline < *next)) next = w->deadline;
  }
  if (!next) return Duration::zero();
  const Duration moved = std::max(Duration::zero(), *next - s_->now);
  s_->now = std::max(s_->now, *next);
  s_->fireDueLocked();
  return moved;
}

size_t FakeClock::Sleepers() {
  misc::MutexLock lk(s_->m);
  return s_->pendingLocked();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  misc::MutexLock lk(s_->m);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (s_->pendingLocked() < n) {
    if (!s_->cv.WaitUntil(lk, deadline)) return s_->pendingLocked() >= n;
  }
  return true;
}

std::vector<Duration> FakeClock::Requested() {
  misc::MutexLock lk(s_->m);
  return s_->requested;
}

}  // namespace orv::platform
